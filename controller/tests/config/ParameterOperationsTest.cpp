// Gains, collision settings, home position and tool properties through the
// controller's operations and the files in the RobotSpecs folder, on the
// closed loop of the simulated arm.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "ControllerFixture.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

// The name is appended as it stands, so the folder string has to end with its own separator for
// the result to lie inside the folder.
std::string robotFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

// Fixture for tests that write their own input files and then compare the complete list of
// configuration and mode events an operation leaves behind.
class ParameterTest : public ControllerTest {
 protected:
  void SetUp() override {
    // The folder goes before the base set-up runs, so nothing read from it there can come from an
    // earlier test. remove_all does not throw when the folder is absent.
    std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
    ControllerTest::SetUp();
  }

  /// Configuration and mode events after the bus has delivered everything.
  std::vector<RecordedEvent> settledEvents() {
    recorder->settle();
    std::vector<RecordedEvent> out;
    // Mode changes are kept beside the configuration results so that comparing with a list of
    // configuration events also fails when an operation switched the mode.
    for (const auto& e : recorder->events())
      if (e.code == EVT_CONFIG_APPLIED || e.code == EVT_CONFIG_REFUSED || e.code == EVT_MODE_CHANGED) out.push_back(e);
    return out;
  }

  // The expected event carries the configuration subject and a value: 0 for an applied change, the
  // reason for a refused one.
  static RecordedEvent config(int code, int subject, int value) {
    return {EVT_TYPE_ROBOT_STATUS, code, subject, value, 0, 0.0};
  }

  /// A gain operation's events: its configuration event alone (the mode
  /// stays as it is).
  void expectGainPass(const std::vector<RecordedEvent>& ev, const RecordedEvent& result) {
    EXPECT_EQ(ev, std::vector<RecordedEvent>{result});
  }
};

TEST_F(ParameterTest, JointGainsLoadOverlaysTheFileAndUpdateRewritesIt) {
  ZorvController& c = *controller;
  // The rows stand out of order and one has index 9, beyond the six joints. The load has to place
  // rows by their index, not by their position, and still succeed with the stray row present.
  ZorvTesting::writeFile(robotFile("GainTuningZorv7.xml"),
                         "<?xml version=\"1.0\"?>\n<GainTuning>\n"
                         "<gain index=\"4\" kp=\"140.5\" kv=\"24\" invL2sqr=\"2\"/>\n"
                         "<gain index=\"2\" kp=\"120\" kv=\"22\" invL2sqr=\"1.5\"/>\n"
                         "<gain index=\"9\" kp=\"1\" kv=\"1\" invL2sqr=\"1\"/>\n"
                         "</GainTuning>");
  // A known base makes the overlay visible: joints 0, 1, 3 and 5 have no row in the file and must
  // still hold 100 afterwards.
  for (int i = 0; i < 6; ++i) c.jointGainKp[i] = 100.0;
  ASSERT_TRUE(c.setJointGains());
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  expectGainPass(settledEvents(), config(EVT_CONFIG_APPLIED, CFG_GAINS, 0));
  double kp, kv, inv;
  ASSERT_TRUE(c.getJointGains(4, kp, kv, inv));
  EXPECT_EQ(kp, 140.5);
  EXPECT_EQ(kv, 24.0);
  EXPECT_EQ(inv, 2.0);
  ASSERT_TRUE(c.getJointGains(2, kp, kv, inv));
  EXPECT_EQ(kp, 120.0);
  EXPECT_EQ(c.jointGainKp[0], 100.0);      // no row: kept
  EXPECT_EQ(c.jointControl.kp[4], 140.5);  // installed into the law
  // Valid indices run from 0 to 5, so 6 is the first one refused.
  EXPECT_FALSE(c.getJointGains(6, kp, kv, inv));

  // The update writes the whole set, index 5 first, and a load reads it back.
  recorder->settle();
  // Settling before the clear lets events still on the bus arrive first; otherwise the load's
  // event could turn up in the update's list.
  recorder->clear();
  ASSERT_TRUE(c.updateJointGains(1, 55.0, 11.0, 0.5));
  expectGainPass(settledEvents(), config(EVT_CONFIG_APPLIED, CFG_GAINS, 0));
  const std::string text = ZorvTesting::readFile(robotFile("GainTuningZorv7.xml"));
  // Searching backwards from position 0 can match nowhere but at the very start, so a result of 0
  // means the text begins with this prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<GainTuning>\n\n<gain index=\"5\"", 0), 0u);
  // Row 0 following row 1 shows the descending order, and the numbers carry six decimals.
  EXPECT_NE(text.find("<gain index=\"1\" kp=\"55.000000\" kv=\"11.000000\" invL2sqr=\"0.500000\">\n"
                      "<trajectory mode=\"step\" amplitude=\"0\"/>\n</gain>\n\n<gain index=\"0\""),
            std::string::npos);
  // The closing tag is 13 characters long, so this also shows that no newline follows it.
  EXPECT_EQ(text.substr(text.size() - 13), "</GainTuning>");
  // Spoiling the arrays proves that the values below come from the file. Joint 0 was not in the
  // handwritten file, so its 100 shows that the update saved the complete set and not just the
  // changed row.
  for (int i = 0; i < 6; ++i) c.jointGainKp[i] = -1.0;
  ASSERT_TRUE(c.loadJointGains());
  EXPECT_EQ(c.jointGainKp[1], 55.0);
  EXPECT_EQ(c.jointGainKp[4], 140.5);
  EXPECT_EQ(c.jointGainKp[0], 100.0);

  // Bad requests change nothing: no mode pass, no file change.
  recorder->settle();
  recorder->clear();
  // An index past the end, a negative index and a gain that is not a number are each refused with
  // reason 3, and the file must stay identical byte for byte.
  EXPECT_FALSE(c.updateJointGains(6, 1.0, 1.0, 1.0));
  EXPECT_FALSE(c.updateJointGains(-1, 1.0, 1.0, 1.0));
  EXPECT_FALSE(c.updateJointGains(0, NAN, 1.0, 1.0));
  EXPECT_EQ(settledEvents(), std::vector<RecordedEvent>(3, config(EVT_CONFIG_REFUSED, CFG_GAINS, 3)));
  EXPECT_EQ(ZorvTesting::readFile(robotFile("GainTuningZorv7.xml")), text);
}

