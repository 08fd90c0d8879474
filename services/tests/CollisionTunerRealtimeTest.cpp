// The real-time side of the tuner against the threads that start, stop,
// calculate and destroy tuners: a thread plays the control cycle, calling
// executeRealtime without pause, while the test's thread runs tuning after
// tuning. Under ThreadSanitizer this shows the hand-over is free of races;
// in every build, that no tuner is fed after it left (it would be read after
// its destruction).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "services/tuning/CollisionThresholdTuner.h"

namespace {

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuner;
namespace SD = TOLMZorv::SharedData;

TEST(CollisionTunerRealtime, TunersComeAndGoUnderARunningCycle) {
  TOLMFramework::ShmemManager shm("tunerRtSHM", SD::kZorvShmSize);
  std::memset(shm.data, 0, shm.size);
  shm.data[SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isBusy)] = 1;
  auto* record = reinterpret_cast<SD::RobotControlSharedData*>(shm.data + SD::kRobotControlOffset);
  for (int j = 0; j < 6; ++j) {
    record->tauext[j] = 1.0 + j;
    record->qd[j] = 0.001 * j;
  }
  auto owned = std::make_unique<TOLMZorv::ZorvController>();  // too large for a stack
  TOLMZorv::ZorvController& controller = *owned;
  controller.cmode = TOLMZorv::CMODE_JOINT_PATH;

  std::atomic<bool> done{false};
  std::atomic<long> cycles{0};
  std::thread cycle([&] {
    while (!done.load()) {
      CollisionThresholdTuner::executeRealtime();
      cycles.fetch_add(1);
    }
  });

  int results = 0;
  for (int round = 0; round < 200; ++round) {
    auto tuner = std::make_unique<CollisionThresholdTuner>();
    tuner->setController(&controller);
    tuner->setShmemManager(&shm);
    ASSERT_TRUE(tuner->startTuning(0, 1.3));
    tuner->handleEvent(CollisionThresholdTuner::EVT_START, 0);
    for (int level = 1; level <= 9; level += 2) {
      tuner->handleEvent(CollisionThresholdTuner::EVT_LEVEL_START, level);
      const long until = cycles.load() + 50;
      while (cycles.load() < until) std::this_thread::yield();
      tuner->handleEvent(CollisionThresholdTuner::EVT_LEVEL_END, level);
    }
    switch (round % 4) {
      case 0:
        tuner->handleEvent(CollisionThresholdTuner::EVT_CALCULATE, 0);
        if (tuner->getCalculationResult() != nullptr) ++results;
        break;
      case 1: tuner->stopTuning(); break;  // stopped while still current
      case 2: tuner->handleEvent(CollisionThresholdTuner::EVT_ABORT, 0); break;
      default: break;  // destroyed while current
    }
    tuner.reset();
    ASSERT_EQ(CollisionThresholdTuner::currentInstance(), nullptr);
  }
  done = true;
  cycle.join();
  EXPECT_EQ(results, 50);
}

}  // namespace
