#pragma once
// The parked-client rig: a client thread stopped in the middle of a command
// (preempted, paged out, stopped in a debugger) while it holds the command
// lock, and a held arm whose cycle the test's thread ticks period by period.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ClosedLoop.h"
#include "controller/ZorvController.h"

namespace ParkedClientTesting {

using TOLMZorv::ZorvController;
using ZorvSimulation::Vector6d;

/// Parks the first command that reaches the hook until the test lets go.
struct Parking {
  std::atomic<bool> armed{true};
  std::atomic<bool> parked{false};
  std::atomic<bool> letGo{false};
  static void hook(void* self) {
    auto* p = static_cast<Parking*>(self);
    if (!p->armed.exchange(false)) return;
    p->parked = true;
    while (!p->letGo.load()) std::this_thread::yield();
  }
};

/// A client's command and the answer it gives.
struct Case {
  const char* name;
  std::function<int(ZorvController&)> call;
  int answer;
};

/// A getter, a setter and a move, each with the answer it gives on a held arm.
inline std::vector<Case> commands(const Vector6d& q0) {
  return {
      {"getter",
       [](ZorvController& c) {
         double angles[2] = {-1, -1};
         c.getRobotMountAngle(angles);
         return angles[0] == c.robot.mountAngles[0] && angles[1] == c.robot.mountAngles[1] ? 1 : 0;
       },
       1},
      {"setter",
       [](ZorvController& c) {
         const double angles[2] = {0.0, 0.0};
         return c.reserveRobotMountAngle(angles) ? 1 : 0;
       },
       1},
      {"move",
       [q0](ZorvController& c) {
         double q[6];
         for (int i = 0; i < 6; ++i) q[i] = q0[i] + 0.05;
         return c.jointMoveTo(q, 1.0, 0);
       },
       TOLMZorv::CMD_ACCEPTED},
  };
}

inline Vector6d startPose() {
  Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  return q0;
}

/// The held arm, its cycle ticked by this thread, and a client thread whose
/// command parks at the hook. With `periods`, this thread's ticks are the
/// cycle's periods, as the host's are: a command from another thread always
/// waits for the cycle, which is late while the test does not tick.
struct ParkedCommand {
  ParkedCommand(const Vector6d& q0, bool periods) : holding(q0), c(*holding.controller), loop(holding.loop) {
    // The controller's own limits: a run of ticks without the law stops the arm.
    c.skippedCycleLimit = 4;
    c.starvedRunFloor = 0.0;
    if (periods) c.periodsBegin();
    loop.run(0.01);
    c.commandHookArg = &parking;
    c.commandHook = &Parking::hook;
  }
  ~ParkedCommand() {
    parking.letGo = true;
    if (client.joinable()) client.join();
    c.commandHook = nullptr;
  }
  void start(const std::function<int(ZorvController&)>& call) {
    client = std::thread([this, call] {
      answer = call(c);
      answered = true;
    });
  }

  ZorvSimulation::HoldingArm holding;
  ZorvController& c;
  ZorvSimulation::ClosedLoop& loop;
  Parking parking;
  std::atomic<bool> answered{false};
  int answer = -1;
  std::thread client;
};

}  // namespace ParkedClientTesting
