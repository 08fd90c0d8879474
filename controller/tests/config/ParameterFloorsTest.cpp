// The floors of the gain and threshold bounds of ParameterBounds.h: a row at
// its floor is taken by the setters and the file readers alike and one just
// below it is refused; on the floors of its gains the arm still ends its moves
// on target and holds a load its model lacks; the shipped values lie inside;
// the home position's edges are inside; a refusal line prints its value
// exactly.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "ControllerFixture.h"
#include "controller/ParameterBounds.h"
#include "controller/PoseBounds.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = 0.017453292519943295;
constexpr double kSoundThresholds[8] = {500, 100, 500, 100, 500, 500, 1, 1};

std::string specFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

std::string num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string gainFile(int i, const double* g) {
  return "<GainTuning><gain index=\"" + std::to_string(i) + "\" kp=\"" + num(g[0]) + "\" kv=\"" + num(g[1]) +
         "\" invL2sqr=\"" + num(g[2]) + "\"/></GainTuning>";
}

std::string thresholdFile(int i, const double* r) {
  static const char* const kColumns[8] = {"jTorqueBase",    "jTorqueTangent",      "tTorqueBase",
                                          "tTorqueTangent", "tConstVelTorqueBase", "tConstVelTorqueTangent",
                                          "ErrBase",        "ErrTangent"};
  std::string text = "<CollisionThreshold><threshold index=\"" + std::to_string(i) + "\"";
  for (int k = 0; k < 8; ++k) text += std::string(" ") + kColumns[k] + "=\"" + num(r[k]) + "\"";
  return text + "></threshold></CollisionThreshold>";
}

class FloorsTest : public ControllerTest {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
    ControllerTest::SetUp();
  }
  void TearDown() override {
    ZorvController& c = *controller;
    arm->coulombFriction.setZero();
    arm->viscousFriction.setZero();
    arm->setPayload(0.0, Eigen::Vector3d::Zero());
    double table[6][8];
    for (auto& row : table)
      for (int k = 0; k < 8; ++k) row[k] = kSoundThresholds[k];
    EXPECT_TRUE(c.updateCollisionThresholds(table));
    for (int j = 0; j < 6; ++j)
      EXPECT_TRUE(c.updateTaskGains(j, kShippedJointKp, kShippedJointKv, kShippedJointInvL2sqr));
    EXPECT_TRUE(c.resetGains());
    std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
    ControllerTest::TearDown();
  }
};

