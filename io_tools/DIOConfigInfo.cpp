/*
 * Turns JSON objects into mapping records and, on a separate path, tells whether an object can be
 * taken. The check functions stop at the first fault and name it. The create functions test each
 * type before converting it and put 0, false or an empty list where something does not fit,
 * without any sign to the caller. A caller that wants faults reported therefore has to check
 * before it creates. The functions keep no state between calls.
 */
#include "io_tools/DIOConfigInfo.h"

#include <cmath>

namespace TOLMZorv {
namespace HRI {

namespace {

// The JSON library throws when asInt meets a text, an array, an object or a
// number beyond 32 bits; these readers never do.
bool isIntLike(const Json::Value& v) { return v.isConvertibleTo(Json::intValue); }

// A missing key arrives here as a null value, which converts to 0. A real within 32 bits loses its
// fraction, so 2.7 reads as 2.
int32_t intOf(const Json::Value& v) { return isIntLike(v) ? v.asInt() : 0; }

bool isLevelLike(const Json::Value& v) { return v.isNull() || v.isBool() || v.isNumeric(); }

// "value" as an integer, non-zero meaning on.
bool levelOf(const Json::Value& v) {
  // The order matters: asInt64 is reached only by integral values in its range, the unsigned test
  // then takes the larger ones, and a real with a fraction is left for the last. So 0.5 truncates
  // to 0 and reads as false, while -1.5 truncates to -1 and reads as true.
  if (v.isBool()) return v.asBool();
  if (v.isInt64()) return v.asInt64() != 0;
  if (v.isUInt64()) return v.asUInt64() != 0;
  if (v.isDouble()) return std::trunc(v.asDouble()) != 0.0;  // a real reads as its integer part
  return false;
}

// The entry must be an object or null, because the library's lookup by key throws on other types;
// the create functions make sure of that first.
std::vector<DIO> listOf(const Json::Value& entry, const char* key) {
  std::vector<DIO> list;
  const Json::Value& arr = entry[key];
  if (!arr.isArray()) return list;
  list.reserve(arr.size());
  for (const Json::Value& el : arr) {
    // Skipped elements leave no gap, so later ones move up: [7, {"idx": 3, "value": 1}] gives a
    // single element, DI or DO 3 on.
    if (!el.isObject()) continue;
    list.push_back(DIO{intOf(el["idx"]), levelOf(el["value"])});
  }
  return list;
}

// The result is false in every case, so a check can report its fault and return in one statement.
bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

bool checkList(const Json::Value& entry, const char* key, std::string* why) {
  if (!entry.isMember(key) || entry[key].isNull()) return true;
  const Json::Value& arr = entry[key];
  const std::string name = std::string("\"") + key + "\"";
  if (!arr.isArray()) return fail(why, name + " is not an array");
  for (Json::ArrayIndex i = 0; i < arr.size(); ++i) {
    const Json::Value& el = arr[i];
    const std::string at = name + "[" + std::to_string(i) + "]";
    if (!el.isObject()) return fail(why, at + " is not an object");
    // An index outside the image is kept as given (the mapping handler skips
    // that element with a line); one that is not a 32-bit integer cannot be.
    if (!isIntLike(el["idx"])) return fail(why, at + ".\"idx\" is not an integer");
    // Null passes, so an element without "value" is accepted and reads as off. A text such as "1"
    // is refused.
    if (!isLevelLike(el["value"])) return fail(why, at + ".\"value\" is not a number or a bool");
  }
  return true;
}

bool checkEntry(const Json::Value& entry, std::initializer_list<const char*> lists, std::string* why) {
  // Has to come first, since the lookups by key below would throw on a text or a number.
  if (!entry.isObject()) return fail(why, "not an object");
  if (!isIntLike(entry["mapId"])) return fail(why, "\"mapId\" is not an integer");
  for (const char* key : lists)
    if (!checkList(entry, key, why)) return false;
  return true;
}

}  // namespace

DIConfigInfo DIConfigInfo::createDIConfig(const Json::Value& entry) {
  DIConfigInfo info;
  if (!entry.isObject()) return info;
  info.mapId = intOf(entry["mapId"]);
  info.diList = listOf(entry, "diList");
  info.successDoList = listOf(entry, "successDoList");
  info.failDoList = listOf(entry, "failDoList");
  return info;
}

bool DIConfigInfo::checkDIConfig(const Json::Value& entry, std::string* why) {
  return checkEntry(entry, {"diList", "successDoList", "failDoList"}, why);
}

DOConfigInfo DOConfigInfo::createDOConfig(const Json::Value& entry) {
  DOConfigInfo info;
  if (!entry.isObject()) return info;
  info.mapId = intOf(entry["mapId"]);
  info.trueDoList = listOf(entry, "trueDoList");
  info.falseDoList = listOf(entry, "falseDoList");
  return info;
}

bool DOConfigInfo::checkDOConfig(const Json::Value& entry, std::string* why) {
  return checkEntry(entry, {"trueDoList", "falseDoList"}, why);
}

bool operator==(const DIO& a, const DIO& b) { return a.idx == b.idx && a.value == b.value; }

// Lists compare element by element in their order, so the same inputs listed in another order make
// the mappings unequal.
bool operator==(const DIConfigInfo& a, const DIConfigInfo& b) {
  return a.mapId == b.mapId && a.diList == b.diList && a.successDoList == b.successDoList &&
         a.failDoList == b.failDoList;
}

bool operator==(const DOConfigInfo& a, const DOConfigInfo& b) {
  return a.mapId == b.mapId && a.trueDoList == b.trueDoList && a.falseDoList == b.falseDoList;
}

}  // namespace HRI
}  // namespace TOLMZorv
