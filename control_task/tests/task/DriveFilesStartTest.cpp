// The control task's start-up over a drive file with a slipped decimal point:
// a torque constant or a zero position 100 times too large or too small, the
// slip of an integrator typing a calibration sheet in. Each such value lies
// outside its bound (control_task/identity/DriveBounds.h): the file is
// refused with a line naming it and the value, the robot is not ready, with
// the reason, and no drive is switched on, neither by the staged servo-on
// nor by a user's switch-on afterwards, so that no joint moves. Nothing the
// start-up prints reads as ready or points at another fix, and a pendant's
// reset answers that it failed, with the same reason. (Before, the
// values were taken: the staged servo-on let the arm fall, 17° at up to
// 182°/s, or jerked it.) The reader's refusal of every field, joint by joint,
// is SystemInterfaceTest's table; here a few representative rows run the
// whole start-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "foundation/model/RobotSpecBounds.h"
#include "foundation/model/RobotSpecFiles.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;

namespace {

std::string specFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

/// The torque-constant file of `robot` with joint `joint`'s value given as `value`.
void writeTorqueFile(const ZorvSimulation::SimulatedRobot& robot, int joint, const char* value) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TorqueConstants>\n";
  for (int j = 0; j < 6; ++j) {
    char v[64];
    std::snprintf(v, sizeof v, "%.17g", robot.joints[j].torqueFileValue);
    doc += "\t<constant index=\"" + std::to_string(j) + "\" power=\"" + std::to_string(robot.joints[j].power) +
           "\" rev=\"" + robot.joints[j].revision + "\" value=\"" + (j == joint ? value : v) + "\"/>\n";
  }
  ZorvTesting::writeFile(specFile("TorqueConstantZorv7.xml"), doc + "</TorqueConstants>\n");
}

/// The zero-position file of `robot` with joint `joint`'s count given as `count`.
void writeZeroFile(const ZorvSimulation::SimulatedRobot& robot, int joint, const char* count) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZeroPosition>\n";
  for (int j = 0; j < 6; ++j)
    doc += "\t<zeropos index=\"" + std::to_string(j) + "\" value=\"" +
           (j == joint ? std::string(count) : std::to_string(robot.joints[j].zeroPosition)) + "\"/>\n";
  ZorvTesting::writeFile(specFile("ZeroPosZorv7.xml"), doc + "</ZeroPosition>\n");
}

struct Row {
  const char* what;
  bool fromFiles;  // the end-tool board supplies no zero positions: the file is read
  std::function<void(TaskRig&)> home;
  int first;  // event 80's first argument: 13 torque constants, 1 zero positions
  const char* file;
  const char* value;  // as the refusal line prints it
};

}  // namespace