TEST_F(FloorsTest, RowsAtTheirFloorsAreTakenAndJustBelowRefusedBySettersAndFilesAlike) {
  ZorvController& c = *controller;
  const int joint = 2;
  struct Row {
    const char* value;  // as the refusal line names it
    const char* name;
    bool thresholds;
    double floor;
    std::function<void(double, double*)> fill;  // the gains or thresholds with the value in its place
  };
  auto gain = [](int k, double kp, double kv, double inv) {
    return [=](double v, double* g) {
      g[0] = kp, g[1] = kv, g[2] = inv;
      g[k] = v;
    };
  };
  auto threshold = [](int k) {
    return [=](double v, double* r) {
      for (int i = 0; i < 8; ++i) r[i] = kSoundThresholds[i];
      r[k] = v;
    };
  };
  const Row rows[] = {
      {"kp", "kp", false, 50.0, gain(0, 0, 1000, 1)},
      {"kv", "kv at kp 50", false, 10.0, gain(1, 50, 0, 1)},
      {"kv", "kv at kp 100", false, 14.142135623730951, gain(1, 100, 0, 1)},  // sqrt(200)
      {"kv", "kv at kp 5000", false, 100.0, gain(1, 5000, 0, 1)},
      {"invL2sqr", "invL2sqr", false, 0.5, gain(2, 100, 20, 0)},
      {"jTorqueBase", "jTorqueBase", true, 1.0, threshold(0)},
      {"jTorqueTangent", "jTorqueTangent", true, 0.0, threshold(1)},
      {"tTorqueBase", "tTorqueBase", true, 1.0, threshold(2)},
      {"tConstVelTorqueBase", "tConstVelTorqueBase", true, 1.0, threshold(4)},
      {"ErrBase", "ErrBase", true, 0.01, threshold(6)},
      {"ErrTangent", "ErrTangent", true, 0.0, threshold(7)},
  };
  struct Path {
    const char* name;
    bool thresholds;
    std::function<bool(const double*)> apply;
    std::function<void(double*)> read;
  };
  auto readJoint = [&](double* g) { ASSERT_TRUE(c.getJointGains(joint, g[0], g[1], g[2])); };
  auto readTask = [&](double* g) { ASSERT_TRUE(c.getTaskGains(joint, g[0], g[1], g[2])); };
  auto readThresholds = [&](double* r) {
    ASSERT_TRUE(c.getCollisionThreshold(joint, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]));
  };
  const Path paths[] = {
      {"updateJointGains", false, [&](const double* g) { return c.updateJointGains(joint, g[0], g[1], g[2]); },
       readJoint},
      {"updateTaskGains", false, [&](const double* g) { return c.updateTaskGains(joint, g[0], g[1], g[2]); }, readTask},
      {"joint gain file", false,
       [&](const double* g) {
         writeFile(specFile(ControllerParameterFiles::kJointGainFile), gainFile(joint, g));
         return c.setJointGains();
       },
       readJoint},
      {"task gain file", false,
       [&](const double* g) {
         writeFile(specFile(ControllerParameterFiles::kTaskGainFile), gainFile(joint, g));
         return c.setTaskGains();
       },
       readTask},
      {"updateCollisionThreshold", true,
       [&](const double* r) {
         return c.updateCollisionThreshold(joint, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
       },
       readThresholds},
      {"updateCollisionThresholds", true,
       [&](const double* r) {
         double table[6][8];
         for (int j = 0; j < 6; ++j)
           for (int k = 0; k < 8; ++k) table[j][k] = j == joint ? r[k] : kSoundThresholds[k];
         return c.updateCollisionThresholds(table);
       },
       readThresholds},
      {"user threshold file", true,
       [&](const double* r) {
         writeFile(specFile(ControllerParameterFiles::kUserCollisionFile), thresholdFile(joint, r));
         return c.setCollisionThreshold();
       },
       readThresholds},
  };
  for (const Row& row : rows) {
    for (const Path& path : paths) {
      if (path.thresholds != row.thresholds) continue;
      SCOPED_TRACE(std::string(row.name) + " through " + path.name);
      const int n = row.thresholds ? 8 : 3;
      // Just below: the next number down (below 0 the least normal one, as a
      // file's reader takes no subnormal number).
      const double under = row.floor == 0.0 ? -std::numeric_limits<double>::min() : std::nextafter(row.floor, -1.0);
      double at[8], below[8], got[8];
      row.fill(row.floor, at);
      row.fill(under, below);
      testing::internal::CaptureStdout();
      const bool taken = path.apply(at);
      const bool refused = !path.apply(below);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(taken) << out;
      EXPECT_TRUE(refused) << out;
      path.read(got);
      for (int k = 0; k < n; ++k) EXPECT_EQ(got[k], at[k]) << k;
      // The line names the value exactly, not rounded onto the floor.
      const std::string named = std::string(row.value) + " = ";
      const size_t where = out.find(named);
      ASSERT_NE(where, std::string::npos) << out;
      EXPECT_EQ(std::strtod(out.c_str() + where + named.size(), nullptr), under) << out;
      EXPECT_EQ(c.cmode, CMODE_HOLD);
    }
  }
}

TEST_F(FloorsTest, OnTheFloorsOfItsGainsTheArmEndsItsMovesAndHoldsALoadItsModelLacks) {
  // The arm with its drives' friction, and a 1 kg load 5 cm beyond the flange
  // that its model does not know. Before the floors, kp 1 and kv 1 were taken:
  // a 3 degree move then ended 1.7 degrees short and the load moved the arm
  // 38 degrees; kp 5000 with kv 20 let the load run joint 5 away at more than
  // 1000 degrees/s.
  ZorvController& c = *controller;
  arm->setStandardFriction();
  const struct { double kp, kv, invL2sqr; } rows[] = {{50, 10, 0.5}, {5000, 100, 0.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "kp " << row.kp << " kv " << row.kv << " invL2sqr " << row.invL2sqr);
    for (int j = 0; j < 6; ++j) ASSERT_TRUE(c.updateJointGains(j, row.kp, row.kv, row.invL2sqr));
    teleport(startPose());
    loop->run(0.1);
    const Vector6d target = startPose() + Vector6d::Constant(3.0 * kDeg);
    startTimedJointMove(target, 1.0);
    ASSERT_TRUE(runUntilIdle(5.0));
    EXPECT_LT((target - measuredQ()).cwiseAbs().maxCoeff(), 0.2 * kDeg);

    // The load on the arm when its joints are switched on (a tool its entry
    // leaves out): the hold takes it up.
    teleport(startPose());
    loop->run(0.1);
    arm->setPayload(1.0, Eigen::Vector3d(0, 0, 0.05));
    switchJointsOn();
    double excursion = 0.0, speed = 0.0;
    for (int k = 0; k < 12000; ++k) {  // 3 s
      loop->tick();
      excursion = std::max(excursion, (measuredQ() - startPose()).cwiseAbs().maxCoeff());
      speed = std::max(speed, arm->qdot.cwiseAbs().maxCoeff());
    }
    arm->setPayload(0.0, Eigen::Vector3d::Zero());
    EXPECT_LT(excursion, 6.0 * kDeg);
    EXPECT_LT(speed, 60.0 * kDeg);
    EXPECT_EQ(c.cmode, CMODE_HOLD);
  }
}

