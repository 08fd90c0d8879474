#pragma once
// What the tests of running programs stand on: the real "zorvSHM" block with
// the smart IO image, the direct variables and a loopback Modbus server
// (IoRig), a controller of its own driving the closed-loop simulated arm, the
// program manager, the tool manager and the user configuration wired to them
// the way the start-up wires them, and an event recorder.
//
// The test's thread is the real-time cycle: tickUntil runs the controller and
// the arm one period at a time until a condition holds, so controller time
// advances only there and every wait is bounded in controller seconds. The
// program's run thread and the bus's threads work meanwhile on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ClosedLoop.h"
#include "EventRecorder.h"
#include "control_task/records/RobotSharedData.h"
#include "control_task/records/SharedStatusBytes.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/tests/ProgramTestSupport.h"
#include "programs/tests/support/IoRig.h"

namespace ZorvProgramTesting {

using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::RobotProgram::Program;
using ZorvSimulation::RecordedEvent;

/// The arm's start: joint angles, rad.
inline ZorvSimulation::Vector6d startPose() {
  ZorvSimulation::Vector6d q0;
  q0 << 0.1, -0.3, 1.4, 0.2, 0.8, -0.1;
  return q0;
}

/// Stands in for the event handler's soft reset: on the request (type 0,
/// code 90) the control status shows ready, not resetting, not collided.
class SoftResetStandIn {
 public:
  explicit SoftResetStandIn(TOLMFramework::ShmemManager& shm) : shm(shm) {
    TOLMZorv::Events::EventGenerator::getInstance()->subscribe(this, &SoftResetStandIn::onEvent);
  }
  ~SoftResetStandIn() {
    TOLMZorv::Events::EventGenerator::getInstance()->unsubscribe(this, &SoftResetStandIn::onEvent);
  }
  void onEvent(const void*, TOLMZorv::Events::_Event& e) {
    if (e.type != 0 || e.code != 90 || !answer) return;
    using TOLMZorv::SharedData::kControlStatusOffset;
    TOLMZorv::HRI::writeSharedByte(&shm, kControlStatusOffset + 0, 1);  // isReady
    TOLMZorv::HRI::writeSharedByte(&shm, kControlStatusOffset + 8, 0);  // isInResetting
    TOLMZorv::HRI::writeSharedByte(&shm, kControlStatusOffset + 2, 0);  // isCollided
  }
  TOLMFramework::ShmemManager& shm;
  bool answer = true;
};

class RunRig {
 public:
  RunRig() : io(ioRig()), arm(startPose()), controller(*arm.controller), manager(*ProgramManager::getInstance()) {
    clearStatus();
    manager.controller = &controller;
    manager.shmemManager = &io.shm;
    auto* config = TOLMZorv::HRI::UserConfigManager::getInstance();
    config->controller = &controller;
    config->shmemManager = &io.shm;
    TOLMZorv::HRI::ToolManager::getInstance()->clear();
    for (int i = 0; i < 32; ++i) io.io().setSmartDO(i, false);
    recorder.settle();
    recorder.clear();
  }
  ~RunRig() {
    {
      TOLMZorv::HRI::ProgramRefRight::Holding holding(manager.refRight());
      manager.releaseCurrentProgram();
      manager.releaseDefaultProgram();
    }
    // Whatever the program left moving comes to rest before the controller goes.
    tickUntil([&] { return !controller.moving.load() && controller.cmode.load() == TOLMZorv::CMODE_HOLD; }, 5.0);
    manager.controller = nullptr;
    manager.shmemManager = nullptr;
    auto* config = TOLMZorv::HRI::UserConfigManager::getInstance();
    config->stopDIOConfigHandler();
    config->controller = nullptr;
    TOLMZorv::HRI::ToolManager::getInstance()->clear();
    recorder.settle();
  }

  /// Ticks until `done` holds (looked at every tick) or `maxSeconds` of
  /// controller time have passed; whether it held.
  bool tickUntil(const std::function<bool()>& done, double maxSeconds = 30.0) {
    return arm.loop.runUntil(done, maxSeconds);
  }
  void tick(double seconds) { arm.loop.run(seconds); }

  /// Waits (wall time, for the bus's threads) until an event like `e` was
  /// recorded; with `ticking`, the arm runs meanwhile.
  bool waitEvent(int type, int code, int sub, int value = INT32_MIN, bool ticking = false, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (hasEvent(type, code, sub, value)) return true;
      if (ticking)
        tick(0.01);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return hasEvent(type, code, sub, value);
  }
  bool hasEvent(int type, int code, int sub, int value = INT32_MIN) {
    for (const RecordedEvent& e : recorder.events(type, code))
      if (e.sub == sub && (value == INT32_MIN || e.value == value)) return true;
    return false;
  }
  /// The program states (2/100/7) published so far, in order.
  std::vector<int> states() {
    std::vector<int> out;
    for (const RecordedEvent& e : recorder.events(2, 100))
      if (e.sub == 7) out.push_back(e.value);
    return out;
  }

  /// Builds a program and makes it current through the manager, as the
  /// pendant does.
  Program* load(const std::string& json) {
    TOLMZorv::HRI::ProgramRefRight::Holding holding(manager.refRight());
    std::string error;
    Program* program = manager.loadDruxoProgram(parse(json), error);
    EXPECT_NE(program, nullptr) << error;
    return program;
  }
  /// Waits (ticking) until the program's run thread has ended.
  bool runToEnd(Program& program, double maxSeconds = 30.0) {
    return tickUntil([&] { return !program.isThreadAlive(); }, maxSeconds);
  }

  void clearStatus() {
    for (uint32_t i = 0; i < 11; ++i)
      TOLMZorv::HRI::writeSharedByte(&io.shm, TOLMZorv::SharedData::kControlStatusOffset + i, 0);
    for (uint32_t i = 0; i < 9; ++i)
      TOLMZorv::HRI::writeSharedByte(&io.shm, TOLMZorv::SharedData::kRobotStatusOffset + i, 0);
  }
  void setControlStatus(int byte, uint8_t value) {
    TOLMZorv::HRI::writeSharedByte(&io.shm, TOLMZorv::SharedData::kControlStatusOffset + byte, value);
  }

  /// Joint angles of the arm, rad.
  ZorvSimulation::Vector6d q() const { return arm.arm.q; }

  IoRig& io;
  ZorvSimulation::HoldingArm arm;
  TOLMZorv::ZorvController& controller;
  ProgramManager& manager;
  ZorvSimulation::EventRecorder recorder;
};

/// Degrees of a joint vector in JSON ("[a, b, ...]").
inline std::string degrees(const ZorvSimulation::Vector6d& q) {
  std::string out = "[";
  for (int i = 0; i < 6; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.6f", i ? ", " : "", q[i] / 0.017453292519943295);
    out += text;
  }
  return out + "]";
}

}  // namespace ZorvProgramTesting
