// The bounds of ParameterBounds.h at the controller's setters and at its file
// readers, on the closed loop of the simulated arm: a value outside its bound
// is refused with nothing written and nothing changed, a file holding one is
// refused whole with a line naming it, and the arm never notices either.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ControllerFixture.h"
#include "controller/ParameterBounds.h"
#include "foundation/model/RobotSpecBounds.h"
#include "foundation/model/RobotSpecFiles.h"
#include "foundation/model/Zorv7Parameters.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

constexpr double kDeg = 0.017453292519943295;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string specDir() { return TOLMPlatform::Settings::robotSpecDir(); }
std::string specFile(const char* name) { return specDir() + name; }

/// Every file of the robot-spec folder with its bytes.
std::map<std::string, std::string> specFiles() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(specDir()))
    files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

class BoundsTest : public ControllerTest {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(specDir());
    ControllerTest::SetUp();
  }
  void TearDown() override {
    std::filesystem::remove_all(specDir());
    ControllerTest::TearDown();
  }

  /// Every value a setter here could change, in one list.
  std::vector<double> state() {
    ZorvController& c = *controller;
    std::vector<double> v;
    auto add = [&v](const double* a, int n) { v.insert(v.end(), a, a + n); };
    add(c.jointGainKp, 6), add(c.jointGainKv, 6), add(c.jointGainInvL2sqr, 6);
    add(c.taskJointGainKp, 6), add(c.taskJointGainKv, 6), add(c.taskJointGainInvL2sqr, 6);
    add(c.impedanceMass, 6), add(c.impedanceDamping, 6), add(c.impedanceStiffness, 6), add(c.impedanceInvL2sqr, 6);
    add(c.jTorqueBase, 6), add(c.jTorqueTangent, 6), add(c.ErrBase, 6), add(c.ErrTangent, 6);
    add(c.robot.jointHome.data(), 6), add(c.robot.toolCom.data(), 3), add(c.robot.mountAngles, 2);
    add(c.mountAngleReserved, 2);
    v.push_back(c.robot.toolWeight);
    return v;
  }
  std::vector<RecordedEvent> refusals() {
    recorder->settle();
    return recorder->events(TOLMZorv::EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED);
  }
  static RecordedEvent refusal(int subject) {
    return {TOLMZorv::EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, subject, ZorvController::kConfigInvalidValue, 0, 0.0};
  }
};

