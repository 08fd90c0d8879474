#pragma once
// A control task on the simulated bus in this process, driven in lock-step
// (at the box's 4 kHz unless told otherwise):
// the test calls execute itself, and simulated time advances by one period
// per cycle. The home folder gets the simulated robot's description, its
// robot-spec files and the stand-in tools; the fixed waits are scaled to 0.
// The rig links the lock detector: a blocking lock taken on the real-time
// thread while the rig's task lives fails the test at the rig's shutdown,
// with where it was taken.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control_task/ZorvControlTask.h"
#include "platform/devices/CommandRunner.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvTesting {

class TaskRig {
 public:
  /// Prepares the home for `robot` and makes its bus; call start() next
  /// (after any change to the home or the bus's faults).
  explicit TaskRig(const ZorvSimulation::SimulatedRobot& robot = standardRobot(), int rate = 4000);
  /// Stops, cleans up (once) and destroys the task, then the bus.
  ~TaskRig();
  TaskRig(const TaskRig&) = delete;
  TaskRig& operator=(const TaskRig&) = delete;

  /// The standard robot, posed at an angle so that gravity loads the joints.
  static ZorvSimulation::SimulatedRobot standardRobot();

  /// Answers the firmware and end-tool commands in this process, from the
  /// robot's description, as the stand-in tools would (faster than starting
  /// them); call before start().
  void scriptTools();
  /// Writes "UserConfig.json" (the rig starts without one: the defaults).
  void setUserConfig(const std::string& text);
  /// Creates the task, sets the rate, start, configure; configure's result.
  bool start();
  /// Runs `n` cycles.
  void tick(long n);
  /// Runs cycles until `done` holds, at most `maxSeconds` of task time; true
  /// when it held.
  bool tickUntil(const std::function<bool()>& done, double maxSeconds);
  /// Runs cycles four at a time, without pausing, until `done` holds (looked
  /// at before each four), bounded by `wallSeconds` of wall time and by
  /// `maxTaskSeconds` of task time; true when it held. For conditions that
  /// other threads take part in: on a busy machine the cycles themselves may
  /// take minutes, so the wall-time bound is generous and only ends a stuck
  /// wait.
  bool tickUntilWall(const std::function<bool()>& done, double wallSeconds, double maxTaskSeconds = 1e9);
  /// Runs cycles until `seconds` of task time have passed since start.
  void tickTo(double seconds);
  /// Cleanup after the host's stop (idempotent). Fails the running test when
  /// the cycle took a blocking lock since start().
  void shutdown();

  TOLMZorv::ZorvControlTask& task() { return *task_; }
  ZorvSimulation::SimulatedBus& bus() { return *bus_; }
  /// The data area of "zorvSHM".
  unsigned char* shm() { return task_->shmManager.data; }
  bool allServos(int state);

  ZorvSimulation::SimulatedRobot robot;

 private:
  int rate_;
  std::unique_ptr<TOLMPlatform::FakeCommandRunner> tools_;
  std::unique_ptr<ZorvSimulation::SimulatedBus> bus_;
  TOLMZorv::ZorvControlTask* task_ = nullptr;
  bool cleanedUp_ = false;
  uint64_t locksAtStart_ = 0;
};

/// The text of a program of one timed joint move (4 s) from `q` (rad) to a
/// pose 0.3 rad further on joint 1, under the collision policy
/// `collisionPolicy` (a pause resumes after 2 s).
std::string oneMoveProgram(const double (&q)[6], int collisionPolicy);

}  // namespace ZorvTesting
