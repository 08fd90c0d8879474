// The tool the arm is told about, on the drives of a run: the control task in
// lock-step on the simulated bus (the drives' torque steps, the bus's
// one-cycle delay, the joints' friction), at the run's start pose. A
// robot-spec file whose value lies outside its bound is refused by everything
// built from it, the simulated arm included: the arm comes up ready where it
// started and moves where it is sent. Through a pendant written from the wire
// format: a tool of no weight moves nothing, the entry for a load the arm
// really carries brings the arm back gently, and a far-out tool is refused
// or harmless. Each case prints how far the arm went and how fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/tests/task/HeldArmTask.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/MotionLimits.h"
#include "controller/ParameterBounds.h"
#include "foundation/model/Zorv7.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvSimulation::Vector6d;
using ZorvTesting::kDeg;
using ZorvTesting::safetyEvents;
using ZorvTesting::startPoseRobot;
using ZorvTesting::TaskRig;
using ZorvTesting::Watch;

namespace {

std::string specFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

/// Removes the home, tool and mount files (the arm's identity files stay).
void removeRobotSpecFiles() {
  for (const char* name : {"HomePosZorv7.xml", "ToolPropertiesZorv7.xml", "MountAnglesZorv7.xml"})
    std::filesystem::remove(specFile(name));
}

std::string codes(const std::vector<RecordedEvent>& events) {
  std::string out;
  for (const RecordedEvent& e : events)
    out += "(" + std::to_string(e.code) + "," + std::to_string(e.sub) + "," + std::to_string(e.value) + ") ";
  return out;
}

// ----------------------------------------------------------------------------
// Start-up with a refused robot-spec file.

struct SpecRow {
  const char* name;
  const char* file;
  std::string text;
};

std::string toolText(const char* weight, const char* xcom) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<ToolProperties>\n\n<properties weight=\"") +
         weight + "\" xcom=\"" + xcom + "\" ycom=\"0.000000\" zcom=\"0.000000\">\n</properties>\n\n</ToolProperties>";
}