TEST_F(BoundsTest, SettersRefuseValuesOutsideTheirBoundsAndWriteNothing) {
  ZorvController& c = *controller;
  // Sound values first, so that every file is there to stay unchanged.
  ASSERT_TRUE(c.updateJointGains(3, 110, 21, 1));
  ASSERT_TRUE(c.updateTaskGains(3, 120, 22, 1));
  ASSERT_TRUE(c.updateImpedanceGains(0, 1, 2, 3, 4));
  ASSERT_TRUE(c.updateCollisionThreshold(2, 400, 90, 400, 90, 400, 400, 0.5, 0.5));
  Vector6d home;
  home << 0, -20, -120, 0, 60, -30;
  ASSERT_TRUE(c.updateJointHome(home * kDeg));
  ASSERT_EQ(c.updateToolProperty(1.0, 0.0, 0.0, 0.05), 1);
  loop->run(0.01);
  recorder->settle();
  recorder->clear();

  double table[6][8];
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 8; ++k) table[j][k] = k < 6 ? 300.0 : 0.5;
  table[4][6] = 20.0;  // ErrBase beyond 4π
  auto homeWith = [&](int joint, double rad) {
    Vector6d q = home * kDeg;
    q[joint] = rad;
    return q;
  };
  struct Case {
    const char* name;
    int subject;
    std::function<bool()> call;
  } cases[] = {
      {"joint gains all 0", CFG_GAINS, [&] { return c.updateJointGains(3, 0, 0, 0); }},
      {"joint kp -5", CFG_GAINS, [&] { return c.updateJointGains(3, -5, 0, 0); }},
      {"joint gains 1e308", CFG_GAINS, [&] { return c.updateJointGains(3, 1e308, 1e308, 1e308); }},
      {"joint kp above 5000", CFG_GAINS, [&] { return c.updateJointGains(0, 5000.5, 20, 1); }},
      {"joint kv 0", CFG_GAINS, [&] { return c.updateJointGains(0, 100, 0, 1); }},
      {"joint kv above 1000", CFG_GAINS, [&] { return c.updateJointGains(0, 100, 1000.5, 1); }},
      {"joint 6 invL2sqr above its ceiling", CFG_GAINS,
       [&] { return c.updateJointGains(5, 100, 20, 2.0 * TOLMZorv::ParameterBounds::maxInvL2sqr(5)); }},
      {"joint invL2sqr -1", CFG_GAINS, [&] { return c.updateJointGains(1, 100, 20, -1); }},
      {"task kp 0", CFG_GAINS, [&] { return c.updateTaskGains(3, 0, 20, 1); }},
      {"task kv NaN", CFG_GAINS, [&] { return c.updateTaskGains(3, 100, kNaN, 1); }},
      {"impedance mass -1", CFG_GAINS, [&] { return c.updateImpedanceGains(0, -1, 0, 0, 0); }},
      {"impedance stiffness 1e6", CFG_GAINS, [&] { return c.updateImpedanceGains(0, 0, 0, 1e6, 0); }},
      {"threshold NaN", CFG_COLLISION,
       [&] { return c.updateCollisionThreshold(2, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN); }},
      {"threshold base 0", CFG_COLLISION, [&] { return c.updateCollisionThreshold(2, 0, 1, 1, 1, 1, 1, 1, 1); }},
      {"threshold tangent -1", CFG_COLLISION,
       [&] { return c.updateCollisionThreshold(2, 500, -1, 500, 100, 500, 500, 1, 1); }},
      {"threshold table", CFG_COLLISION, [&] { return c.updateCollisionThresholds(table); }},
      {"home 1e308", CFG_HOME_POSITION, [&] { return c.updateJointHome(homeWith(3, 1e308)); }},
      {"home beyond joint 6's range", CFG_HOME_POSITION, [&] { return c.updateJointHome(homeWith(5, 215 * kDeg)); }},
      {"tool com 1e308", CFG_TOOL_PROPERTIES, [&] { return c.updateToolProperty(1, 1e308, 0, 0) == 1; }},
      {"tool mass 1e308", CFG_TOOL_PROPERTIES, [&] { return c.updateToolProperty(1e308, 0, 0, 0) == 1; }},
      {"tool too heavy to hold", CFG_TOOL_PROPERTIES, [&] { return c.updateToolProperty(7, 0, 0, 0) == 1; }},
      {"tool com beyond the tool bound", CFG_TOOL_PROPERTIES,
       [&] { return c.updateToolProperty(0.01, 0, 0, 2.5) == 1; }},
      // Inside the ±2 m bound and what the drives hold, but an inertia about
      // joint 6 that would make the joint law run away when the arm does not
      // carry it.
      {"tool of 1 kg 1.5 m out", CFG_TOOL_PROPERTIES, [&] { return c.updateToolProperty(1, 1.5, 0, 0) == 1; }},
      {"tool of 5 kg 0.3 m off the flange's axis", CFG_TOOL_PROPERTIES,
       [&] { return c.updateToolProperty(5, 0, 0.3, 0) == 1; }},
      {"mount 1e308", CFG_MOUNT_ANGLE,
       [&] {
         return c.reserveRobotMountAngle(std::array<double, 2>{1e308, 0}.data());
       }},
      {"mount zRot 400", CFG_MOUNT_ANGLE,
       [&] {
         return c.reserveRobotMountAngle(std::array<double, 2>{0, 400}.data());
       }},
  };
  for (const Case& k : cases) {
    const auto files = specFiles();
    const std::vector<double> before = state();
    EXPECT_FALSE(k.call()) << k.name;
    EXPECT_EQ(specFiles(), files) << k.name;
    EXPECT_EQ(state(), before) << k.name;
    EXPECT_EQ(refusals(), std::vector<RecordedEvent>{refusal(k.subject)}) << k.name;
    EXPECT_EQ(c.cmode, CMODE_HOLD) << k.name;
    recorder->clear();
  }

  // The bounds themselves are taken: the gains with no tool (the ceiling of
  // invL2sqr is the stability criterion's at the floors of kp and kv), the
  // heaviest tool at the shipped gains.
  ASSERT_EQ(c.updateToolProperty(0, 0, 0, 0), 1);
  EXPECT_TRUE(c.updateJointGains(0, ParameterBounds::kMaxKp, ParameterBounds::kMaxKv, 1));
  const double kv = ParameterBounds::minKv(ParameterBounds::kMinKp);
  EXPECT_TRUE(c.updateJointGains(5, ParameterBounds::kMinKp, kv, ParameterBounds::maxInvL2sqr(5)));
  ASSERT_TRUE(c.resetGains());
  const double com[3] = {0, 0, 0.05};
  EXPECT_EQ(c.updateToolProperty(ParameterBounds::toolMassLimit(com), 0, 0, 0.05), 1);
  EXPECT_TRUE(c.reserveRobotMountAngle(std::array<double, 2>{0, 360}.data()));
  EXPECT_TRUE(refusals().empty());
  c.mountAngleReserved[0] = c.mountAngleReserved[1] = 0.0;
  ASSERT_TRUE(c.resetGains());
  ASSERT_EQ(c.updateToolProperty(0, 0, 0, 0), 1);
}

