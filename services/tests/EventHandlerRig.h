#pragma once
// What the event-handler tests stand on: a real "zorvSHM"-sized block of
// their own, a controller holding the simulated arm, the hardware interface
// the control task would hand over (no bus unless a test starts one), the
// smart IO image bound to the block, and the handler. The probe reaches the
// handler's private state where a test sets up a situation the records
// cannot be driven into from outside.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ClosedLoop.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/EventHandlerProbe.h"

namespace ZorvServicesTesting {

using TOLMZorv::Service::ZorvEventHandler;
using TOLMZorv::Service::ZorvEventHandlerProbe;
namespace SD = TOLMZorv::SharedData;

inline Json::Value json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

/// Reset waits of the tests: a hundredth of the robot's.
inline void scaleDelays() { ::setenv("ZORV_DELAY_SCALE", "0.01", 1); }

/// A block of `size` data bytes named for this size (one block per size and
/// test program; blocks stay mapped until the program ends), cleared.
inline TOLMFramework::ShmemManager& block(uint32_t size = SD::kZorvShmSize) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<TOLMFramework::ShmemManager>> blocks;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& b : blocks)
    if (b->size == size) {
      std::memset(b->data, 0, b->size);
      return *b;
    }
  blocks.push_back(std::make_unique<TOLMFramework::ShmemManager>("evh" + std::to_string(size), size));
  std::memset(blocks.back()->data, 0, size);
  return *blocks.back();
}

inline ZorvSimulation::Vector6d restPose() {
  ZorvSimulation::Vector6d q;
  q << 0.0, -0.3, 1.2, 0.0, 0.6, 0.0;
  return q;
}

struct Rig {
  explicit Rig(uint32_t blockSize = SD::kZorvShmSize)
      : shm(block(blockSize)), arm(restPose()), controller(*arm.controller) {
    scaleDelays();
    hw = std::make_unique<ZorvEventHandler::SystemInterface>();
    hw->slavesInitialized = hw->zeroPositionsSet = hw->torqueConstantsValid = hw->serialNumberSet = true;
    io().setShmemManager(&shm);
    io().setEmgDI(false);
    io().setEmgDO(false);
    handler = std::make_unique<ZorvEventHandler>(controller, *hw, shm);
  }
  ~Rig() {
    handler->stopHandler();
    handler.reset();
    io().setShmemManager(nullptr);
  }

  static TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }

  /// Marks the handler active without starting its thread or subscribing:
  /// the test calls _handleEvent and the command passes itself.
  void activate() { ZorvEventHandlerProbe::setActive(*handler, true); }

  template <class T>
  T read(uint32_t offset) const {
    T v;
    std::memcpy(&v, shm.data + offset, sizeof v);
    return v;
  }
  SD::ControlStatusRecord controlStatus() const { return read<SD::ControlStatusRecord>(SD::kControlStatusOffset); }
  SD::RobotStatusRecord robotStatus() const { return read<SD::RobotStatusRecord>(SD::kRobotStatusOffset); }
  SD::RobotEmergencySharedData emergency() const { return read<SD::RobotEmergencySharedData>(SD::kEmergencyOffset); }
  SD::RobotConfigRecord config() const { return read<SD::RobotConfigRecord>(SD::kRobotConfigOffset); }

  void event(int type, int code, int sub = 0, int value = 0, int third = 0, double time = 1.5) {
    TOLMZorv::Events::_Event e;
    e.type = type;
    e.code = code;
    e.argInt[0] = sub;
    e.argInt[1] = value;
    e.argInt[2] = third;
    e.time = time;
    handler->_handleEvent(nullptr, e);
  }

  bool allServos(int state) const {
    for (int j = 0; j < 6; ++j)
      if (controller.robot.servo[j].load() != state) return false;
    return true;
  }
  void setServos(int state) {
    for (int j = 0; j < 6; ++j) controller.robot.servo[j].store(state);
  }

  TOLMFramework::ShmemManager& shm;
  ZorvSimulation::HoldingArm arm;
  TOLMZorv::ZorvController& controller;
  std::unique_ptr<ZorvEventHandler::SystemInterface> hw;
  std::unique_ptr<ZorvEventHandler> handler;
};

/// Waits (bounded) until `done` holds.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ZorvServicesTesting