TEST_F(FloorsTest, TheShippedGainsAndThresholdsLieInsideTheBounds) {
  // What the controller starts with is what the parameter-file tool writes:
  // every file of it loads back with nothing refused.
  auto fresh = std::make_unique<ZorvController>();
  fresh->setPeriod(kPeriod);
  fresh->initController();
  const ControllerParameterFiles& files = fresh->parameterFiles;
  ASSERT_TRUE(files.writeJointGains(fresh->_jointGainSet()));
  ASSERT_TRUE(files.writeTaskGains(fresh->_taskJointGainSet()));
  ASSERT_TRUE(files.writeDefaultCollisionThresholds(fresh->_collisionThresholds()));
  GainSet joint, taskJoint, taskLaw;
  CollisionThresholds thresholds;
  for (const ParameterFileLoad& load : {files.loadJointGains(joint), files.loadTaskGains(taskJoint, taskLaw),
                                        files.loadDefaultCollisionThresholds(thresholds)}) {
    EXPECT_TRUE(load.loaded) << load.path;
    EXPECT_FALSE(load.refused) << load.reason;
    EXPECT_EQ(load.rows, 6) << load.path;
  }
}

TEST_F(FloorsTest, HomeAtTheEdgesOfTheSoftwareRangeIsRefused) {
  // A joint at the edge counts as over its range: a home there could not be
  // moved to. Setter and file alike refuse it; a hair inside is taken.
  ZorvController& c = *controller;
  for (const double sign : {1.0, -1.0}) {
    for (const double inside : {0.0, 1e-9}) {
      Vector6d home = Vector6d::Zero();
      for (int j = 0; j < 6; ++j) home[j] = sign * ((j < 5 ? 174.5 : 214.5) - inside) * kDeg;
      EXPECT_EQ(c.updateJointHome(home), inside > 0.0) << sign << " " << inside;
      writeFile(specFile("HomePosZorv7.xml"), "<HomePosition><homepos index=\"5\" value=\"" +
                                                  num(sign * (214.5 - inside)) + "\"/><homepos index=\"0\" value=\"" +
                                                  num(sign * (174.5 - inside)) + "\"/></HomePosition>");
      HomePosition read;
      const ParameterFileLoad load = c.parameterFiles.loadHomePosition(read);
      EXPECT_EQ(load.refused, inside == 0.0) << load.reason;
    }
  }
  ASSERT_TRUE(c.updateJointHome(startPose()));
}

TEST(BoundsText, ARefusalLinePrintsItsValueExactly) {
  const double tcp[6] = {std::nextafter(2.0, 3.0), 0, 0, 0, 0, 0};
  const double thresholds[8] = {500, 100, 500, 100, 500, 500, 0.0099999999999999985, 1};
  const struct {
    PoseBounds::Reason why;
    const char* text;
  } cases[] = {
      {ParameterBounds::checkJointGains(0, 5000.001, 1000, 1),
       "kp = 5000.001 1/s^2 lies outside its bound [50, 5000] 1/s^2"},
      {ParameterBounds::checkJointGains(0, 100, 14.1421356237309, 1),
       "kv = 14.1421356237309 1/s lies outside its bound [14.142135623730951, 1000] 1/s (at least sqrt(2 kp))"},
      {ParameterBounds::checkJointGains(5, 100, 20, 339.00000000000006),
       "invL2sqr = 339.00000000000006 N*m*s/rad lies outside its bound [0.5, 339] N*m*s/rad"},
      {ParameterBounds::checkCollisionThresholds(thresholds),
       "ErrBase = 0.009999999999999998 rad lies outside its bound [0.01, 12.566370614359172] rad"},
      {ParameterBounds::checkHomeJoint(5, 214.5 * kDeg),
       "home of joint 6 = 214.5 deg lies outside its bound (-214.5, 214.5) deg"},
      {PoseBounds::checkPose(tcp, PoseBounds::kToolTranslation, "tool bound"),
       "x = 2.0000000000000004 m lies outside the tool bound of +-2 m"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.why.text, c.text);
}

}  // namespace
}  // namespace ZorvTesting