TEST_F(BoundsTest, AParameterFileOutOfBoundsIsRefusedWholeAndTheArmHolds) {
  ZorvController& c = *controller;
  const std::string sound = "<gain index=\"1\" kp=\"120\" kv=\"22\" invL2sqr=\"1\"/>";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::function<bool()> load;
    const char* value;  // as the refusal line names it
  } cases[] = {
      {"joint 4 gains NaN", "GainTuningZorv7.xml",
       "<GainTuning>" + sound + "<gain index=\"3\" kp=\"NaN\" kv=\"NaN\" invL2sqr=\"NaN\"/></GainTuning>",
       [&] { return c.setJointGains(); }, "kp=\"NaN\""},
      {"joint 4 gains 0", "GainTuningZorv7.xml",
       "<GainTuning>" + sound + "<gain index=\"3\" kp=\"0\" kv=\"0\" invL2sqr=\"0\"/></GainTuning>",
       [&] { return c.setJointGains(); }, "kp = 0"},
      {"task gains -5", "TaskGainTuningZorv7.xml",
       "<GainTuning>" + sound + "<gain index=\"3\" kp=\"-5\" kv=\"20\" invL2sqr=\"1\"/></GainTuning>",
       [&] { return c.setTaskGains(); }, "kp = -5"},
      {"impedance 1e308", "TaskGainTuningZorv7-Impedance.xml",
       "<GainTuning><impedance index=\"x\" mass=\"1e308\" damping=\"0\" stiffness=\"0\" invL2sqr=\"0\"/></GainTuning>",
       [&] { return c.setTaskImpedanceGains(); }, "mass = 1e+308"},
      {"thresholds NaN", "CollisionDetectionUserZorv7.xml",
       "<CollisionThreshold><threshold index=\"3\" jTorqueBase=\"NaN\" jTorqueTangent=\"NaN\" tTorqueBase=\"NaN\" "
       "tTorqueTangent=\"NaN\" tConstVelTorqueBase=\"NaN\" tConstVelTorqueTangent=\"NaN\" ErrBase=\"NaN\" "
       "ErrTangent=\"NaN\"></threshold></CollisionThreshold>",
       [&] { return c.setCollisionThreshold(); }, "jTorqueBase=\"NaN\""},
  };
  for (const Case& k : cases) {
    std::filesystem::remove_all(specDir());
    writeFile(specFile(k.file), k.text);
    const std::vector<double> before = state();
    const Vector6d q0 = measuredQ();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(k.load()) << k.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state(), before) << k.name;
    EXPECT_EQ(readFile(specFile(k.file)), k.text) << k.name;
    // One line names the file and the value.
    EXPECT_NE(out.find(std::string("refused ") + specFile(k.file)), std::string::npos) << k.name << ": " << out;
    EXPECT_NE(out.find(k.value), std::string::npos) << k.name << ": " << out;
    EXPECT_NE(out.find("the values in force are kept"), std::string::npos) << k.name << ": " << out;
    const int subject = std::string(k.file).find("Collision") == 0 ? CFG_COLLISION : CFG_GAINS;
    EXPECT_EQ(refusals(), std::vector<RecordedEvent>{refusal(subject)}) << k.name;
    recorder->clear();
    // A nudge: zero or NaN gains on joint 4 let it run on; the gains in force
    // bring it back.
    arm->qdot[3] = 0.01;
    loop->run(0.5);
    EXPECT_LT((measuredQ() - q0).cwiseAbs().maxCoeff(), 0.05 * kDeg) << k.name;
    EXPECT_EQ(c.cmode, CMODE_HOLD) << k.name;
  }
}

TEST_F(BoundsTest, StartUpKeepsTheShippedHomeToolAndMountWhenTheirFilesAreRefused) {
  std::filesystem::create_directories(specDir());
  writeFile(specFile("HomePosZorv7.xml"),
            "<HomePosition><homepos index=\"0\" value=\"10\"/><homepos index=\"3\" value=\"1e308\"/></HomePosition>");
  writeFile(specFile("ToolPropertiesZorv7.xml"),
            "<ToolProperties><properties weight=\"1e308\" xcom=\"0\" ycom=\"0\" zcom=\"0\"/></ToolProperties>");
  writeFile(specFile("MountAnglesZorv7.xml"), "<MountAngles><angles yRot=\"1e308\" zRot=\"0\"/></MountAngles>");
  testing::internal::CaptureStdout();
  auto fresh = std::make_unique<ZorvController>();
  fresh->setPeriod(kPeriod);
  fresh->initController();
  const std::string out = testing::internal::GetCapturedStdout();
  const Zorv7Parameters& shipped = Zorv7Parameters::controlBox();
  for (const Zorv7* model : {&fresh->robot, &fresh->robotSim}) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(model->jointHome[j], shipped.defaultHomeDeg[j] * kDeg, 1e-12) << j;
    EXPECT_EQ(model->toolWeight, 0.0);
    EXPECT_EQ(model->toolCom, Eigen::Vector3d::Zero());
    EXPECT_EQ(model->mountAngles[0], 0.0);
    EXPECT_EQ(model->mountAngles[1], 0.0);
  }
  EXPECT_EQ(fresh->gravity, LieGroup::Vector3D(0.0, 0.0, -9.81));
  for (const char* line : {"refused ", "HomePosZorv7.xml", "home of joint 4 = 1e+308", "ToolPropertiesZorv7.xml",
                           "weight = 1e+308", "MountAnglesZorv7.xml", "yRot = 1e+308"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_FALSE(fresh->robotSpecFilesChecked);

  // Sound files are taken as they are.
  writeFile(specFile("HomePosZorv7.xml"), "<HomePosition><homepos index=\"3\" value=\"12.5\"/></HomePosition>");
  writeFile(specFile("ToolPropertiesZorv7.xml"),
            "<ToolProperties><properties weight=\"1.5\" xcom=\"0\" ycom=\"0\" zcom=\"0.1\"/></ToolProperties>");
  writeFile(specFile("MountAnglesZorv7.xml"), "<MountAngles><angles yRot=\"90\" zRot=\"-30\"/></MountAngles>");
  fresh = std::make_unique<ZorvController>();
  EXPECT_TRUE(fresh->robotSpecFilesChecked);
  EXPECT_NEAR(fresh->robot.jointHome[3], 12.5 * kDeg, 1e-12);
  EXPECT_EQ(fresh->robotSim.toolWeight, 1.5);
  EXPECT_EQ(fresh->robot.mountAngles[0], 90.0);
}

// The controller's friction model is the arm's own file, read once when the
// controller is built; the shipped values (the arm as built, which the
// simulated arm has and the law's own model had in code) stand when the file
// is missing, damaged or refused, each said in a line. Only Coulomb and
// viscous friction come from the file; the band of the Coulomb term is the
// law's.
TEST_F(BoundsTest, TheFrictionModelIsTheArmsFileOrTheShippedValues) {
  const JointFrictionTable shipped;
  const JointFriction law;
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(shipped.coulomb[j], ZorvSimulation::ArmSimulator::kCoulombFriction[j]) << j;
    EXPECT_EQ(shipped.viscous[j], ZorvSimulation::ArmSimulator::kViscousFriction[j]) << j;
    EXPECT_EQ(shipped.coulomb[j], law.coulomb[j]) << j;
    EXPECT_EQ(shipped.viscous[j], law.viscous[j]) << j;
  }
  const std::string path = specFile(RobotSpecFiles::kJointFrictionFile);
  auto doc = [](const char* rows) { return std::string("<JointFriction>") + rows + "</JointFriction>"; };
  const struct {
    const char* what;
    std::string text;  // "": no file
    double coulomb6, viscous2;
    bool checked;
    const char* said;
  } rows[] = {
      {"no file", "", 0.1, 0.2, true, "there is no \""},
      {"measured",
       doc("<friction index=\"5\" coulomb=\"0.25\" viscous=\"0.05\"/><friction index=\"1\" coulomb=\"0.4\" "
           "viscous=\"0.35\"/>"),
       0.25, 0.35, true, nullptr},
      {"coulomb of joint 6, 100 times", doc("<friction index=\"5\" coulomb=\"10\" viscous=\"0.1\"/>"), 0.1, 0.2, false,
       ": friction index=\"5\": coulomb = 10 N·m lies outside its bound [0, 0.3] N·m; the friction model keeps the "
       "shipped values"},
      {"damaged", "<JointFriction><friction index=\"1\"", 0.1, 0.2, false, "\" cannot be read ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::create_directories(specDir());
    std::filesystem::remove(path);
    if (!row.text.empty()) writeFile(path, row.text);
    testing::internal::CaptureStdout();
    auto fresh = std::make_unique<ZorvController>();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh->jointFriction.coulomb[5], row.coulomb6);
    EXPECT_EQ(fresh->jointFriction.viscous[1], row.viscous2);
    EXPECT_EQ(fresh->jointFriction.coulomb[0], shipped.coulomb[0]);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(fresh->jointFriction.band[j], law.band[j]) << j;
    EXPECT_EQ(fresh->robotSpecFilesChecked, row.checked);
    if (row.said != nullptr) {
      EXPECT_NE(out.find(row.said), std::string::npos) << out;
      EXPECT_NE(out.find(path), std::string::npos) << out;
    }
  }
}