TEST_F(ParameterTest, TaskGainRowsFeedBothSetsAndImpedanceUsesAxisLetters) {
  ZorvController& c = *controller;
  ZorvTesting::writeFile(robotFile("TaskGainTuningZorv7.xml"),
                         "<?xml version=\"1.0\"?>\n<GainTuning>\n"
                         "<gain index=\"0\" kp=\"300\" kv=\"30\" invL2sqr=\"0.6\"/>\n"
                         "<gain index=\"4\" kp=\"250\" kv=\"25\" invL2sqr=\"0.7\"/>\n"
                         "<gain index=\"x\" kp=\"999\" kv=\"999\" invL2sqr=\"999\"/>\n"
                         "</GainTuning>");
  // Task-law axis 2 takes row 5, since (5 + 3) % 6 = 2, and the file has no such row.
  const double untouched = c.taskGainKp[2];
  ASSERT_TRUE(c.setTaskGains());
  expectGainPass(settledEvents(), config(EVT_CONFIG_APPLIED, CFG_GAINS, 0));
  // If the index "x" were converted to the number 0, that later row would replace this 300 with
  // 999.
  EXPECT_EQ(c.taskJointGainKp[0], 300.0);
  EXPECT_EQ(c.taskJointGainKp[4], 250.0);
  EXPECT_EQ(c.taskGainKp[3], 300.0);  // row 0 is the linear x axis of the task law
  EXPECT_EQ(c.taskGainKp[1], 250.0);  // row 4 is the angular v axis
  EXPECT_EQ(c.taskGainKv[1], 25.0);
  EXPECT_EQ(c.taskControl.kp[3], 300.0);
  EXPECT_EQ(c.taskGainKp[2], untouched);  // no row for it
  EXPECT_NE(c.taskGainKp[0], 999.0);      // the row named "x" is skipped

  // updateTaskGains changes the task-mode joint set and its file only.
  const double lawBefore = c.taskGainKp[5];
  ASSERT_TRUE(c.updateTaskGains(2, 210.0, 21.0, 0.8));
  EXPECT_EQ(c.taskJointGainKp[2], 210.0);
  EXPECT_EQ(c.taskGainKp[5], lawBefore);
  double kp, kv, inv;
  ASSERT_TRUE(c.getTaskGains(2, kp, kv, inv));
  EXPECT_EQ(kv, 21.0);
  // With the value zeroed in memory, the 210 below can come from nowhere but the saved file.
  c.taskJointGainKp[2] = 0.0;
  ASSERT_TRUE(c.setTaskGains());
  EXPECT_EQ(c.taskJointGainKp[2], 210.0);

  // Impedance: x, y, z, u, v, w map to task-law axes 3, 4, 5, 0, 1, 2.
  ASSERT_TRUE(c.updateImpedanceGains(3, 1.5, 2.5, 3.5, 4.5));  // u
  // The caller's index follows the letter order while the arrays follow the task-law axes: index 0
  // is x and lands in slot 3, just as index 3 is u and lands in slot 0.
  ASSERT_TRUE(c.updateImpedanceGains(0, 5.0, 6.0, 7.0, 8.0));  // x
  EXPECT_EQ(c.impedanceMass[0], 1.5);
  EXPECT_EQ(c.impedanceStiffness[3], 7.0);
  const std::string text = ZorvTesting::readFile(robotFile("TaskGainTuningZorv7-Impedance.xml"));
  EXPECT_NE(text.find("<impedance index=\"u\" mass=\"1.500000\" damping=\"2.500000\" stiffness=\"3.500000\" "
                      "invL2sqr=\"4.500000\">\n</impedance>\n\n"),
            std::string::npos);
  // loadTaskGains has to read the impedance file as well, or the masses would stay at zero.
  for (double& m : c.impedanceMass) m = 0.0;
  ASSERT_TRUE(c.loadTaskGains());
  double mass, damping, stiffness;
  ASSERT_TRUE(c.getImpedanceGains(3, mass, damping, stiffness, inv));
  EXPECT_EQ(mass, 1.5);
  EXPECT_EQ(inv, 4.5);
  ASSERT_TRUE(c.getImpedanceGains(0, mass, damping, stiffness, inv));
  EXPECT_EQ(mass, 5.0);
  EXPECT_FALSE(c.updateImpedanceGains(6, 1, 1, 1, 1));
}

