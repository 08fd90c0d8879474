/*
 * Sends a text through the steps of the configuration store: parse, check and complete the
 * start-up settings, take both mapping lists, write and read back. A broken rule ends the process
 * with abort(), which is what a fuzzer detects. The return value only says how far the text got;
 * the fuzz entry drops it, while the smoke test counts it.
 */
#include "io_tools/tests/UserConfigFuzz.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "io_tools/UserConfigDocument.h"

using namespace TOLMZorv::HRI;
namespace Doc = UserConfigDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkUserConfigText(reinterpret_cast<const char*>(data), size);
  return 0;
}

int checkUserConfigText(const char* data, size_t size) {
  const std::string text(data, size);
  Json::Value root;
  if (!Doc::parse(text, root)) {
    // A failed parse must not leave a half-read document behind.
    if (!root.isNull()) std::abort();
    return 0;
  }
  // A text of just null passes and is treated as an empty configuration.
  if (!root.isNull() && !root.isObject()) return 1;  // the whole document is refused

  Json::Value onStart = root["onStart"];
  // Refused settings become null, which the next step completes.
  if (!Doc::checkOnStart(onStart)) onStart = Json::Value();
  Json::Value doc(Json::objectValue);
  doc["onStart"] = Doc::completeOnStart(onStart);
  std::vector<DIConfigInfo> di;
  std::vector<DOConfigInfo> dout;
  std::vector<std::string> refusals;
  doc["diConfig"] = Doc::takeDIConfig(root["diConfig"], di, refusals);
  doc["doConfig"] = Doc::takeDOConfig(root["doConfig"], dout, refusals);

  // The document and the lists hold the same entries, every one acceptable.
  const Json::Value& dc = doc["diConfig"];
  if (!dc.isArray() || dc.size() != di.size()) std::abort();
  for (Json::ArrayIndex i = 0; i < dc.size(); ++i) {
    if (!DIConfigInfo::checkDIConfig(dc[i]) || !(DIConfigInfo::createDIConfig(dc[i]) == di[i])) std::abort();
  }
  const Json::Value& oc = doc["doConfig"];
  if (!oc.isArray() || oc.size() != dout.size()) std::abort();
  for (Json::ArrayIndex i = 0; i < oc.size(); ++i) {
    if (!DOConfigInfo::checkDOConfig(oc[i]) || !(DOConfigInfo::createDOConfig(oc[i]) == dout[i])) std::abort();
  }

  // The start-up reads these keys as a bool and integers: that never throws.
  const Json::Value& os = doc["onStart"];
  if (!os.isObject()) std::abort();
  // Volatile keeps the compiler from dropping the otherwise unused reads.
  volatile bool servo = os["autoServoOn"].asBool();
  volatile int idx = os["defProgConfig"]["onStartProgramIdx"].asInt();
  volatile int type = os["defProgConfig"]["onStartLoadType"].asInt();
  (void)servo;
  (void)idx;
  (void)type;

  // What is saved reads back.
  Json::Value back;
  if (!Doc::parse(Doc::write(doc), back) || !back.isObject()) std::abort();
  return 2;
}