// The model's drives' inertia is the arm's own file too, read when the
// controller is built, held to its bounds and, with the friction and the
// tool in force, to the joint law's stability criterion at the start-up
// gains; the drives as built stand when it is missing, damaged or refused,
// each said in a line. With the links alone (a file of zeros) the law keeps
// no tool that swings the wrist; a friction file at its ceilings is stable
// on the drives as built (on the links alone joint 6 rang on at 23°/s).
TEST_F(BoundsTest, TheDrivesInertiaIsTheArmsFileOrTheDrivesAsBuilt) {
  const std::string path = specFile(RobotSpecFiles::kDriveInertiaFile);
  const std::string tool = specFile(RobotSpecFiles::kToolPropertiesFile);
  const std::string friction = specFile(RobotSpecFiles::kJointFrictionFile);
  auto drives = [](const char* rows) { return std::string("<DriveInertia>") + rows + "</DriveInertia>"; };
  const std::string zeros = drives(
      "<drive index=\"0\" inertia=\"0\"/><drive index=\"1\" inertia=\"0\"/><drive index=\"2\" inertia=\"0\"/>"
      "<drive index=\"3\" inertia=\"0\"/><drive index=\"4\" inertia=\"0\"/><drive index=\"5\" inertia=\"0\"/>");
  const std::string gripper =
      "<ToolProperties><properties weight=\"2\" xcom=\"0.1\" ycom=\"0\" zcom=\"0\"/></ToolProperties>";
  const std::string ceilings = "<JointFriction><friction index=\"5\" coulomb=\"0.3\" viscous=\"0.3\"/></JointFriction>";
  const struct {
    const char* what;
    std::string text, toolText, frictionText;  // "": no file
    double joint2, joint6;                     // the model's, kg·m²
    bool checked;
    const char* said;
  } rows[] = {
      {"no file", "", "", "", 0.82, 0.235, true, "there is no \""},
      {"measured", drives("<drive index=\"5\" inertia=\"0.3\"/><drive index=\"1\" inertia=\"0.7\"/>"), "", "", 0.7, 0.3,
       true, nullptr},
      {"the links alone", zeros, "", "", 0.0, 0.0, true, nullptr},
      {"joint 6's a hundred times", drives("<drive index=\"5\" inertia=\"23.5\"/>"), "", "", 0.82, 0.235, false,
       ": drive index=\"5\": inertia = 23.5 kg*m^2 lies outside its bound [0, 0.705] kg*m^2; the drives' inertia "
       "keeps the shipped values"},
      {"the links alone with a gripper entered", zeros, gripper, "", 0.82, 0.235, false,
       "drive inertia 0 kg*m^2 leaves its law without its stability margin"},
      {"the friction's ceilings on joint 6, the drives as built", "", "", ceilings, 0.82, 0.235, true, nullptr},
      {"the friction's ceilings on the links alone", zeros, "", ceilings, 0.82, 0.235, false,
       "drive inertia 0 kg*m^2 leaves its law"},
      {"damaged", "<DriveInertia><drive index=\"1\"", "", "", 0.82, 0.235, false, "\" cannot be read ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::create_directories(specDir());
    for (const std::string* f : {&path, &tool, &friction}) std::filesystem::remove(*f);
    if (!row.text.empty()) writeFile(path, row.text);
    if (!row.toolText.empty()) writeFile(tool, row.toolText);
    if (!row.frictionText.empty()) writeFile(friction, row.frictionText);
    testing::internal::CaptureStdout();
    auto fresh = std::make_unique<ZorvController>();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fresh->robot.armature[1], row.joint2);
    EXPECT_EQ(fresh->robot.armature[5], row.joint6);
    EXPECT_EQ(fresh->robotSim.armature, fresh->robot.armature);
    EXPECT_EQ(fresh->robotSpecFilesChecked, row.checked);
    if (row.said != nullptr) {
      EXPECT_NE(out.find(row.said), std::string::npos) << out;
    }
  }
  for (const std::string* f : {&path, &tool, &friction}) std::filesystem::remove(*f);
}