TEST_F(ParameterTest, GainChangesAreRefusedWhileAMoveRunsAndTheMoveFinishes) {
  ZorvController& c = *controller;
  Vector6d target = startPose();
  target[0] += 0.05;
  startTimedJointMove(target, 0.3);
  loop->run(0.05);
  ASSERT_TRUE(c.moving);
  // Sampled during the move, to show that the three refused calls leave the gain alone.
  const double kp = c.jointGainKp[0];
  EXPECT_FALSE(c.updateJointGains(0, 120.0, 22.0, 1.0));
  EXPECT_FALSE(c.setJointGains());
  EXPECT_FALSE(c.resetGains());
  EXPECT_EQ(c.cmode, CMODE_JOINT_TIMED);
  EXPECT_EQ(c.jointGainKp[0], kp);
  ASSERT_TRUE(runUntilIdle(2.0));
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED),
            std::vector<RecordedEvent>(3, config(EVT_CONFIG_REFUSED, CFG_GAINS, ZorvController::kConfigMoving)));
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  // One start and one finish: the refused calls neither stopped the move nor began another.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
  EXPECT_LT((measuredQ() - target).cwiseAbs().maxCoeff(), 2e-3);

  // In direct teaching the change runs and direct teaching goes on.
  ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
  loop->run(0.01);
  recorder->settle();
  recorder->clear();
  // A value unlike the shipped one, so that the reset has something to undo.
  c.jointGainKp[3] = 55.0;
  ASSERT_TRUE(c.resetGains());
  EXPECT_EQ(c.cmode, CMODE_DIRECT_TEACHING);
  EXPECT_EQ(c.jointGainKp[3], kShippedJointKp);
  EXPECT_EQ(settledEvents(), std::vector<RecordedEvent>{config(EVT_CONFIG_APPLIED, CFG_GAINS, 0)});
  ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
  loop->run(0.01);
  ASSERT_TRUE(c.setJointGains());  // the file of an earlier test is gone: the shipped set stays
  // The later tests take 100, 20 and 1 as the set in force before their own changes.
  for (int i = 0; i < 6; ++i) {
    c.jointGainKp[i] = 100.0;
    c.jointGainKv[i] = 20.0;
    c.jointGainInvL2sqr[i] = 1.0;
  }
}

