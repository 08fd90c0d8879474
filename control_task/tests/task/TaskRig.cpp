/*
 * Builds a control task and a simulated bus in the test's own process and lets the test run the
 * cycles by hand. The constructor settles the environment variables, the home folder and the bus,
 * and `start` then creates the task on them. The tick methods all drive the same `execute`, and
 * differ only in when they stop. `shutdown` checks the locks counted since `start` and ends the
 * task; the destructor calls it too.
 */
#include "control_task/tests/task/TaskRig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/Settings.h"
#include "platform/testing/LockDetector.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {

// Only joint 1 is moved, and the angles go into the text in degrees: q[0] = 0.3 becomes 0.6 rad,
// printed as 34.377468.
std::string oneMoveProgram(const double (&q)[6], int collisionPolicy) {
  constexpr double kRadToDeg = 57.29577951308232;
  char json[1024];
  std::snprintf(json, sizeof json,
                R"({"wpList": [{"id": 1, "q": [%f, %f, %f, %f, %f, %f]}],
                    "moveList": [{"name": "m", "type": 102, "intpl": 0, "wpList": [{"id": 1, "t": 4.0}]}],
                    "program": [{"id": 9, "type": 999, "collisionPolicy": {"policy": %d, "time": 2}},
                                {"id": 1, "type": 102, "name": "m"}]})",
                (q[0] + 0.3) * kRadToDeg, q[1] * kRadToDeg, q[2] * kRadToDeg, q[3] * kRadToDeg, q[4] * kRadToDeg,
                q[5] * kRadToDeg, collisionPolicy);
  return json;
}

ZorvSimulation::SimulatedRobot TaskRig::standardRobot() {
  ZorvSimulation::SimulatedRobot r = ZorvSimulation::SimulatedRobot::standard();
  r.initialPosition = {0.3, -0.6, 1.1, 0.2, 0.7, -0.4};
  return r;
}

namespace {}  // namespace

TaskRig::TaskRig(const ZorvSimulation::SimulatedRobot& r, int rate) : robot(r), rate_(rate) {
  setenv("ZORV_DELAY_SCALE", "0", 1);
  // The pendant and direct-control servers on ports of their own.
  setenv("ZORV_PENDANT_PORT", "0", 1);
  setenv("ZORV_DCP_PORT", "0", 1);
  ZorvSimulation::SimulatedHome paths;
  std::string error;
  if (!ZorvSimulation::prepareSimulatedHome(homeDir(), robot, SIMTOOLS_DIR, paths, error))
    throw std::runtime_error("cannot prepare the home: " + error);
  // The path is known only once the home is prepared. `scriptTools` reads it back from here to
  // build its command lines.
  setenv("ZORV_ETHERCAT_TOOL", paths.ethercatTool.c_str(), 1);
  // No user configuration: the defaults (automatic servo-on).
  std::remove((TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/UserConfig.json")).c_str());
  bus_ = std::make_unique<ZorvSimulation::SimulatedBus>(robot);
}

// The task goes before the bus, and the runner is unset before the member `tools_` is destroyed,
// so no pointer to it outlives it.
TaskRig::~TaskRig() {
  shutdown();
  delete task_;
  task_ = nullptr;
  bus_.reset();
  if (tools_) TOLMPlatform::setCommandRunner(nullptr);
}

void TaskRig::scriptTools() {
  tools_ = std::make_unique<TOLMPlatform::FakeCommandRunner>();
  const std::string tool = std::getenv("ZORV_ETHERCAT_TOOL");
  // A position with empty firmware gets no scripted reply.
  for (int p = 0; p < 8; ++p)
    if (!robot.firmware[p].empty())
      tools_->reply(tool + " -p" + std::to_string(p) + " upload -t string 0x100a 0", robot.firmware[p] + "\n");
  // Status 0 gives the reply "0" alone; any other status adds a serial line and a line of six zero
  // positions.
  std::string endTool = std::to_string(robot.endToolStatus) + "\n";
  if (robot.endToolStatus != 0) {
    endTool += robot.endToolSerialText() + "\n";
    const auto z = robot.endToolZeroPositions();
    for (int j = 0; j < 6; ++j) endTool += std::to_string(z[j]) + (j < 5 ? " " : "\n");
  }
  tools_->reply(TOLMPlatform::Settings::endToolReaderPath() + " 2 7 6", endTool);
  TOLMPlatform::setCommandRunner(tools_.get());
}

void TaskRig::setUserConfig(const std::string& text) {
  writeFile(TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/UserConfig.json"), text);
}

bool TaskRig::start() {
  EXPECT_EQ(ZorvTesting::waitsNotCounted(), "") << "waits on the cycle's thread this program does not see";
  // Cleared and counted before the task exists, so locks taken during start and configure count
  // too.
  ZorvTesting::clearRealtimeLockReport();
  locksAtStart_ = ZorvTesting::realtimeBlockingLocks();
  task_ = new TOLMZorv::ZorvControlTask();
  task_->_setRTRate(rate_);
  task_->start();
  task_->configure();
  return task_->getConfigureResult();
}

void TaskRig::tick(long n) {
  for (long i = 0; i < n; ++i) task_->execute();
}

// `done` is looked at before the time, so a condition that already holds runs no cycle, and one
// met by the last cycle still counts.
bool TaskRig::tickUntil(const std::function<bool()>& done, double maxSeconds) {
  const double end = task_->taskTime() + maxSeconds;
  while (!done()) {
    if (task_->taskTime() >= end) return false;
    task_->execute();
  }
  return true;
}

// A condition that holds only between two looks is missed, and task time may pass its bound by up
// to four cycles.
bool TaskRig::tickUntilWall(const std::function<bool()>& done, double wallSeconds, double maxTaskSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
  const double taskEnd = task_->taskTime() + maxTaskSeconds;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end || task_->taskTime() > taskEnd) return false;
    tick(4);
  }
  return true;
}

// An absolute time, so one already reached runs nothing. The 1e-9 keeps rounding in the summed
// time from costing an extra cycle.
void TaskRig::tickTo(double seconds) {
  while (task_->taskTime() < seconds - 1e-9) task_->execute();
}

void TaskRig::shutdown() {
  if (!task_ || cleanedUp_) return;
  cleanedUp_ = true;
  // Compared before stop and cleanup, whose own locks therefore don't count. A failed expectation
  // doesn't return, so the task is still ended.
  EXPECT_EQ(ZorvTesting::realtimeBlockingLocks() - locksAtStart_, 0u)
      << "blocking locks taken on the real-time thread:\n"
      << ZorvTesting::realtimeLockReport();
  if (task_->running) task_->stop();
  task_->cleanup();
}

bool TaskRig::allServos(int state) {
  for (int j = 0; j < 6; ++j)
    if (task_->controller.robot.servo[j].load() != state) return false;
  return true;
}

}  // namespace ZorvTesting