TEST_F(BoundsTest, ResetGainsPutsTheShippedJointGainsBackAndLeavesTheFile) {
  ZorvController& c = *controller;
  ASSERT_TRUE(c.updateJointGains(2, 250, 30, 0.5));
  const std::string file = readFile(specFile("GainTuningZorv7.xml"));
  ASSERT_TRUE(c.resetGains());
  for (int j = 0; j < 6; ++j) {
    double kp, kv, inv;
    ASSERT_TRUE(c.getJointGains(j, kp, kv, inv));
    EXPECT_EQ(kp, kShippedJointKp);
    EXPECT_EQ(kv, kShippedJointKv);
    EXPECT_EQ(inv, kShippedJointInvL2sqr);
  }
  EXPECT_EQ(readFile(specFile("GainTuningZorv7.xml")), file);
  // What a controller starts with is the shipped set too.
  auto fresh = std::make_unique<ZorvController>();
  fresh->setPeriod(kPeriod);
  fresh->initController();
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(fresh->jointGainKp[j], kShippedJointKp);
    EXPECT_EQ(fresh->jointGainKv[j], kShippedJointKv);
    EXPECT_EQ(fresh->jointGainInvL2sqr[j], kShippedJointInvL2sqr);
  }
}

TEST_F(BoundsTest, TheCompensatedTcpStaysWithinTheToolBound) {
  ZorvController& c = *controller;
  const double far[6] = {0, 0, 1.5, 0, 0, 0};
  ASSERT_TRUE(c.reserveSetDefaultTCP(far, true));
  // Each part within ±2 m, their sum 3 m: refused, the reservation as it was.
  EXPECT_FALSE(c.reserveApplyTCPCompensation(far));
  EXPECT_FALSE(c.tcpSettingReserved.compensated);
  EXPECT_EQ(c.tcpSettingReserved.compensation[2], 0.0);
  const double back[6] = {0, 0, -1.0, 0, 0, 0};
  ASSERT_TRUE(c.reserveApplyTCPCompensation(back));
  // A new default under a compensation kept is held to the same bound.
  const double other[6] = {0, 0, -1.5, 0, 0, 0};
  EXPECT_FALSE(c.reserveSetDefaultTCP(other, false));
  EXPECT_EQ(c.tcpSettingReserved.defaultTcp[2], 1.5);
  EXPECT_TRUE(c.reserveSetDefaultTCP(other, true));
  ASSERT_TRUE(c.reserveResetTCP());
  c.applyConfiguration(false);
  loop->run(0.002);
  EXPECT_TRUE(c.isConfigurationApplied());
  EXPECT_EQ(c.robot.tcpTransform(2, 3), 0.061);
}