// A new gain set reaches the law where the arm stands: the hold keeps its
// position, and the integral gives the same torque under the new set.
TEST_F(ParameterTest, GainsKeepTheHoldAndCarryTheIntegral) {
  ZorvController& c = *controller;
  loop->run(0.2);
  const Vector6d before = measuredQ();
  Vector6d qhold, integral;
  for (int i = 0; i < 6; ++i) {
    qhold[i] = c.qhold[i];
    integral[i] = c.jointControl.intError[i];
  }
  ASSERT_TRUE(c.updateJointGains(2, 200.0, 30.0, 2.0));
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c.qhold[i], qhold[i]) << i;
    // The torque share kp · invL2sqr · integral must not jump. The product of the gains grows from
    // 100 · 1 to 200 · 2, so the integral shrinks to a quarter: 0.08 becomes 0.02, and both give
    // 8. Joints whose gains did not change keep their integral.
    const double expected = i == 2 ? integral[i] * (100.0 * 1.0) / (200.0 * 2.0) : integral[i];
    EXPECT_DOUBLE_EQ(c.jointControl.intError[i], expected) << i;
  }
  loop->run(0.2);
  EXPECT_FALSE(c.moving);
  EXPECT_LT((measuredQ() - before).cwiseAbs().maxCoeff(), 1e-4);
  ASSERT_TRUE(c.updateJointGains(2, 100.0, 20.0, 1.0));
}

TEST_F(ParameterTest, AValueThatCannotBeSavedIsNotPutInForce) {
  ZorvController& c = *controller;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(robotFile("GainTuningZorv7.xml"));
  std::filesystem::create_directories(robotFile("CollisionLevelZorv7.xml"));
  // The save comes before the change takes effect, so a failed save must leave both the stored
  // gain and the one in the law at 100.
  EXPECT_FALSE(c.updateJointGains(5, 90.0, 18.0, 1.0));
  EXPECT_EQ(c.jointGainKp[5], 100.0);
  EXPECT_EQ(c.jointControl.kp[5], 100.0);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_NE(std::string(ZorvController::lastConfigRefusal()).find("GainTuningZorv7.xml"), std::string::npos)
      << ZorvController::lastConfigRefusal();
  expectGainPass(settledEvents(), config(EVT_CONFIG_REFUSED, CFG_GAINS, ZorvController::kConfigFileNotWritten));
  recorder->settle();
  recorder->clear();
  // Success returns the level in force, which is at least 1, so 0 can stand for failure.
  EXPECT_EQ(c.updateCollisionThresholdLev(4), 0);
  EXPECT_EQ(c.collisionLevel, 3);
  EXPECT_EQ(settledEvents(), std::vector<RecordedEvent>{
                                 config(EVT_CONFIG_REFUSED, CFG_COLLISION, ZorvController::kConfigFileNotWritten)});
  // A change that goes through clears the refusal text.
  std::filesystem::remove(robotFile("GainTuningZorv7.xml"));
  // The blocking folder was empty, so a plain remove could delete it, and the path is free for the
  // file again.
  EXPECT_TRUE(c.updateJointGains(5, 100.0, 20.0, 1.0));
  EXPECT_STREQ(ZorvController::lastConfigRefusal(), "");
}

