#pragma once
// A pendant connected to a server of its own, for the tests of the settings,
// IO and teaching procedures. The test's thread plays the real-time cycle: a
// procedure that hands a change to the cycle and waits for it is called while
// the test ticks the closed loop, until its answer arrives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PendantClient.h"
#include "PendantRig.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace PendantTest {

struct ProcedureTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(client.connect(rig.port)); }

  /// Calls and waits for the answer; the answer's "result" (or its "error").
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return client.call(method, params);
  }

  /// Calls and waits up to `timeoutS` for the answer.
  Json::Value callLong(const std::string& method, const Json::Value& params, double timeoutS) {
    const int id = client.nextId++;
    if (!client.sendRequest(Client::requestText(method, params, id))) return Json::Value();
    Json::Value answer;
    if (!client.readAnswer(answer, timeoutS)) return Json::Value();
    return answer.isMember("result") ? answer["result"] : answer;
  }

  /// Calls while ticking the closed loop until the answer is there, then a
  /// few ticks more so that what the cycle takes up is in force.
  Json::Value callTicking(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    const int id = client.nextId++;
    if (!client.sendRequest(Client::requestText(method, params, id))) return Json::Value();
    Json::Value answer;
    bool answered = false;
    for (int i = 0; i < 200000 && !answered; ++i) {
      for (int k = 0; k < 4; ++k) rig.arm->loop.tick();
      answered = client.readAnswer(answer, 1e-4);  // a poll that does not wait
    }
    if (!answered) answered = client.readAnswer(answer);
    for (int k = 0; k < 8; ++k) rig.arm->loop.tick();
    if (answer.isMember("result")) return answer["result"];
    return answer;
  }

  /// Makes the controller look busy with a move (no cycle runs meanwhile).
  void pretendMoving(bool on) {
    rig.controller().moving = on;
    rig.controller().cmode = on ? TOLMZorv::CMODE_JOINT_PATH : TOLMZorv::CMODE_HOLD;
  }

  ServerRig rig;
  Client client;
};

/// A current program in the program manager that reports itself running, for
/// the duration of a scope.
struct RunningProgram {
  RunningProgram() {
    program = std::make_shared<TOLMZorv::HRI::RobotProgram::Program>();
    program->running = true;
    auto* m = TOLMZorv::HRI::ProgramManager::getInstance();
    m->acquireProgramRefRight(false);
    m->_exchangeCurrentProgram(program, Json::Value());
    m->releaseProgramRefRight();
  }
  ~RunningProgram() {
    program->running = false;
    auto* m = TOLMZorv::HRI::ProgramManager::getInstance();
    m->acquireProgramRefRight(false);
    m->_exchangeCurrentProgram(nullptr, Json::Value());
    m->releaseProgramRefRight();
  }
  std::shared_ptr<TOLMZorv::HRI::RobotProgram::Program> program;
};

inline Json::Value numbers(std::initializer_list<double> values) {
  Json::Value a(Json::arrayValue);
  for (double v : values) a.append(v);
  return a;
}

inline Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

}  // namespace PendantTest
