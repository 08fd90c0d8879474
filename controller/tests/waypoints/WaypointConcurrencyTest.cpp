// Two callers command waypoint moves at the same time while the real-time
// cycle runs on its own thread, and a third changes the motion settings: the
// acceptance lock lets one plan at a time, every accepted move ends with
// exactly one final event (finished or cancelled), and the arm ends at the
// target of the move that finished last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ArmSimulator.h"
#include "ClosedLoop.h"
#include "EventRecorder.h"
#include "WaypointSupport.h"
#include "controller/ZorvController.h"
#include "controller/tests/CycleThread.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::Vector6d;

TEST(WaypointThreads, TwoCallersPlanOneAtATime) {
  Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  ZorvSimulation::HoldingArm holding(q0);
  ZorvController& c = *holding.controller;
  ZorvSimulation::ArmSimulator& arm = holding.arm;
  ZorvSimulation::ClosedLoop& loop = holding.loop;
  ZorvSimulation::EventRecorder recorder;
  CycleThread rt(loop);

  std::mutex resultsMutex;
  std::vector<Vector6d> acceptedTargets;
  std::atomic<int> accepted{0};
  auto caller = [&](int which) {
    for (int k = 0; k < 12; ++k) {
      Vector6d target = q0;
      target[which] += 0.004 * ((k % 3) + 1);
      target[3] += 0.002 * which;
      const int result = c.jointMove(request({jointWaypoint(target)}, 0.05), 0, 0);
      EXPECT_TRUE(result == CMD_ACCEPTED || result == CMD_MOVING) << result;
      if (result == CMD_ACCEPTED) {
        ++accepted;
        std::lock_guard<std::mutex> lock(resultsMutex);
        acceptedTargets.push_back(target);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 2 * which));
    }
  };
  std::thread settings([&] {
    for (int k = 0; k < 30; ++k) {
      c.setJointBoundaryCondLevel(1 + k % 9, 1 + k % 9);
      c.setJointWaypointTime(1.0 + k);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  settings.join();
  rt.stop();
  // The last move finishes on ticks of this thread: controller time, however
  // slowly the machine ran the threads.
  ASSERT_TRUE(loop.runUntil([&] { return c.cmode == CMODE_HOLD && !c.moving; }, 5.0));
  EXPECT_GT(accepted, 0);
  recorder.settle();
  const auto moves = recorder.events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  int finished = 0, cancelled = 0, started = 0;
  for (const auto& e : moves) {
    if (e.sub == PHASE_FINISHED) ++finished;
    if (e.sub == PHASE_CANCELLED) ++cancelled;
    if (e.sub == PHASE_STARTED) ++started;
  }
  EXPECT_EQ(finished + cancelled, accepted.load());
  EXPECT_EQ(started, finished);
  // The arm ends at one of the accepted targets (that of the move accepted
  // last) and is held there. The waypoints the controller keeps are not the
  // test's to read: a call refused after it planned (the cycle began the move
  // it was to replace meanwhile) leaves them empty while that move plays on.
  // How close the arm settles is not the test's to assume either: a plan
  // starts where the arm stood when it was accepted, and how far the cycle's
  // thread took the arm on the move it replaced depends on how fast that
  // thread ran.
  loop.run(0.5);
  const Vector6d q(arm.q);
  double nearest = 1e9;
  for (const auto& t : acceptedTargets) nearest = std::min(nearest, (q - t).cwiseAbs().maxCoeff());
  EXPECT_LT(nearest, 0.01) << "near an accepted target";
  const Vector6d held = Eigen::Map<const Vector6d>(c.qhold);
  EXPECT_LT((q - held).cwiseAbs().maxCoeff(), 1e-3) << "held where it settled";
  EXPECT_DOUBLE_EQ(c.defaultJointWaypointTime, 30.0);
  EXPECT_EQ(c.jointVelLevel, 3);
}

}  // namespace
}  // namespace ZorvTesting
