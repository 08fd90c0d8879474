/*
 * Runs one request text through a real TOLMGUISocket and controller, with drives that live in
 * memory. checkRequestText compares the two styled writers on the parsed text, then has the socket
 * answer the raw text. The answer is parsed again and its shape checked object by object, followed
 * by the controller's servo and brake states. A broken rule aborts the process. One Server is
 * shared by all calls, so state left by one request is there for the next.
 */
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "PendantFuzz.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/PendantHardware.h"
#include "pendant/TOLMGUISocket.h"

namespace PendantFuzz {

namespace {

using namespace TOLMZorv;

void check(bool ok, const char* rule, const std::string& answer) {
  if (!ok) {
    std::fprintf(stderr, "request rule broken: %s\nanswer: %s\n", rule, answer.c_str());
    std::abort();
  }
}

// Drives that answer every error-code read at once.
class QuietDrives : public HRI::PendantHardware {
 public:
  bool robotConnected() const override { return true; }
  bool zeroPositionsSet() const override { return true; }
  bool torqueConstantsValid() const override { return true; }
  bool serialNumberSet() const override { return true; }
  uint16_t statusWord(int) const override { return 0x0237; }
  uint16_t errorCode(int joint) const override { return codes[joint]; }
  void setErrorCode(int joint, uint16_t code) override { codes[joint] = code; }
  int busPosition(int joint) const override { return joint + 1; }
  std::string firmwareText(int) const override { return "fw"; }
  char firmwareRevision(int) const override { return 'A'; }
  Poco::FastMutex& sdoMutex() override { return mutex; }
  bool takeErrorCodeAndRestart(int, uint16_t& code) override {
    code = 0;
    return true;
  }
  // setErrorCode writes these and errorCode reads them back; they are not cleared between
  // requests.
  uint16_t codes[6] = {};
  Poco::FastMutex mutex;
};

struct Server {
  Server() {
    // Brakes are switched by an outside tool: none is run while fuzzing.
    setenv("PATH", "/nonexistent", 1);
    shm = std::make_unique<TOLMFramework::ShmemManager>(SharedData::kZorvShmBlock, SharedData::kZorvShmSize);
    controller = std::make_unique<ZorvController>();
    controller->setPeriod(0.00025);
    controller->initController();
    server = std::make_unique<HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    // The socket gets raw pointers to what this Server owns, so the Server has to stay alive and
    // at one address while requests are answered.
    server->controller = controller.get();
    server->systemInterface = &drives;
    server->setZorvShmem(shm.get());
  }
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvController> controller;
  QuietDrives drives;
  std::unique_ptr<HRI::TOLMGUISocket> server;
};

Server& server() {
  // Built on the first call only, so later inputs skip the controller setup.
  static Server* s = new Server();  // kept to the end of the process
  return *s;
}

int checkAnswerObject(const Json::Value& a, const std::string& text) {
  check(a.isObject(), "an answer is an object", text);
  check(a["jsonrpc"].asString() == "2.0", "JSON-RPC 2.0", text);
  // The two flags must differ: an answer with both members, or with neither, fails.
  check(a.isMember("result") != a.isMember("error"), "result or error", text);
  check(a.isMember("id"), "an id", text);
  if (a.isMember("error")) {
    check(a["error"]["code"].isInt(), "an error code", text);
    return 1;
  }
  const Json::Value& r = a["result"];
  check(r.isObject() && r["method"].isString(), "a result names its method", text);
  return 2;
}

}  // namespace

int checkRequestText(const char* data, size_t size) {
  Server& s = server();
  // The pushes' writer writes what toStyledString writes, for whatever value
  // the request text holds.
  Json::Value request;
  // The false drops comments, which toStyledString would otherwise write out again. Text that does
  // not parse skips this comparison but is still answered below.
  if (Json::Reader().parse(data, data + size, request, false))
    check(HRI::GUISocketSupport::styledText(request) == request.toStyledString(), "styled text",
          request.toStyledString());
  const std::string answer = s.server->_answerRequest(std::string(data, size));
  // No answer text is a valid outcome: a JSON-RPC notification, for one, gets no reply.
  if (answer.empty()) return 0;
  Json::Value parsed;
  check(Json::Reader().parse(answer, parsed), "the answer parses", answer);
  int outcome = 0;
  if (parsed.isArray()) {
    // A batch reports its highest outcome: one error (1) and one result (2) give 2, and an empty
    // array stays at 0.
    for (const Json::Value& a : parsed) outcome = std::max(outcome, checkAnswerObject(a, answer));
  } else {
    outcome = checkAnswerObject(parsed, answer);
  }
  // The servo and brake states stay states.
  for (int j = 0; j < 6; ++j) {
    // Error answers get here too, since a refused request must also leave valid states behind.
    check(s.controller->robot.servo[j] >= 0 && s.controller->robot.servo[j] <= 2, "servo state", answer);
    check(s.controller->robot.brake[j] == 0 || s.controller->robot.brake[j] == 1, "brake state", answer);
  }
  return outcome;
}

}  // namespace PendantFuzz
