/*
 * Checks, completes and serialises the user configuration, keeping no state between calls.
 * checkOnStart has to come before completeOnStart, which copies what it is given without judging
 * it. The DI and DO arrays share one template that checks an entry first, then adds it to the
 * stored array and the parsed list side by side. Faults go back to the caller as text, in an
 * optional string or a list of refusals.
 */
#include "io_tools/UserConfigDocument.h"

#include "io_tools/JsonText.h"

namespace TOLMZorv {
namespace HRI {
namespace UserConfigDocument {

namespace {

bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// A missing key reads as null, which jsoncpp counts as convertible to int, so it passes; a string,
// or a number beyond the int range such as 3000000000, does not.
bool isIntOrMissing(const Json::Value& object, const char* key) { return object[key].isConvertibleTo(Json::intValue); }

// The stored array and the list grow together, so they agree in length and order. With three
// entries whose second is refused, both end up with entries 0 and 2, and the refusal names index
// 1, the position in the given array.
template <class Info>
Json::Value takeMappings(const char* section, const Json::Value& given, std::vector<Info>& list,
                         std::vector<std::string>& refusals, bool (*check)(const Json::Value&, std::string*),
                         Info (*create)(const Json::Value&)) {
  list.clear();
  Json::Value stored(Json::arrayValue);
  if (!given.isNull() && !given.isArray())
    refusals.push_back(std::string("\"") + section + "\" is not an array; it is taken as empty");
  // Null ends here without a refusal; an object or a string has left one above.
  if (!given.isArray()) return stored;
  for (Json::ArrayIndex i = 0; i < given.size(); ++i) {
    const Json::Value& entry = given[i];
    std::string why;
    if (!check(entry, &why)) {
      refusals.push_back(std::string("\"") + section + "\"[" + std::to_string(i) + "] refused: " + why);
      continue;
    }
    stored.append(entry);
    list.push_back(create(entry));
  }
  return stored;
}

}  // namespace

Json::Value defaultDefProgConfig() {
  Json::Value d(Json::objectValue);
  d["onStartProgramIdx"] = 0;
  d["onStartLoadType"] = 0;
  return d;
}

Json::Value defaultDocument() {
  Json::Value doc(Json::objectValue);
  doc["onStart"] = completeOnStart(Json::Value());
  doc["diConfig"] = Json::Value(Json::arrayValue);
  doc["doConfig"] = Json::Value(Json::arrayValue);
  return doc;
}

bool parse(const std::string& text, Json::Value& root, std::string* why) { return parseJsonText(text, root, why); }

bool checkOnStart(const Json::Value& onStart, std::string* why) {
  if (onStart.isNull()) return true;
  if (!onStart.isObject()) return fail(why, "\"onStart\" is not an object");
  // Const indexing gives null for a missing key and inserts nothing, but it needs an object or
  // null, hence the type test before it.
  const Json::Value& servo = onStart["autoServoOn"];
  if (!(servo.isNull() || servo.isBool() || servo.isNumeric()))
    return fail(why, "\"onStart\".\"autoServoOn\" is not a bool");
  const Json::Value& def = onStart["defProgConfig"];
  if (def.isNull()) return true;
  if (!def.isObject()) return fail(why, "\"onStart\".\"defProgConfig\" is not an object");
  if (!isIntOrMissing(def, "onStartProgramIdx"))
    return fail(why, "\"onStart\".\"defProgConfig\".\"onStartProgramIdx\" is not an integer");
  if (!isIntOrMissing(def, "onStartLoadType"))
    return fail(why, "\"onStart\".\"defProgConfig\".\"onStartLoadType\" is not an integer");
  return true;
}

Json::Value completeOnStart(const Json::Value& onStart) {
  Json::Value copy = onStart.isNull() ? Json::Value(Json::objectValue) : onStart;
  // A key that is present with the value null counts as a member, so it stays null and gets no
  // default.
  if (!copy.isMember("autoServoOn")) copy["autoServoOn"] = true;
  if (!copy.isMember("defProgConfig")) copy["defProgConfig"] = defaultDefProgConfig();
  return copy;
}

Json::Value takeDIConfig(const Json::Value& given, std::vector<DIConfigInfo>& list,
                         std::vector<std::string>& refusals) {
  return takeMappings<DIConfigInfo>("diConfig", given, list, refusals, &DIConfigInfo::checkDIConfig,
                                    &DIConfigInfo::createDIConfig);
}

Json::Value takeDOConfig(const Json::Value& given, std::vector<DOConfigInfo>& list,
                         std::vector<std::string>& refusals) {
  return takeMappings<DOConfigInfo>("doConfig", given, list, refusals, &DOConfigInfo::checkDOConfig,
                                    &DOConfigInfo::createDOConfig);
}

std::string write(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  builder["dropNullPlaceholders"] = false;
  builder["precision"] = 6;
  return Json::writeString(builder, document);
}

}  // namespace UserConfigDocument
}  // namespace HRI
}  // namespace TOLMZorv