TEST_F(ParameterTest, CollisionThresholdsFallBackAndLevelsClamp) {
  ZorvController& c = *controller;
  // No user file exists yet, so the load falls back on this one, which has a row for joint 3
  // alone.
  ZorvTesting::writeFile(robotFile("CollisionDetectionZorv7.xml"),
                         "<?xml version=\"1.0\"?>\n<CollisionThreshold>\n"
                         "<threshold index=\"3\" jTorqueBase=\"40\" jTorqueTangent=\"4\" tTorqueBase=\"41\" "
                         "tTorqueTangent=\"5\" tConstVelTorqueBase=\"42\" tConstVelTorqueTangent=\"6\" ErrBase=\"0.1\" "
                         "ErrTangent=\"0.01\"></threshold>\n</CollisionThreshold>");
  ASSERT_TRUE(c.setCollisionThreshold());
  double v[8];
  ASSERT_TRUE(c.getCollisionThreshold(3, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]));
  EXPECT_EQ(std::vector<double>(v, v + 8), (std::vector<double>{40, 4, 41, 5, 42, 6, 0.1, 0.01}));
  EXPECT_EQ(c.tConstVelTorqueBase[3], 42.0);
  EXPECT_EQ(c.ErrBase[3], 0.1);

  // An update writes the user file, which wins from then on.
  ASSERT_TRUE(c.updateCollisionThreshold(1, 11, 12, 13, 14, 15, 16, 0.17, 0.18));
  const std::string user = ZorvTesting::readFile(robotFile("CollisionDetectionUserZorv7.xml"));
  // Numbers are padded to ten characters: 11.000000 gets one leading space and 0.170000 gets two.
  // The reload below has to accept that padding.
  EXPECT_NE(user.find("<threshold index=\"1\" jTorqueBase=\" 11.000000\" jTorqueTangent=\" 12.000000\" "
                      "tTorqueBase=\" 13.000000\" tTorqueTangent=\" 14.000000\" tConstVelTorqueBase=\" 15.000000\" "
                      "tConstVelTorqueTangent=\" 16.000000\" ErrBase=\"  0.170000\" ErrTangent=\"  0.180000\">"
                      "</threshold>\n\n"),
            std::string::npos);
  // Joint 3 was not part of the update. Its 40 can return only if the update also saved the rows
  // it did not change.
  c.jTorqueBase[1] = 0.0;
  c.jTorqueBase[3] = 0.0;
  ASSERT_TRUE(c.setCollisionThreshold());
  EXPECT_EQ(c.jTorqueBase[1], 11.0);
  EXPECT_EQ(c.jTorqueBase[3], 40.0);  // the user file holds all six rows
  EXPECT_FALSE(c.updateCollisionThreshold(6, 1, 1, 1, 1, 1, 1, 1, 1));

  // Distinct cells expose swapped rows or columns: row 5, column 3 is 500 + 3 + 1 = 504, and row
  // 2, column 7 is 1.0 + 1.75 = 2.75.
  double table[6][8];
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 8; ++k) table[j][k] = k < 6 ? 100.0 * j + k + 1 : 0.5 * j + 0.25 * k;
  ASSERT_TRUE(c.updateCollisionThresholds(table));
  EXPECT_EQ(c.tTorqueTangent[5], 504.0);
  EXPECT_EQ(c.ErrTangent[2], 2.75);

  recorder->settle();
  recorder->clear();
  // The return value is the level after clamping to 1 to 6, not the one asked for.
  EXPECT_EQ(c.updateCollisionThresholdLev(0), 1);
  EXPECT_EQ(c.collisionLevel, 1);
  EXPECT_EQ(c.updateCollisionThresholdLev(9), 6);
  EXPECT_EQ(c.collisionLevel, 6);
  EXPECT_EQ(ZorvTesting::readFile(robotFile("CollisionLevelZorv7.xml")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<CollisionThreshold>\n\n"
            "<threshold level=\"6\"></threshold>\n\n</CollisionThreshold>");
  ZorvTesting::writeFile(robotFile("CollisionLevelZorv7.xml"),
                         "<CollisionThreshold><threshold level=\"0\"></threshold></CollisionThreshold>");
  ASSERT_TRUE(c.setCollisionThresholdLev());
  EXPECT_EQ(c.collisionLevel, 1);
  // Two updates and one load: a clamped level counts as applied, not as refused.
  EXPECT_EQ(settledEvents(), std::vector<RecordedEvent>(3, config(EVT_CONFIG_APPLIED, CFG_COLLISION, 0)));
  c.collisionLevel = 3;
  for (int j = 0; j < 6; ++j) {
    c.jTorqueBase[j] = c.tTorqueBase[j] = c.tConstVelTorqueBase[j] = c.tConstVelTorqueTangent[j] = 500.0;
    c.jTorqueTangent[j] = c.tTorqueTangent[j] = 100.0;
    c.ErrBase[j] = c.ErrTangent[j] = 1.0;
  }
}