// The gains and the tool meet in the joint law's stability criterion,
// whichever comes last: the heaviest tool the bounds take 0.1 m off the
// flange's axis, then joint 4's kv 700 (within its own bound) is refused
// naming the tool in force; the other way round, kv 700 first, the tool is
// refused naming the gains. The task modes' set likewise, and a gain
// file that fails with the tool is refused whole, the gains in force kept.
// Nothing is written by a refusal; each line names the setting in force.
TEST_F(BoundsTest, TheGainsAndTheToolAreCheckedTogetherInEitherOrder) {
  ZorvController& c = *controller;
  std::filesystem::create_directories(specDir());
  // The heaviest tool 10 cm off the flange's axis (its torque on the wrist
  // bounds it) turns joint 4 with nearly four times its drives' inertia:
  // a kv the joint's law keeps stable without it overshoots with it.
  const double com[3] = {0.1, 0.0, 0.0};
  const double tool = std::floor(ParameterBounds::toolMassLimit(com) * 1e6) / 1e6;
  ASSERT_GT(tool, 4.0);
  ASSERT_LT(tool, 5.0);
  EXPECT_EQ(c.updateToolProperty(5.0, com[0], com[1], com[2]), 0) << "over the bound";
  struct Step {
    const char* name;
    std::function<bool()> call;
    bool taken;
    const char* line;  // a part of the refusal line
  };
  const Step steps[] = {
      {"the tool", [&] { return c.updateToolProperty(tool, com[0], com[1], com[2]) == 1; }, true, nullptr},
      {"joint 4 kv 700", [&] { return c.updateJointGains(3, 100, 700, 1); }, false,
       "joint 4's joint gains kp 100, kv 700, invL2sqr 1 leave its law without its stability margin with the tool "
       "in force"},
      {"joint 4 kv 1000", [&] { return c.updateJointGains(3, 100, 1000, 1); }, false, "with the tool in force (4.7"},
      {"task joint 4 kv 700", [&] { return c.updateTaskGains(3, 100, 700, 1); }, false,
       "joint 4's task gains kp 100, kv 700, invL2sqr 1"},
      {"the tool off", [&] { return c.updateToolProperty(0, 0, 0, 0) == 1; }, true, nullptr},
      {"joint 4 kv 700 with no tool", [&] { return c.updateJointGains(3, 100, 700, 1); }, true, nullptr},
      {"the tool", [&] { return c.updateToolProperty(tool, com[0], com[1], com[2]) == 1; }, false,
       "leaves joint 4's law without its stability margin at the joint gains in force (kp 100, kv 700, invL2sqr 1)"},
      {"task joint 4 kv 700 with no tool", [&] { return c.updateTaskGains(3, 100, 700, 1); }, true, nullptr},
      {"joint gains back", [&] { return c.resetGains(); }, true, nullptr},
      {"the tool", [&] { return c.updateToolProperty(tool, com[0], com[1], com[2]) == 1; }, false,
       "at the task gains in force (kp 100, kv 700, invL2sqr 1)"},
      {"task gains back", [&] { return c.updateTaskGains(3, 100, 20, 1); }, true, nullptr},
      {"the tool at last", [&] { return c.updateToolProperty(tool, com[0], com[1], com[2]) == 1; }, true, nullptr},
  };
  for (const Step& step : steps) {
    recorder->settle();
    recorder->clear();
    const auto files = specFiles();
    const std::vector<double> before = state();
    testing::internal::CaptureStdout();
    const bool taken = step.call();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(taken, step.taken) << step.name << "\n" << out;
    if (step.taken) continue;
    EXPECT_EQ(specFiles(), files) << step.name;
    EXPECT_EQ(state(), before) << step.name;
    EXPECT_NE(out.find(step.line), std::string::npos) << step.name << ": " << out;
    EXPECT_EQ(refusals().size(), 1u) << step.name;
  }

  // A gain file that fails with the tool in force: refused whole, with a line
  // naming the file and the combination.
  writeFile(specFile("GainTuningZorv7.xml"),
            "<GainTuning><gain index=\"1\" kp=\"120\" kv=\"22\" invL2sqr=\"1\"/>"
            "<gain index=\"3\" kp=\"100\" kv=\"700\" invL2sqr=\"1\"/></GainTuning>");
  writeFile(specFile("TaskGainTuningZorv7.xml"),
            "<GainTuning><gain index=\"3\" kp=\"100\" kv=\"700\" invL2sqr=\"1\"/></GainTuning>");
  for (const bool task : {false, true}) {
    recorder->settle();
    recorder->clear();
    const std::vector<double> before = state();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(task ? c.setTaskGains() : c.setJointGains());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state(), before) << task;
    const std::string file = specFile(task ? "TaskGainTuningZorv7.xml" : "GainTuningZorv7.xml");
    EXPECT_NE(out.find("refused " + file + ": joint 4's " + (task ? "task" : "joint") + " gains kp 100, kv 700"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("the values in force are kept"), std::string::npos) << out;
    EXPECT_EQ(refusals(), std::vector<RecordedEvent>{refusal(CFG_GAINS)}) << task;
  }
  ASSERT_EQ(c.updateToolProperty(0, 0, 0, 0), 1);
  EXPECT_TRUE(c.setJointGains());
  EXPECT_EQ(c.jointGainKv[3], 700.0);
  ASSERT_TRUE(c.resetGains());
  ASSERT_TRUE(c.updateTaskGains(3, 100, 20, 1));
}

TEST(ToolBound, TheJointsHoldTheHeaviestToolEverywhere) {
  // The bound is a closed form; the model's gravity torque of that tool alone
  // (the arm without it taken out) over random poses and any gravity
  // direction stays within every joint's torque limit, and comes near it.
  const unsigned seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  const double com[3] = {0.0, 0.02, 0.08};
  const double mass = ParameterBounds::toolMassLimit(com);
  EXPECT_GT(mass, 4.0);
  EXPECT_LT(mass, 6.0);
  Zorv7 bare, loaded;
  loaded.installToolSetting(loaded.toolSetting(mass, Eigen::Vector3d(com[0], com[1], com[2])));
  double worst[6] = {0, 0, 0, 0, 0, 0};
  for (int n = 0; n < 20000; ++n) {
    for (int j = 0; j < 6; ++j) bare.q[j] = loaded.q[j] = angle(rng);
    bare.update(true);
    loaded.update(true);
    double a[6][3];
    for (int d = 0; d < 3; ++d) {
      LieGroup::Vector3D g(0, 0, 0);
      g[d] = ParameterBounds::kGravity;
      bare.idyn_gravity(g);
      loaded.idyn_gravity(g);
      for (int j = 0; j < 6; ++j) a[j][d] = loaded.tau[j] - bare.tau[j];
    }
    for (int j = 0; j < 6; ++j)
      worst[j] = std::max(worst[j], std::sqrt(a[j][0] * a[j][0] + a[j][1] * a[j][1] + a[j][2] * a[j][2]));
  }
  double closest = 0.0;
  for (int j = 0; j < 6; ++j) {
    EXPECT_LE(worst[j], ZORV_JOINT_TORQUE_LIMIT[j] + 1e-9) << j;
    closest = std::max(closest, worst[j] / ZORV_JOINT_TORQUE_LIMIT[j]);
  }
  EXPECT_GT(closest, 0.8) << "the bound is far more cautious than the arm";
}