// The task starts as a run does (the staged servo-on by its system thread)
// with one robot-spec file out of bound, each a file the integrator could
// leave behind: the arm comes up ready within a tenth of a degree of where it
// started, and a 3° move of every joint goes 3°.
TEST(ControlTaskRobotSpecFiles, ARefusedFileAtStartUpLeavesTheArmAtItsStartPose) {
  const SpecRow rows[] = {
      {"tool centre of mass 2.001 m, weight 0", "ToolPropertiesZorv7.xml", toolText("0.000000", "2.001")},
      {"tool weight 5.9600 kg", "ToolPropertiesZorv7.xml", toolText("5.9600", "0.000000")},
      {"tool weight 1e308 kg", "ToolPropertiesZorv7.xml", toolText("1e308", "0.000000")},
      {"home of joint 2 at 200 deg", "HomePosZorv7.xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<HomePosition>\n\n<homepos index=\"0\" value=\"0.000\"/>\n"
       "<homepos index=\"1\" value=\"200.000\"/>\n\n</HomePosition>"},
      {"mount yRot 400 deg", "MountAnglesZorv7.xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<MountAngles>\n\n<angles yRot=\"400.000000\" "
       "zRot=\"0.000000\">\n</angles>\n\n</MountAngles>"},
  };
  for (const SpecRow& row : rows) {
    SCOPED_TRACE(row.name);
    removeRobotSpecFiles();
    std::filesystem::create_directories(TOLMPlatform::Settings::robotSpecDir());
    // Written before the rig builds the simulated arm: what the arm and the
    // controller are built from.
    ZorvTesting::writeFile(specFile(row.file), row.text);
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
    EventRecorder recorder;
    TaskRig rig(startPoseRobot());
    rig.scriptTools();
    ASSERT_TRUE(rig.start());
    TOLMZorv::ZorvControlTask& task = rig.task();
    TOLMZorv::ZorvController& c = task.controller;
    ASSERT_TRUE(task.autoServoOn.load());
    Watch watch;
    watch.begin(rig.bus().arm().q);
    const auto see = [&] {
      watch.see(rig.bus().arm());
      return false;
    };
    // The staged servo-on and the wait for readiness, watched all along.
    const bool on = rig.tickUntilWall(
        [&] {
          see();
          return rig.allServos(1) && task.controlEnabled.load();
        },
        600.0, 30.0);
    EXPECT_TRUE(on);
    while (task.taskTime() < 15.2 && on) {
      rig.tick(4);
      see();
    }
    watch.print(row.name);
    EXPECT_TRUE(task.readyReported);
    EXPECT_LT(watch.moved, 0.1) << "deg from the start pose";
    EXPECT_EQ(safetyEvents(recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(recorder));
    if (!on || !task.readyReported) continue;

    double target[6];
    for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + 3.0 * kDeg;
    const Vector6d start = rig.bus().arm().q;
    ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
    ASSERT_TRUE(rig.tickUntil([&] { return c.moving.load(); }, 0.1));
    ASSERT_TRUE(rig.tickUntil([&] { return !c.moving.load(); }, 5.0));
    rig.tick(400);
    double off = 0.0;
    for (int j = 0; j < 6; ++j) {
      const double went = (rig.bus().arm().q[j] - start[j]) / kDeg;
      EXPECT_NEAR(went, 3.0, 0.1) << "joint " << j + 1;
      off = std::max(off, std::fabs(went - 3.0));
    }
    std::printf("%s: a 3 deg move of every joint went 3 deg within %.4f deg\n", row.name, off);
    rig.shutdown();
  }
  removeRobotSpecFiles();
}

// ----------------------------------------------------------------------------
// Tool entries from a pendant while the arm holds.

/// The held arm with a pendant, its events recorded from here on.
class ToolTask : public ZorvTesting::HeldArmTask {
 public:
  ToolTask() {
    recorder.settle();
    recorder.clear();
  }

  /// setToolProperties from the pendant, the cycle going on (and watched)
  /// until the answer came; the answer's message.
  std::string setTool(double mass, double x, double y, double z, Watch& watch) {
    Json::Value p;
    p["mass"] = mass;
    p["com"] = ZorvTesting::numbers({x, y, z});
    return call("setToolProperties", p, watch)["message"].asString();
  }
  /// The servos on, none of them switched off by a reaction.
  bool holding() { return rig.allServos(1) && controller().checkServoOn(); }
};

// A tool of no weight, wherever its centre of mass, carries nothing and
// changes nothing: the arm, which carries nothing either, stays where it is.
TEST(ControlTaskTool, AToolOfNoWeightLeavesTheArmWhereItIs) {
  ToolTask t;
  Watch watch;
  watch.begin(t.q());
  ASSERT_EQ(t.setTool(0.0, 0.5, 0.0, 0.0, watch), "Success");
  t.run(3.0, watch);
  watch.print("mass 0, com (0.5, 0, 0)");
  EXPECT_LT(watch.moved, 0.05);
  EXPECT_LT(watch.peakSpeed, 1.0);

  watch.begin(t.q());
  ASSERT_EQ(t.setTool(0.0, 0.0, 0.0, 0.0, watch), "Success");
  t.run(3.0, watch);
  watch.print("mass 0, back to com 0");
  EXPECT_LT(watch.moved, 0.05);
  EXPECT_LT(watch.peakSpeed, 1.0);
  EXPECT_TRUE(t.holding());
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
}

/// The tool's centre of mass as the tool file gives it (from the last link's
/// own centre of mass, in its axes) in the frame of body 6, where the
/// simulated arm takes a payload's.
Eigen::Vector3d inBody6(const Eigen::Vector3d& toolCom) {
  const TOLMZorv::Zorv7Parameters& p = TOLMZorv::Zorv7Parameters::controlBox();
  TOLMZorv::Zorv7 model;
  const Eigen::Vector3d flangeCom(p.links[6].com[0], p.links[6].com[1], p.links[6].com[2]);
  return model.zeroPose(6).R().transpose() * (flangeCom - model.zeroPose(6).p()) + toolCom;
}

// The arm really carries a load (the simulated bus's payload switch, as
// `zorv_simctl payload` sets it) and sags under it; the matching entry from
// the pendant brings it back to within a degree of where it was held, never
// faster than 20°/s. Taking the entry away again while the load stays lets
// the arm down as gently; then the load comes off.
TEST(ControlTaskTool, TheEntryForACarriedLoadBringsTheArmBackGently) {
  ToolTask t;
  const Eigen::Vector3d com(0.0, 0.0, 0.08);
  // A load the hold carries without its entry (its pull and what its
  // integral took up before). The heaviest tool the bounds accept asks more
  // of joint 3 in this pose than its drive delivers, with the arm's own
  // weight; and a held joint gives way to what pushes it harder than the
  // hold carries (a load put on it beyond that), its standstill then
  // watched like a joint move's tracking.
  const double mass = 1.0;
  std::printf("load %.4f kg at (%g, %g, %g) m\n", mass, com.x(), com.y(), com.z());
  const Vector6d held = t.q();
  Watch watch;

  watch.begin(held);
  t.rig.bus().setPayload(mass, inBody6(com));
  t.run(3.0, watch);
  watch.print("load on, no entry (sag)");

  watch.begin(t.q());
  Watch fromHeld;
  fromHeld.begin(held);
  ASSERT_EQ(t.setTool(mass, com.x(), com.y(), com.z(), watch), "Success");
  t.run(4.0, watch);
  watch.print("entry for the load");
  EXPECT_LT(watch.peakSpeed, 20.0);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR((t.q()[j] - held[j]) / kDeg, 0.0, 1.0) << "joint " << j + 1;

  watch.begin(t.q());
  ASSERT_EQ(t.setTool(0.0, 0.0, 0.0, 0.0, watch), "Success");
  t.run(4.0, watch);
  watch.print("entry taken away, load on");
  EXPECT_LT(watch.peakSpeed, 20.0);

  watch.begin(t.q());
  t.rig.bus().setPayload(0.0, Eigen::Vector3d::Zero());
  t.run(4.0, watch);
  watch.print("load off");
  for (int j = 0; j < 6; ++j) EXPECT_NEAR((t.q()[j] - held[j]) / kDeg, 0.0, 1.0) << "joint " << j + 1;
  EXPECT_TRUE(t.holding());
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
}

// A tool of 0.1 kg with its centre of mass 2 m out, which the arm does not
// carry: the bounds refuse it, or the arm holds on as it was. (It gave a
// torque command of over 7,000 N·m within a tenth of a second.)
TEST(ControlTaskTool, AFarOutToolIsRefusedOrHarmless) {
  ToolTask t;
  const Vector6d held = t.q();
  Watch watch;
  watch.begin(held);
  const std::string answer = t.setTool(0.1, 2.0, 0.0, 0.0, watch);
  std::printf("far-out tool: \"%s\"\n", answer.c_str());
  EXPECT_TRUE(answer == "Success" || answer == "setToolProperties failed.") << answer;
  double peakTorque = 0.0;  // share of the joint's torque limit
  const double end = t.rig.task().taskTime() + 3.0;
  while (t.rig.task().taskTime() < end) {
    t.rig.tick(1);
    watch.see(t.rig.bus().arm());
    for (int j = 0; j < 6; ++j)
      peakTorque = std::max(peakTorque, std::fabs(t.controller().robot.tau[j]) / TOLMZorv::ZORV_JOINT_TORQUE_LIMIT[j]);
  }
  watch.print("far-out tool");
  std::printf("far-out tool: peak torque command %.2f of the joint's limit\n", peakTorque);
  EXPECT_LT(watch.moved, 1.0);
  EXPECT_LT(watch.peakSpeed, 20.0);
  EXPECT_LE(peakTorque, 1.0);
  EXPECT_TRUE(t.holding());

  // The heaviest tool the bounds accept in that direction 0.2 m out, which
  // the arm does not carry either: taken, and the arm holds on.
  const double near[3] = {0.2, 0.0, 0.0};
  const double mass = std::floor(TOLMZorv::ParameterBounds::toolMassLimit(near) * 1e6) / 1e6;
  watch.begin(t.q());
  peakTorque = 0.0;
  ASSERT_EQ(t.setTool(mass, near[0], near[1], near[2], watch), "Success");
  const double until = t.rig.task().taskTime() + 3.0;
  while (t.rig.task().taskTime() < until) {
    t.rig.tick(1);
    watch.see(t.rig.bus().arm());
    for (int j = 0; j < 6; ++j)
      peakTorque = std::max(peakTorque, std::fabs(t.controller().robot.tau[j]) / TOLMZorv::ZORV_JOINT_TORQUE_LIMIT[j]);
  }
  std::printf("the heaviest tool accepted 0.2 m out, %.4f kg, not carried\n", mass);
  watch.print("heaviest accepted tool 0.2 m out");
  std::printf("heaviest accepted tool 0.2 m out: peak torque command %.2f of the joint's limit\n", peakTorque);
  EXPECT_LT(watch.peakSpeed, 20.0);
  EXPECT_LE(peakTorque, 1.0);
  EXPECT_TRUE(t.holding());
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
}

// The report's sequence from a pendant, on the drives of a run: a gripper's
// entry, 2 kg 0.1 m off the flange's axis, that the arm does not carry (once
// refused: the tool's bound was derived on a wrist without its drives'
// inertia), joint 6's kv 60 and back, the same entry again, then kv 100
// (once taken, and joint 6 ran away 0.4 s later at up to 5,977 deg/s,
// emergency code 5). With the drives' inertia in the arm and its model every
// step is taken and the arm stays where it is held. Then the wrist is tapped
// hard enough to break its joints loose from their friction (1 N·m on joint
// 6 and 2 N·m on joints 4 and 5 for 20 ms, as `zorv_simctl torque` sets it):
// the arm gives and comes back, and holds.
TEST(ControlTaskTool, TheReportsGainSequenceWithATapOnTheWristHolds) {
  ToolTask t;
  const double com[3] = {0.1, 0.0, 0.0};
  const double mass = 2.0;
  ASSERT_LT(mass, TOLMZorv::ParameterBounds::toolMassLimit(com));
  auto gain = [&](double kp, double kv, double ki) {
    Json::Value p;
    p["jointIdx"] = 5;
    p["kp"] = kp;
    p["kv"] = kv;
    p["ki"] = ki;
    return ZorvTesting::callWhileTicking(t.rig, t.pendant, "setJointGain", p)["message"].asString();
  };
  Watch watch;
  watch.begin(t.q());
  ASSERT_EQ(t.setTool(mass, com[0], com[1], com[2], watch), "Success");
  t.run(1.5, watch);
  EXPECT_EQ(gain(100, 60, 1), "Success");
  EXPECT_EQ(gain(100, 20, 1), "Success");
  // (A tool entry waits for the arm to be still.)
  ASSERT_TRUE(t.rig.tickUntil([&] { return !t.controller().moving.load(); }, 3.0));
  ASSERT_EQ(t.setTool(mass, com[0], com[1], com[2], watch), "Success");
  t.run(1.5, watch);
  EXPECT_EQ(gain(100, 100, 1), "Success");
  t.run(1.0, watch);
  watch.print("the sequence");
  EXPECT_LT(watch.moved, 0.1);
  double kp = 0, kv = 0, inv = 0;
  ASSERT_TRUE(t.controller().getJointGains(5, kp, kv, inv));
  EXPECT_EQ(kv, 100.0);
  EXPECT_EQ(t.controller().robot.toolWeight, mass);

  watch.begin(t.q());
  const Vector6d held = t.q();
  Vector6d tap = Vector6d::Zero();
  tap << 0.0, 0.0, 0.0, 2.0, 2.0, 1.0;
  t.rig.bus().setExternalTorque(tap);
  t.run(0.02, watch);
  t.rig.bus().setExternalTorque(Vector6d::Zero());
  t.run(1.5, watch);
  watch.print("tap on the wrist");
  EXPECT_GT(watch.moved, 0.01) << "the tap moved nothing";
  EXPECT_LT(watch.peakSpeed, 200.0);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR((t.q()[j] - held[j]) / kDeg, 0.0, 0.5) << "joint " << j + 1;
  EXPECT_LT(t.rig.bus().arm().qdot.cwiseAbs().maxCoeff() / kDeg, 1.0);
  EXPECT_TRUE(t.holding());
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
}

}  // namespace