TEST_F(ParameterTest, HomePositionIsWrittenInDegreesAndReloaded) {
  ZorvController& c = *controller;
  Vector6d home;
  home << 0.1, -0.2, 1.3, 0.0123456, -2.5, 3.0;
  ASSERT_TRUE(c.updateJointHome(home));
  const std::string text = ZorvTesting::readFile(robotFile("HomePosZorv7.xml"));
  EXPECT_NE(text.find("<homepos index=\"0\" value=\"5.730\"/>\n<homepos index=\"1\" value=\"-11.459\"/>"),
            std::string::npos);
  Vector6d got;
  c.getJointHome(got);
  for (int i = 0; i < 6; ++i) {
    // The file keeps three decimals of a degree, so the reloaded home is the rounded one:
    // 0.0123456 rad is about 0.70735 degrees, is saved as 0.707 and returns as about 0.0123395
    // rad.
    const double degrees = std::round(home[i] * 57.29577951308232 * 1000.0) / 1000.0;
    EXPECT_NEAR(got[i], degrees * 0.017453292519943295, 1e-12) << i;
  }
  // From the measured position.
  ASSERT_TRUE(c.updateJointHome());
  c.getJointHome(got);
  // Rounding to 0.001 degree costs at most 0.0005; the bound of 0.0006 leaves a little room. The
  // loop does not run in between, so the measured position is still the saved one.
  EXPECT_LT((got - measuredQ()).cwiseAbs().maxCoeff(), 0.0006 * 0.017453292519943295);
  EXPECT_EQ(settledEvents(), std::vector<RecordedEvent>(2, config(EVT_CONFIG_APPLIED, CFG_HOME_POSITION, 0)));
}

TEST_F(ParameterTest, ToolPropertiesRebuildTheModelAndAreRefusedWhileMoving) {
  ZorvController& c = *controller;
  ASSERT_EQ(c.updateToolProperty(2.0, 0.0, 0.01, 0.05), 1);
  double weight, com[3];
  EXPECT_EQ(c.getToolProperty(weight, com), 1);
  EXPECT_EQ(weight, 2.0);
  EXPECT_EQ(com[2], 0.05);
  // The tool has to reach both models, robotSim here and robot further down.
  EXPECT_EQ(c.robotSim.toolWeight, 2.0);
  EXPECT_EQ(ZorvTesting::readFile(robotFile("ToolPropertiesZorv7.xml")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<ToolProperties>\n\n"
            "<properties weight=\"2.000000\" xcom=\"0.000000\" ycom=\"0.010000\" zcom=\"0.050000\">\n"
            "</properties>\n\n</ToolProperties>");
  // The gravity the arm is held against now carries the tool: the simulated
  // plant has no tool, so the held arm rises slightly but stays near.
  loop->run(0.1);

  Vector6d target = startPose();
  target[5] += 0.05;
  startTimedJointMove(target, 0.2);
  loop->run(0.02);
  EXPECT_EQ(c.updateToolProperty(0.0, 0.0, 0.0, 0.0), 0);
  EXPECT_EQ(c.robot.toolWeight, 2.0);
  EXPECT_TRUE(runUntilIdle(2.0));
  // The arm is at rest again, so this refusal is due to the negative weight. A weight of zero is
  // valid and takes the tool off.
  EXPECT_EQ(c.updateToolProperty(-1.0, 0.0, 0.0, 0.0), 0);
  ASSERT_EQ(c.updateToolProperty(0.0, 0.0, 0.0, 0.0), 1);
  EXPECT_EQ(c.robot.toolWeight, 0.0);
  recorder->settle();
  // The change tried during the move is refused with 0, the negative weight with 3.
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED),
            (std::vector<RecordedEvent>{config(EVT_CONFIG_REFUSED, CFG_TOOL_PROPERTIES, 0),
                                        config(EVT_CONFIG_REFUSED, CFG_TOOL_PROPERTIES, 3)}));
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED).size(), 2u);
}

}  // namespace
}  // namespace ZorvTesting