/// The stability criterion's context as the controller runs it.
ParameterBounds::LawContext lawContext(const ZorvController& c) {
  ParameterBounds::LawContext context;
  context.friction = &c.jointFriction;
  context.observerGain = c.momentumObserver.gain.data();
  context.period = c.period;
  context.driveInertia = c.robot.armature.data();
  return context;
}

/// The heaviest tool (kg, six decimals down) at `com` that the joint gains
/// in force and the task modes' take, with the bounds' own limit.
double heaviestTool(const ZorvController& c, const double com[3]) {
  double most = ParameterBounds::toolMassLimit(com);
  for (int j = 0; j < 6; ++j) {
    const double lever = RobotSpecBounds::toolLever(j, com);
    if (lever <= 0.0) continue;
    for (const auto set : {ParameterBounds::LawSet::kJoint, ParameterBounds::LawSet::kTaskJoint}) {
      const bool joint = set == ParameterBounds::LawSet::kJoint;
      const RobotSpecBounds::JointLaw law = ParameterBounds::jointLaw(
          set, j, joint ? c.jointGainKp[j] : c.taskJointGainKp[j], joint ? c.jointGainKv[j] : c.taskJointGainKv[j],
          joint ? c.jointGainInvL2sqr[j] : c.taskJointGainInvL2sqr[j], lawContext(c));
      most = std::min(most, RobotSpecBounds::maxToolInertia(j, law) / (lever * lever));
    }
  }
  return std::floor(most * (1.0 - 1e-6) * 1e6) / 1e6;
}

/// The largest value (six decimals down) of joint 6's kv (`which` 1) or
/// invL2sqr (2) in [low, high] the criterion takes with the tool in force;
/// `high` when it takes all of them.
double largestWristGain(const ZorvController& c, int which, double low, double high) {
  const double com[3] = {c.robot.toolCom[0], c.robot.toolCom[1], c.robot.toolCom[2]};
  const double inertia = RobotSpecBounds::toolInertia(5, c.robot.toolWeight, com);
  auto stable = [&](double v) {
    const double g[3] = {c.jointGainKp[5], which == 1 ? v : c.jointGainKv[5], which == 2 ? v : c.jointGainInvL2sqr[5]};
    return RobotSpecBounds::jointLawStable(
        5, ParameterBounds::jointLaw(ParameterBounds::LawSet::kJoint, 5, g[0], g[1], g[2], lawContext(c)), inertia);
  };
  EXPECT_TRUE(stable(low));
  if (stable(high)) return high;
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (low + high);
    (stable(mid) ? low : high) = mid;
  }
  // A millionth inside: at the edge itself a root lies within 1e-10 of the
  // unit circle, where the eigenvalues' rounding decides.
  return std::floor(low * (1.0 - 1e-6) * 1e6) / 1e6;
}