TEST(ControlTaskDriveFiles, AValueOffByAHundredTimesKeepsEveryDriveOffAndTheArmStill) {
  // Joint 2's torque value is 48 · 0.118 / 1000 = 0.005664, joint 3's zero
  // position 345678 counts (the simulated robot's description).
  const Row rows[] = {
      {"torque value of joint 2, 100 times too large", false,
       [](TaskRig& rig) { writeTorqueFile(rig.robot, 1, "0.5664"); }, 13, "TorqueConstantZorv7.xml", "0.5664"},
      {"torque value of joint 2, 100 times too small", false,
       [](TaskRig& rig) { writeTorqueFile(rig.robot, 1, "5.664e-05"); }, 13, "TorqueConstantZorv7.xml", "5.664e-05"},
      {"zero position of joint 3, 100 times too large", true,
       [](TaskRig& rig) { writeZeroFile(rig.robot, 2, "34567800"); }, 1, "ZeroPosZorv7.xml", "34567800"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
    ZorvSimulation::SimulatedRobot robot = TaskRig::standardRobot();
    if (row.fromFiles) robot.endToolStatus = 0;
    TaskRig rig(robot, 1000);
    rig.scriptTools();
    row.home(rig);
    EventRecorder recorder;
    testing::internal::CaptureStdout();
    const bool started = rig.start();
    const auto q0 = rig.bus().arm().q;
    // Watched all along: how far the arm went, and whether a drive ever
    // reported operation enabled.
    double moved = 0.0;
    bool everEnabled = false;
    const auto watch = [&] {
      for (int j = 0; j < 6; ++j) {
        moved = std::fmax(moved, std::fabs(rig.bus().arm().q[j] - q0[j]) * 180.0 / M_PI);
        everEnabled = everEnabled || (rig.bus().statusWord(j + 1) & 0x6F) == 0x27;
      }
    };
    // Past the staged servo-on (joints 6 to 3 would be on by 8.5 s) and the
    // system thread's start-up, then a user's switch-on of every joint.
    const bool startedUp = started && rig.tickUntilWall(
                                          [&] {
                                            watch();
                                            return rig.task().controlEnabled.load() && rig.task().taskTime() >= 9.0;
                                          },
                                          600.0, 30.0);
    // A pendant's soft reset: refused at once, saying why.
    Json::Value reset;
    if (startedUp) {
      PendantTest::Client pendant;
      const int port = rig.task().druxoWorker.serverSocket().localPort();
      if (port > 0 && pendant.connect(port)) {
        pendant.readInBackground();
        Json::Value soft;
        soft["strongHardReset"] = false;
        reset = ZorvTesting::callWhileTicking(rig, pendant, "resetRobot", soft);
      }
    }
    for (int j = 0; j < 6 && startedUp; ++j) rig.task().controller.robot.servo[j] = 2;
    for (int i = 0; i < 500 && startedUp; ++i) {
      rig.tick(1);
      watch();
    }
    const bool allOff = rig.allServos(0);
    rig.shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    ASSERT_TRUE(startedUp);

    // Refused, with a line naming the file and the value.
    EXPECT_NE(out.find(std::string("refused ") + specFile(row.file)), std::string::npos) << out;
    EXPECT_NE(out.find(row.value), std::string::npos) << out;
    // Not ready, with the reason.
    recorder.settle();
    bool startupEvent = false;
    for (const RecordedEvent& e : recorder.events())
      startupEvent = startupEvent || (e.type == 0 && e.code == 80 && e.sub == row.first);
    EXPECT_TRUE(startupEvent);
    EXPECT_NE(out.find("The drives stay off: "), std::string::npos) << out;
    const std::string refusal = std::string("refused ") + specFile(row.file);
    EXPECT_NE(out.find("Not ready, no drive is switched on: " + refusal), std::string::npos) << out;
    EXPECT_NE(out.find("Start-up done, not ready: " + refusal), std::string::npos) << out;
    for (const char* misleading : {"Robot Initialized Done!", "Motors should be initialize by user", "Please Fix"})
      EXPECT_EQ(out.find(misleading), std::string::npos) << misleading << "\n" << out;
    EXPECT_NE(out.find("Reset refused, the drives stay off: "), std::string::npos) << out;
    EXPECT_EQ(reset["message"].asString(), "resetRobot failed.") << reset.toStyledString();
    EXPECT_NE(reset["reason"].asString().find(refusal), std::string::npos) << reset.toStyledString();
    EXPECT_NE(reset["reason"].asString().find(row.value), std::string::npos) << reset.toStyledString();
    EXPECT_FALSE(rig.task().readyReported);
    // No drive switched on, nothing moved.
    EXPECT_TRUE(allOff);
    EXPECT_FALSE(everEnabled);
    EXPECT_LT(moved, 1e-9) << "deg";
    std::printf("%s: servos %s, a drive %s, moved %.3g deg\n", row.what, allOff ? "off" : "ON",
                everEnabled ? "was enabled" : "never enabled", moved);
    // What the start-up said about it.
    for (const char* said : {"refused ", "The drives stay off: ", "Start-up done, not ready: ", "Reset refused, ",
                             "servo switch-on(s) refused: "}) {
      const size_t at = out.find(said);
      if (at == std::string::npos) continue;
      const size_t begin = out.rfind('\n', at) + 1;
      std::printf("  %s\n", out.substr(begin, out.find('\n', at) - begin).c_str());
    }
  }
}

// The controller's friction model from the arm's friction file, on the drives
// of a run: at the file's ceilings on every joint (three times the friction
// the simulated arm has) the arm comes up as a run does, ready where it
// started, and a 3° move of every joint keeps its plan's speed and ends on
// target; a refused file leaves the shipped values, which the drives may be
// switched on with: the arm comes up and moves the same way.
TEST(ControlTaskFrictionFile, TheModelAtItsCeilingsOrRefusedStillHoldsAndMovesTheArm) {
  constexpr double kDeg = M_PI / 180.0;
  std::string ceilings = "<JointFriction>";
  for (int j = 0; j < 6; ++j) {
    char row[160];
    std::snprintf(row, sizeof row, "<friction index=\"%d\" coulomb=\"%.17g\" viscous=\"%.17g\"/>", j,
                  TOLMZorv::RobotSpecBounds::kMaxCoulombFriction[j], TOLMZorv::RobotSpecBounds::kMaxViscousFriction[j]);
    ceilings += row;
  }
  const struct {
    const char* what;
    std::string file;
    double coulomb2;  // the model's Coulomb friction of joint 2 that results, N·m
  } rows[] = {
      {"at its ceilings", ceilings + "</JointFriction>", 0.6},
      {"refused, joint 2's Coulomb friction 100 times",
       "<JointFriction><friction index=\"1\" coulomb=\"20\" viscous=\"0.2\"/></JointFriction>", 0.2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
    // The run's start pose (scripts/run-robot.txt).
    ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
    robot.initialPosition = {0.0, 0.0, -90.0 * kDeg, 0.0, -90.0 * kDeg, 0.0};
    TaskRig rig(robot);
    rig.scriptTools();
    ZorvTesting::writeFile(specFile(TOLMZorv::RobotSpecFiles::kJointFrictionFile), row.file);
    EventRecorder recorder;
    ASSERT_TRUE(rig.start());
    TOLMZorv::ZorvControlTask& task = rig.task();
    TOLMZorv::ZorvController& c = task.controller;
    EXPECT_EQ(c.jointFriction.coulomb[1], row.coulomb2);
    const auto q0 = rig.bus().arm().q;
    double moved = 0.0;
    ASSERT_TRUE(rig.tickUntilWall(
        [&] {
          moved = std::fmax(moved, (rig.bus().arm().q - q0).cwiseAbs().maxCoeff() / kDeg);
          return rig.allServos(1) && task.controlEnabled.load();
        },
        600.0, 30.0));
    while (task.taskTime() < 15.2) {
      rig.tick(4);
      moved = std::fmax(moved, (rig.bus().arm().q - q0).cwiseAbs().maxCoeff() / kDeg);
    }
    EXPECT_TRUE(task.readyReported);
    EXPECT_LT(moved, 0.01) << "deg from the start pose";

    double target[6];
    for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + 3.0 * kDeg;
    const auto start = rig.bus().arm().q;
    ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
    ASSERT_TRUE(rig.tickUntil([&] { return c.moving.load(); }, 0.1));
    double peak = 0.0;
    ASSERT_TRUE(rig.tickUntil(
        [&] {
          peak = std::fmax(peak, rig.bus().arm().qdot.cwiseAbs().maxCoeff() / kDeg);
          return !c.moving.load();
        },
        5.0));
    rig.tick(8000);  // 2 s
    double off = 0.0;
    for (int j = 0; j < 6; ++j) off = std::fmax(off, std::fabs((rig.bus().arm().q[j] - start[j]) / kDeg - 3.0));
    // The plan peaks at 12.5°/s on the arm with the shipped model; a model
    // that rang would overshoot it (joint 6 at 0.5 N·m: 19.5°/s).
    EXPECT_LT(peak, 13.5) << "deg/s";
    EXPECT_LT(off, 0.01) << "deg from the target 2 s after the move";
    recorder.settle();
    for (const RecordedEvent& e : recorder.events())
      EXPECT_FALSE(e.type == 0 && e.code < 90) << "safety event " << e.code << " " << e.sub;
    std::printf("friction file %s: up within %.4f deg, a 3 deg move peaked at %.2f deg/s and ended within %.4f deg\n",
                row.what, moved, peak, off);
    rig.shutdown();
  }
}
