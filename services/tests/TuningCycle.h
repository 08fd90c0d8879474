#pragma once
// What the control cycle does for the collision tuner, for the tests that tick
// a controller themselves: after each tick, the control record and the busy
// byte go into "zorvSHM", and executeRealtime runs while the robot status
// bytes say program mode 100, program state 1. The status bytes follow the
// bus's program mode and state events, as the event handler keeps them.
#include <cstddef>
#include <cstdint>

#include "control_task/records/RobotSharedData.h"
#include "control_task/records/SharedStatusBytes.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "services/tuning/CollisionThresholdTuner.h"

namespace ZorvTuningTesting {

namespace SD = TOLMZorv::SharedData;

class TuningCycle {
 public:
  explicit TuningCycle(TOLMFramework::ShmemManager& shm) : shm(shm) {
    TOLMZorv::Events::EventGenerator::getInstance()->subscribe(this, &TuningCycle::onEvent);
  }
  ~TuningCycle() { TOLMZorv::Events::EventGenerator::getInstance()->unsubscribe(this, &TuningCycle::onEvent); }

  /// The program mode (2/100/6) and state (2/100/7) events into bytes 7 and 8.
  void onEvent(const void*, TOLMZorv::Events::_Event& e) {
    if (e.type != 2 || e.code != 100) return;
    const uint32_t at = SD::kRobotStatusOffset;
    if (e.argInt[0] == 6) {
      TOLMZorv::HRI::writeSharedByte(&shm, at + offsetof(SD::RobotStatusRecord, programMode), e.argInt[1] & 0xFF);
      TOLMZorv::HRI::writeSharedByte(&shm, at + offsetof(SD::RobotStatusRecord, programState), e.argInt[2] & 0xFF);
    } else if (e.argInt[0] == 7) {
      TOLMZorv::HRI::writeSharedByte(&shm, at + offsetof(SD::RobotStatusRecord, programState), e.argInt[1] & 0xFF);
    }
  }

  /// After a tick of `c`: the records, then the tuner's step when due.
  void afterTick(TOLMZorv::ZorvController& c) {
    auto* record = reinterpret_cast<SD::RobotControlSharedData*>(shm.data + SD::kRobotControlOffset);
    record->cmode = c.cmode.load();
    for (int j = 0; j < 6; ++j) {
      record->q[j] = c.robot.q[j];
      record->qd[j] = c.qd[j];
      record->tauext[j] = c.carried.collisionEstimate[j];
    }
    TOLMZorv::HRI::writeSharedByte(&shm, SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isBusy),
                                   c.moving.load() ? 1 : 0);
    uint8_t bytes[sizeof(SD::RobotStatusRecord)];
    TOLMZorv::HRI::readSharedBytes(&shm, SD::kRobotStatusOffset, bytes, sizeof bytes);
    if (bytes[offsetof(SD::RobotStatusRecord, programMode)] == 100 &&
        bytes[offsetof(SD::RobotStatusRecord, programState)] == 1) {
      TOLMZorv::Service::AutoTuning::CollisionThresholdTuner::executeRealtime();
      ++fed;
    }
  }

  TOLMFramework::ShmemManager& shm;
  long fed = 0;  ///< cycles that fed the tuner
};

}  // namespace ZorvTuningTesting