// Any tool and gains the setters take together leave the joint law stable,
// even when the arm does not carry the tool (an entry made too early, or one
// left behind), and against a push on the wrist. The gains are a column of
// the table, each row with either side at its edge: the heaviest tool the
// criterion takes at the joint gains given (the shipped set, kv 60 on every
// joint as in the report, the floors), or joint 6's kv or invL2sqr as high
// as the criterion takes with a tool entered first (at half the heaviest
// the shipped gains take); each edge is taken by its setter and 1 % beyond
// it refused. Seeded poses and centres of mass (one in four beyond 0.3 m).
// The arm is the rigid bodies without friction, and the torque command
// reaches it a cycle late, as the bus delivers it. After the entry the arm
// is pushed on the wrist (0.5, 0.5 and 0.1 N·m on joints 4 to 6 for 10 ms):
// it gives a little and holds; nothing rings on. (The tool's inertia bound
// at the shipped gains was once 0.019 kg·m² on joint 6; with the tool there
// kv 60 on joint 6 ran away, and a tool of 0.1 kg 2 m out ran away within a
// tenth of a second. Not carried, the tool's weight pushes the frictionless
// arm a few degrees until the law's integral takes it up.)
TEST(ToolBound, AcceptedGainsAndToolTogetherLeaveTheJointLawStable) {
  std::filesystem::remove_all(specDir());
  const unsigned seed = 20260412;
  const int cases = 3;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // No joint ever turns less inertia than the criterion assumes.
  {
    Zorv7 arm;
    std::mt19937 poses(seed + 1);
    std::uniform_real_distribution<double> any(-M_PI, M_PI);
    for (int n = 0; n < 5000; ++n) {
      for (int j = 0; j < 6; ++j) arm.q[j] = any(poses);
      arm.update(true);
      arm.updateJacobian(false);
      for (int j = 0; j < 6; ++j) {
        arm.idyn_momentum(Eigen::Matrix<double, 6, 1>::Unit(j));
        ASSERT_GE(arm.tau[j], RobotSpecBounds::kSmallestJointInertia[j]) << "joint " << j + 1 << " pose " << n;
      }
    }
  }
  struct Row {
    const char* name;
    double kp, kv, invL2sqr;  // every joint's gains, entered first; then the heaviest tool
    int wristGain;            // or 1: joint 6's kv, 2: its invL2sqr at its edge after the tool
  };
  const Row rows[] = {
      {"shipped gains, heaviest tool", 100, 20, 1, 0},
      {"kv 60, heaviest tool", 100, 60, 1, 0},
      {"floors, heaviest tool", 50, 10, 0.5, 0},
      {"tool, then joint 6's kv at its edge", 100, 20, 1, 1},
      {"tool, then joint 6's invL2sqr at its edge", 100, 20, 1, 2},
  };
  std::uniform_real_distribution<double> angle(-2.8, 2.8), unit(-1.0, 1.0), share(0.0, 1.0);
  for (int n = 0; n < cases; ++n) {
    Vector6d q0;
    for (int j = 0; j < 6; ++j) q0[j] = angle(rng);
    Eigen::Vector3d dir(unit(rng), unit(rng), unit(rng));
    dir.normalize();
    const double reach = share(rng) < 0.75 ? 0.05 + 0.25 * share(rng) : 0.3 + 1.7 * share(rng);
    double com[3];
    for (int k = 0; k < 3; ++k) com[k] = std::round(std::clamp(reach * dir[k], -2.0, 2.0) * 1e6) / 1e6;
    for (const Row& row : rows) {
      char what[200];
      std::snprintf(what, sizeof what, "case %d, %s: q %.3f %.3f %.3f %.3f %.3f %.3f, com (%.6f, %.6f, %.6f) m", n,
                    row.name, q0[0], q0[1], q0[2], q0[3], q0[4], q0[5], com[0], com[1], com[2]);
      SCOPED_TRACE(what);
      std::filesystem::remove_all(specDir());  // no tool of the last row
      ZorvSimulation::HoldingArm h(q0);
      ZorvController& c = *h.controller;
      h.arm.coulombFriction.setZero();
      h.arm.viscousFriction.setZero();
      Vector6d late = Eigen::Map<const Vector6d>(&c.robot.tau[0]);
      double speed = 0.0;
      Vector6d low = Vector6d::Constant(1e300), high = Vector6d::Constant(-1e300);
      auto run = [&](double seconds, bool watch) {
        const long n = static_cast<long>(seconds / c.period + 0.5);
        for (long k = 0; k < n; ++k) {
          h.loop.sense();
          c.reflectJointState();
          ++h.loop.ticks;
          c.update(static_cast<double>(h.loop.ticks) * c.period);
          h.arm.step(late, c.period);
          late = Eigen::Map<const Vector6d>(&c.robot.tau[0]);
          if (!watch) continue;
          speed = std::max(speed, h.arm.qdot.cwiseAbs().maxCoeff());
          if (k > n - static_cast<long>(0.1 / c.period)) low = low.cwiseMin(late), high = high.cwiseMax(late);
        }
      };
      run(0.3, false);
      double entered = 0.0, edge = 0.0;
      if (row.wristGain == 0) {
        for (int j = 0; j < 6; ++j) ASSERT_TRUE(c.updateJointGains(j, row.kp, row.kv, row.invL2sqr)) << j;
        entered = heaviestTool(c, com);
        ASSERT_GT(entered, 0.0);
        EXPECT_EQ(c.updateToolProperty(entered * 1.01 + 1e-6, com[0], com[1], com[2]), 0);
        ASSERT_EQ(c.updateToolProperty(entered, com[0], com[1], com[2]), 1);
      } else {
        entered = std::floor(0.5 * heaviestTool(c, com) * 1e6) / 1e6;
        ASSERT_EQ(c.updateToolProperty(entered, com[0], com[1], com[2]), 1);
        const double g = c.jointGainKp[5];
        // The criterion's edge, or the value's own bound when that comes first.
        edge = row.wristGain == 1 ? largestWristGain(c, 1, 20, ParameterBounds::kMaxKv)
                                  : largestWristGain(c, 2, 0.5, ParameterBounds::maxInvL2sqr(5));
        const double kv = row.wristGain == 1 ? edge : 20, inv = row.wristGain == 2 ? edge : 1;
        EXPECT_FALSE(
            c.updateJointGains(5, g, row.wristGain == 1 ? kv * 1.01 : kv, row.wristGain == 2 ? inv * 1.01 : inv));
        ASSERT_TRUE(c.updateJointGains(5, g, kv, inv));
      }
      run(1.2, true);
      for (const int j : {3, 4, 5}) h.arm.externalTorque[j] = j == 5 ? 0.1 : 0.5;
      run(0.01, true);
      h.arm.externalTorque.setZero();
      run(0.6, true);
      double swing = 0.0;
      for (int j = 0; j < 6; ++j) swing = std::max(swing, (high[j] - low[j]) / ZORV_JOINT_TORQUE_LIMIT[j]);
      std::printf(
          "%s, case %d: tool %.6f kg, joint 6 %g %g %g; largest joint speed %.2f deg/s, last swing %.4f of a "
          "torque limit\n",
          row.name, n, entered, c.jointGainKp[5], c.jointGainKv[5], c.jointGainInvL2sqr[5], speed / kDeg, swing);
      EXPECT_TRUE(late.allFinite());
      EXPECT_LT(speed, 60.0 * kDeg);  // a loop that runs away reaches thousands
      EXPECT_LT(h.arm.qdot.cwiseAbs().maxCoeff(), 0.5 * kDeg) << "still moving";
      EXPECT_LT(swing, 0.05) << "the torque command still swings at the end";
    }
  }
  std::filesystem::remove_all(specDir());
}

}  // namespace
}  // namespace ZorvTesting
