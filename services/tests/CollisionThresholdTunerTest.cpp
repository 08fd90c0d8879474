// The collision-threshold tuner: its fits against the formulas worked by hand,
// a seeded property of the line fit, the calculation's space options and
// fallbacks, and the real-time sample read from hand-written records in a
// "zorvSHM" block of the test's own, fed through executeRealtime.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "controller/ParameterBounds.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/LockHolder.h"
#include "platform/testing/RealtimeWindow.h"
#include "services/tests/CollisionTunerProbe.h"
#include "services/tuning/CollisionThresholdTuner.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

namespace {

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuner;
namespace SD = TOLMZorv::SharedData;
using Tuner = CollisionThresholdTuner;

// ---- fits -----------------------------------------------------------------------------

struct LineCase {
  const char* what;
  double a[5];
  double A;
  double K;
  double base, tangent;
};

TEST(CollisionTunerFit, LineFitFollowsTheFormulas) {
  const LineCase cases[] = {
      // t = 0.5, b = 0.5, u = 0.5, m = 0.
      {"even rise", {1, 2, 3, 4, 5}, 5, 1.625, 1.625 * 0.5, 1.625 * 0.5},
      {"largest at level 1", {7, 2, 3, 4, 5}, 7, 1.625, 1.625 * 7, 0},
      {"falls from level 1 to 9", {3, 2, 9, 4, 1}, 9, 1.75, 1.75 * 9, 0},
      // t = 0.5, b = 0.5, u = 0.5; m = a[1] - 3t - u = 4 - 1.5 - 0.5 = 2.
      {"bump at level 3", {1, 4, 3, 4, 5}, 5, 1.875, 1.875 * 2.5, 1.875 * 0.5},
      // t = 0.25, b = -0.15: u = 0, m = max(-0.15, -0.25, -0.25, -0.25, 0) = 0.
      {"line through below zero", {0.1, 0.5, 1.0, 1.5, 2.1}, 2.1, 1.625, 0.0, 1.625 * 0.25},
      // t = 0.125, b = 0.875, u = 0.875; m = 6 - 0.625 - 0.875 = 4.5.
      {"peak at level 5", {1, 1, 6, 1, 2}, 6, 1.625, 1.625 * 5.375, 1.625 * 0.125},
  };
  for (const LineCase& c : cases) {
    double base = -1, tangent = -1;
    Tuner::_fitLine(c.a, c.A, c.K, "joint", base, tangent);
    EXPECT_NEAR(base, c.base, 1e-12) << c.what;
    EXPECT_NEAR(tangent, c.tangent, 1e-12) << c.what;
  }
}

struct ConstVelCase {
  const char* what;
  double c[5];
  double A;
  int N;
  double base, tangent;
};

TEST(CollisionTunerFit, ConstantVelocityFitFollowsTheFormulas) {
  const double K = 1.625;
  const ConstVelCase cases[] = {
      {"first is the largest", {9, 2, 3, 4, 5}, 9, 9, K * 9, 0},
      {"first above row N/2", {4, 2, 3, 9, 5}, 9, 5, K * 9, 0},
      // N = 5, n = 2: t = (3 - 1) / 4 = 0.5, b = 0.5, u = 0.5, e = max(0, 2 - 1.5 - 0.5) = 0.
      {"N 5", {1, 2, 3, 9, 9}, 9, 5, K * 0.5, K * 0.5},
      // N = 9, n = 4: t = 0.5; c[3] - 7t - u = 6 - 3.5 - 0.5 = 2.
      {"N 9 with a bump", {1, 2, 3, 6, 5}, 6, 9, K * 2.5, K * 0.5},
      // N = 3, n = 1: t = (2 - 1) / 2 = 0.5, b = 0.5, u = 0.5, e = 0 (rows above n unused).
      {"N 3", {1, 2, 8, 8, 8}, 8, 3, K * 0.5, K * 0.5},
      // A level above 9 reads row 4, never past the table.
      {"N 50", {1, 2, 3, 4, 5}, 5, 50, K * 0.5, K * 0.5},
  };
  for (const ConstVelCase& c : cases) {
    double base = -1, tangent = -1;
    Tuner::_fitConstVel(c.c, c.A, c.N, K, base, tangent);
    EXPECT_NEAR(base, c.base, 1e-12) << c.what;
    EXPECT_NEAR(tangent, c.tangent, 1e-12) << c.what;
  }
}

TEST(CollisionTunerFit, DegenerateColumnsPrintTheirValuesAndHoldTheLargest) {
  // Level 1 and level 9 recorded the same (here: nothing) and the largest
  // value lies between them: no rise to fit, so the line stays flat at the
  // largest value (it once came out as 0, 0, a threshold every motion trips).
  double base = -1, tangent = -1;
  const double column[5] = {0, 5, 3, 2, 0};
  testing::internal::CaptureStdout();
  Tuner::_fitLine(column, 5, 1.625, "joint", base, tangent);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "other case (joint)!! \n0.000000, 5.000000, 3.000000, 2.000000, 0.000000, \n");
  EXPECT_EQ(base, 1.625 * 5);
  EXPECT_EQ(tangent, 0.0);

  // N of 0 or 1: row N / 2 is the first row, and the value line is empty.
  const double c[5] = {1, 4, 2, 2, 2};
  for (int N : {0, 1}) {
    base = tangent = -1;
    testing::internal::CaptureStdout();
    Tuner::_fitConstVel(c, 4, N, 1.625, base, tangent);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "other case (ConstVel)!! \n\n") << N;
    EXPECT_EQ(base, 1.625 * 4);
    EXPECT_EQ(tangent, 0.0);
  }
  // N = 4, n = 2, c[2] equal to c[0]: the rows below n are printed.
  const double flat[5] = {1, 4, 1, 0, 0};
  testing::internal::CaptureStdout();
  Tuner::_fitConstVel(flat, 4, 4, 1.625, base, tangent);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "other case (ConstVel)!! \n1.000000, 4.000000, \n");
  EXPECT_EQ(base, 1.625 * 4);
  EXPECT_EQ(tangent, 0.0);
}

TEST(CollisionTunerFit, FittedLineLiesOnOrAboveEveryRecordedValue) {
  const unsigned seed = 0x7ab1e5u;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0.0, 80.0);
  std::uniform_real_distribution<double> precision(1.3, 1.5);
  for (int n = 0; n < 20000; ++n) {
    double a[5];
    for (double& v : a) v = value(rng);
    if (n % 7 == 0) a[0] = 0.0;    // nothing recorded at level 1
    if (n % 11 == 0) a[4] = a[0];  // level 9 as level 1
    double A = a[0];
    for (double v : a) A = std::max(A, v);
    const double K = 1.25 * precision(rng);
    double base = 0, tangent = 0;
    Tuner::_fitLine(a, A, K, "joint", base, tangent);
    ASSERT_GE(base, 0.0);
    ASSERT_GE(tangent, 0.0);
    for (int L = 0; L < 5; ++L) {
      const double line = base / K + tangent / K * (2 * L + 1);
      ASSERT_GE(line, a[L] - 1e-9 * A) << "case " << n << " row " << L << " column " << a[0] << ", " << a[1] << ", "
                                       << a[2] << ", " << a[3] << ", " << a[4] << " (seed " << seed << ")";
    }
  }
}

// ---- the calculation ------------------------------------------------------------------

/// A tuner with starting thresholds 100 + 10 j + k and the given option.
void prepare(Tuner& tuner, int option, double precision = 1.3) {
  tuner._initCalcValues();
  tuner.spaceOption = option;
  tuner.precision = precision;
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 8; ++k) tuner.startThresholds[j][k] = 100 + 10 * j + k;
  tuner.tuningActive = true;
}

void column(Tuner::Table& table, int j, std::initializer_list<double> values) {
  int r = 0;
  for (double v : values) table[r++][j] = v;
}

TEST(CollisionTunerCalc, SpaceOptionsChooseWhatIsFittedAndWhatFallsBack) {
  const double K = 1.25 * 1.3;
  {
    // Joint space only after a run of task moves only: every pair keeps its start.
    Tuner tuner;
    prepare(tuner, Tuner::kJointOnly);
    column(tuner.taskTorqueTable, 2, {1, 2, 3, 4, 5});
    column(tuner.taskErrorTable, 2, {0.01, 0.02, 0.03, 0.04, 0.05});
    tuner._calcThresholds();
    ASSERT_NE(tuner.getCalculationResult(), nullptr);
    EXPECT_FALSE(tuner.tuningActive.load());
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 8; ++k) EXPECT_EQ(tuner.results[j][k], tuner.startThresholds[j][k]) << j << " " << k;
  }
  {
    // Both spaces: joint 1's joint and task pairs fitted, its constant-velocity
    // pair from the start, the error pair over the largest of the three tables.
    Tuner tuner;
    prepare(tuner, Tuner::kJointAndTask);
    column(tuner.jointTorqueTable, 1, {10, 20, 30, 40, 50});
    column(tuner.taskTorqueTable, 1, {6, 2, 3, 4, 5});
    column(tuner.jointErrorTable, 1, {0.1, 0.1, 0.0, 0.0, 0.0});
    column(tuner.constVelErrorTable, 1, {0.0, 0.2, 0.3, 0.4, 0.5});
    tuner._calcThresholds();
    const double* r = tuner.results[1];
    EXPECT_NEAR(r[Tuner::kJTorqueBase], K * 5, 1e-12);
    EXPECT_NEAR(r[Tuner::kJTorqueTangent], K * 5, 1e-12);
    EXPECT_NEAR(r[Tuner::kTTorqueBase], K * 6, 1e-12);
    EXPECT_EQ(r[Tuner::kTTorqueTangent], 0.0);
    EXPECT_EQ(r[Tuner::kTConstVelTorqueBase], 114);
    EXPECT_EQ(r[Tuner::kTConstVelTorqueTangent], 115);
    // M = 0.1, 0.2, 0.3, 0.4, 0.5: t = 0.05, b = 0.05, base K 0.05.
    EXPECT_NEAR(r[Tuner::kErrBase], K * 0.05, 1e-12);
    EXPECT_NEAR(r[Tuner::kErrTangent], K * 0.05, 1e-12);
    // Joints that recorded nothing keep everything.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(tuner.results[4][k], tuner.startThresholds[4][k]);
  }
  {
    // Task space: the constant-velocity fit up to level N; joint tables ignored.
    Tuner tuner;
    prepare(tuner, Tuner::kTaskOnly, 1.5);
    tuner.getConstInfo({3, 5});
    column(tuner.jointTorqueTable, 0, {1, 2, 3, 4, 5});
    column(tuner.constVelTorqueTable, 0, {10, 20, 30, 90, 90});
    tuner._calcThresholds();
    const double K15 = 1.25 * 1.5;
    EXPECT_EQ(tuner.results[0][Tuner::kJTorqueBase], 100);
    EXPECT_NEAR(tuner.results[0][Tuner::kTConstVelTorqueBase], K15 * 5, 1e-12);
    EXPECT_NEAR(tuner.results[0][Tuner::kTConstVelTorqueTangent], K15 * 5, 1e-12);
  }
}

TEST(CollisionTunerCalc, ErrorPairFallsBackBelowHalfATenThousandth) {
  struct {
    double largest;
    bool fitted;
  } cases[] = {{0.00004, false}, {0.00005, true}, {0.0, false}, {0.2, true}};
  for (const auto& c : cases) {
    Tuner tuner;
    prepare(tuner, Tuner::kJointAndTask);
    column(tuner.jointErrorTable, 3, {c.largest, 0, 0, 0, 0});
    tuner._calcThresholds();
    // A fitted pair is at least the least error threshold.
    const double expected = c.fitted ? std::max(1.625 * c.largest, Tuner::kLeastErrorThreshold) : 136.0;
    EXPECT_NEAR(tuner.results[3][Tuner::kErrBase], expected, 1e-15) << c.largest;
  }
}

TEST(CollisionTunerCalc, ThresholdsAreNeverLearnedBelowTheEstimatesResolution) {
  // Where the arm runs as its model says, the estimate and the tracking error
  // are at the level of the drives' torque steps and the bus's delay; a
  // threshold learned from them is raised to the least one the tuner gives,
  // so a rerun of the same program does not trip on its own noise.
  Tuner tuner;
  prepare(tuner, Tuner::kJointAndTask);
  column(tuner.jointTorqueTable, 0, {0.004, 0.0, 0.006, 0.0, 0.009});
  column(tuner.taskTorqueTable, 0, {0.02, 0, 0, 0, 0});
  column(tuner.constVelTorqueTable, 0, {0.01, 0.02, 0, 0, 0});
  column(tuner.jointErrorTable, 0, {0.0001, 0.0001, 0.0002, 0.0002, 0.0003});
  tuner.getConstInfo({9});
  // Joint 1 learned well above the least thresholds: fitted as they are.
  column(tuner.jointTorqueTable, 1, {10, 20, 30, 40, 50});
  column(tuner.jointErrorTable, 1, {0.1, 0.2, 0.3, 0.4, 0.5});
  tuner._calcThresholds();
  const double* r = tuner.results[0];
  EXPECT_EQ(r[Tuner::kJTorqueBase], Tuner::kLeastTorqueThreshold);
  EXPECT_NEAR(r[Tuner::kJTorqueTangent], 1.625 * 0.005 / 8, 1e-15);
  EXPECT_EQ(r[Tuner::kTTorqueBase], Tuner::kLeastTorqueThreshold);
  EXPECT_EQ(r[Tuner::kTConstVelTorqueBase], Tuner::kLeastTorqueThreshold);
  EXPECT_EQ(r[Tuner::kErrBase], Tuner::kLeastErrorThreshold);
  EXPECT_GE(r[Tuner::kErrTangent], 0.0);
  EXPECT_NEAR(tuner.results[1][Tuner::kJTorqueBase], 1.625 * 5, 1e-12);
  EXPECT_NEAR(tuner.results[1][Tuner::kErrBase], 1.625 * 0.05, 1e-12);
  // What the tuner learns the controller takes: the least thresholds are the
  // floors of its bounds.
  for (int j : {0, 1})
    EXPECT_FALSE(TOLMZorv::ParameterBounds::checkCollisionThresholds(tuner.results[j]).refused())
        << TOLMZorv::ParameterBounds::checkCollisionThresholds(tuner.results[j]).text;
  // What nothing was learned for keeps its start value, however small.
  EXPECT_EQ(tuner.results[2][Tuner::kJTorqueBase], 120);
}

// ---- the real-time sample ------------------------------------------------------------------

TOLMFramework::ShmemManager& tunerBlock() {
  static auto* block = new TOLMFramework::ShmemManager("tunerSHM", SD::kZorvShmSize);
  return *block;
}

class CollisionTunerCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(shm.data, 0, shm.size);
    tuner = std::make_unique<Tuner>();
    tuner->setController(&controller);
    tuner->setShmemManager(&shm);
    controller.cmode = TOLMZorv::CMODE_JOINT_PATH;
    setStatus(1);
  }
  void TearDown() override { tuner.reset(); }

  void setStatus(uint8_t busy, uint8_t emergency = 0, uint8_t collided = 0, uint8_t error = 0) {
    SD::ControlStatusRecord s{};
    s.isBusy = busy;
    s.isEmergencyState = emergency;
    s.isCollided = collided;
    s.isErrorState = error;
    std::memcpy(shm.data + SD::kControlStatusOffset, &s, sizeof s);
  }
  /// Writes the control record's desired and actual positions and the estimate.
  void setRecord(const double qd[6], const double q[6], const double tauext[6]) {
    auto* r = reinterpret_cast<SD::RobotControlSharedData*>(shm.data + SD::kRobotControlOffset);
    for (int j = 0; j < 6; ++j) {
      r->qd[j] = qd[j];
      r->q[j] = q[j];
      r->tauext[j] = tauext[j];
    }
  }
  void feed(const double tauext[6], double error = 0.0) {
    const double zero[6] = {0, 0, 0, 0, 0, 0};
    double qd[6];
    for (double& v : qd) v = error;
    setRecord(qd, zero, tauext);
    Tuner::executeRealtime();
  }
  void start(int option = Tuner::kJointAndTask, int level = 1) {
    ASSERT_TRUE(tuner->startTuning(option, 1.3));
    tuner->handleEvent(Tuner::EVT_START, 0);
    tuner->handleEvent(Tuner::EVT_LEVEL_START, level);
  }
  double tableSum(const Tuner::Table& t) {
    double s = 0;
    for (auto& row : t)
      for (double v : row) s += std::fabs(v);
    return s;
  }
  double everything() {
    return tableSum(tuner->jointTorqueTable) + tableSum(tuner->taskTorqueTable) + tableSum(tuner->constVelTorqueTable) +
           tableSum(tuner->jointErrorTable) + tableSum(tuner->taskErrorTable) + tableSum(tuner->constVelErrorTable);
  }

  TOLMFramework::ShmemManager& shm = tunerBlock();
  TOLMZorv::ZorvController controller;
  std::unique_ptr<Tuner> tuner;
};

TEST_F(CollisionTunerCollect, SmoothsWithTheCollisionChecksWindow) {
  start(Tuner::kJointAndTask, 5);  // row 2
  // The estimate of joint 2 varies; the check compares the mean of the 40
  // previous absolute estimates, computed here on its own.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> d(-30.0, 30.0);
  std::vector<double> history;
  double expectedMax = 0.0;
  for (int cycle = 0; cycle < 300; ++cycle) {
    double mean = 0.0;
    for (size_t k = history.size() >= 40 ? history.size() - 40 : 0; k < history.size(); ++k)
      mean += std::fabs(history[k]);
    mean /= 40.0;
    expectedMax = std::max(expectedMax, mean);
    double tau[6] = {0, 0, d(rng), 0, 0, 0};
    if (cycle > 200) tau[2] *= 3;  // a contact late in the move
    feed(tau, cycle == 50 ? -0.02 : 0.001);
    history.push_back(tau[2]);
    ASSERT_NEAR(tuner->jointSmoothed[2], mean, 1e-12) << cycle;
  }
  EXPECT_NEAR(tuner->jointTorqueTable[2][2], expectedMax, 1e-12);
  EXPECT_EQ(tuner->jointTorqueTable[1][2], 0.0);
  EXPECT_NEAR(tuner->jointErrorTable[2][0], 0.02, 1e-15);
  EXPECT_NEAR(tuner->jointPosError[0], 0.001, 1e-15);
  EXPECT_EQ(tableSum(tuner->taskTorqueTable) + tableSum(tuner->constVelTorqueTable), 0.0);
}

TEST_F(CollisionTunerCollect, KindOfMotionAndGuardsChooseTheTable) {
  struct Case {
    const char* what;
    int mode;
    int option;
    uint8_t busy;
    int level;  // velocity level of event 100; -1: event 101 instead
    int table;  // 0 joint, 1 task, 2 constant velocity, -1 none
    int row;
  } cases[] = {
      {"joint path, both spaces", TOLMZorv::CMODE_JOINT_PATH, 0, 1, 3, 0, 1},
      {"joint path, joint space", TOLMZorv::CMODE_JOINT_PATH, 1, 1, 9, 0, 4},
      {"joint path, task space", TOLMZorv::CMODE_JOINT_PATH, 2, 1, 3, -1, 0},
      {"task path", TOLMZorv::CMODE_TASK_PATH, 2, 1, 7, 1, 3},
      {"task path, joint space", TOLMZorv::CMODE_TASK_PATH, 1, 1, 7, -1, 0},
      {"constant velocity, rows up to N 4", TOLMZorv::CMODE_TASK_CONST_VEL, 0, 1, 9, 2, 2},
      {"timed joint move", TOLMZorv::CMODE_JOINT_TIMED, 0, 1, 3, -1, 0},
      {"jog", TOLMZorv::CMODE_JOINT_JOG, 0, 1, 3, -1, 0},
      {"not busy", TOLMZorv::CMODE_JOINT_PATH, 0, 0, 3, -1, 0},
      {"between levels", TOLMZorv::CMODE_JOINT_PATH, 0, 1, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    tuner->getConstInfo({4, -1, 2});
    start(c.option, c.level < 0 ? 1 : c.level);
    if (c.level < 0) tuner->handleEvent(Tuner::EVT_LEVEL_END, 1);
    controller.cmode = c.mode;
    setStatus(c.busy);
    const double tau[6] = {5, 5, 5, 5, 5, 5};
    for (int i = 0; i < 45; ++i) feed(tau, 0.01);
    const Tuner::Table* tables[3] = {&tuner->jointTorqueTable, &tuner->taskTorqueTable, &tuner->constVelTorqueTable};
    const Tuner::Table* errors[3] = {&tuner->jointErrorTable, &tuner->taskErrorTable, &tuner->constVelErrorTable};
    for (int t = 0; t < 3; ++t) {
      if (t == c.table) {
        EXPECT_NEAR((*tables[t])[c.row][5], 5.0 * 44 / 40 > 5.0 ? 5.0 : 5.0 * 44 / 40, 1e-12) << c.what;
        EXPECT_NEAR((*errors[t])[c.row][5], 0.01, 1e-15) << c.what;
        EXPECT_NEAR(tableSum(*tables[t]), 6 * 5.0, 1e-9) << c.what;
      } else {
        EXPECT_EQ(tableSum(*tables[t]) + tableSum(*errors[t]), 0.0) << c.what << " table " << t;
      }
    }
    TearDown();
  }
}

TEST_F(CollisionTunerCollect, StatusBytesAbandonTheTuning) {
  for (int byte = 0; byte < 3; ++byte) {
    SetUp();
    start();
    const double tau[6] = {9, 9, 9, 9, 9, 9};
    for (int i = 0; i < 60; ++i) feed(tau, 0.05);
    ASSERT_GT(everything(), 0.0);
    setStatus(1, byte == 0, byte == 1, byte == 2);
    feed(tau, 0.05);
    EXPECT_FALSE(tuner->tuningActive.load()) << byte;
    EXPECT_EQ(tuner->levelIndex.load(), -1);
    EXPECT_EQ(everything(), 0.0) << byte;
    // Nothing is fitted from an abandoned tuning.
    tuner->handleEvent(Tuner::EVT_CALCULATE, 0);
    EXPECT_EQ(tuner->getCalculationResult(), nullptr) << byte;
    EXPECT_EQ(Tuner::currentInstance(), nullptr);
    TearDown();
  }
}

TEST_F(CollisionTunerCollect, LevelsAndEstimatesOutsideTheTablesAreNotRecorded) {
  // Levels of the constant-velocity moves as the pendant sent them.
  struct {
    std::vector<int> list;
    int N;
  } infos[] = {{{}, 0}, {{-1, 0}, 0}, {{4, 2}, 4}, {{50}, 9}, {{INT_MAX, -5}, 9}, {{INT_MIN}, 0}};
  for (const auto& info : infos) {
    tuner->getConstInfo(info.list);
    EXPECT_EQ(tuner->maxConstVelLevel, info.N);
  }
  start();
  controller.cmode = TOLMZorv::CMODE_TASK_CONST_VEL;
  const double tau[6] = {1, 1, 1, 1, 1, 1};
  for (int level : {10, 50, INT_MAX, -1, INT_MIN}) {
    tuner->handleEvent(Tuner::EVT_LEVEL_START, level);
    EXPECT_EQ(tuner->levelIndex.load(), -1) << level;
    for (int i = 0; i < 3; ++i) feed(tau, 0.1);
  }
  EXPECT_EQ(everything(), 0.0);
  // Estimates that are not numbers never become a maximum.
  tuner->getConstInfo({9});
  tuner->handleEvent(Tuner::EVT_LEVEL_START, 9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double bad[6] = {nan, nan, nan, 2, 2, 2};
  for (int i = 0; i < 80; ++i) feed(bad, nan);
  for (int j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(tuner->constVelTorqueTable[4][j])) << j;
  EXPECT_NEAR(tuner->constVelTorqueTable[4][3], 2.0, 1e-12);
  EXPECT_EQ(tuner->constVelErrorTable[4][0], 0.0);
}

TEST_F(CollisionTunerCollect, StartStopAndTheCurrentTuner) {
  // Without its peers a tuner does not start.
  Tuner bare;
  EXPECT_FALSE(bare.startTuning(0, 1.3));

  TOLMZorv::ZorvController& c = controller;
  c.updateCollisionThresholdLev(2);
  c.updateCollisionThreshold(4, 1, 2, 3, 4, 5, 6, 7, 8);
  ASSERT_TRUE(tuner->startTuning(1, 1.4));
  EXPECT_EQ(c.collisionLevel.load(), 6);
  EXPECT_EQ(tuner->startThresholds[4][0], 1);
  EXPECT_EQ(tuner->startThresholds[4][7], 8);
  EXPECT_EQ(tuner->spaceOption, 1);
  EXPECT_EQ(tuner->precision, 1.4);

  tuner->handleEvent(Tuner::EVT_START, 0);
  EXPECT_EQ(Tuner::currentInstance(), tuner.get());
  {
    // Another tuner does not take the real-time side from the current one.
    Tuner other;
    other.handleEvent(Tuner::EVT_START, 0);
    EXPECT_EQ(Tuner::currentInstance(), tuner.get());
  }
  EXPECT_EQ(Tuner::currentInstance(), tuner.get());
  tuner->handleEvent(Tuner::EVT_ABORT, 0);
  EXPECT_EQ(Tuner::currentInstance(), nullptr);
  EXPECT_FALSE(tuner->tuningActive.load());
  EXPECT_EQ(c.collisionLevel.load(), 3);

  // A tuner destroyed while current leaves the real-time side first.
  ASSERT_TRUE(tuner->startTuning(0, 1.3));
  tuner->handleEvent(Tuner::EVT_START, 0);
  tuner.reset();
  EXPECT_EQ(Tuner::currentInstance(), nullptr);
  Tuner::executeRealtime();  // feeds nothing
}

TEST_F(CollisionTunerCollect, RealtimeSampleAllocatesNothing) {
  start(Tuner::kJointAndTask, 3);
  const double tau[6] = {1, 2, 3, 4, 5, 6};
  feed(tau, 0.01);
  struct Row {
    const char* what;
    int mode;
    bool current;
  } rows[] = {{"joint sample", TOLMZorv::CMODE_JOINT_PATH, true},
              {"task sample", TOLMZorv::CMODE_TASK_PATH, true},
              {"constant-velocity sample", TOLMZorv::CMODE_TASK_CONST_VEL, true},
              {"no current tuner", TOLMZorv::CMODE_JOINT_PATH, false}};
  for (const Row& row : rows) {
    controller.cmode = row.mode;
    if (!row.current) tuner->handleEvent(Tuner::EVT_STOP, 0);
    ZorvTesting::RealtimeWindow rt;
    for (int i = 0; i < 1000; ++i) Tuner::executeRealtime();
    rt.close();
    EXPECT_EQ(rt.allocations(), 0) << row.what;
    EXPECT_EQ(rt.blockingLocks(), 0u) << row.what << "\n" << rt.lockReport();
  }
}

// The real-time cycle's reactions that stop a program (a velocity limit) stop
// the tuning program too, with its step lock taken by a try-lock: while the
// run thread holds the tuner's lock (a calculation), that stop takes no lock
// and does not wait; the run ends the tuner itself.
TEST(CollisionTuningProgramStop, FromTheRealtimeCycleItDoesNotWaitForTheTuner) {
  TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram program;
  ZorvTesting::LockHolder calculation(
      TOLMZorv::Service::AutoTuning::CollisionThresholdTunerProbe::operationLock(program.tuner));
  ZorvTesting::RealtimeWindow rt;
  ASSERT_TRUE(program.stepMutex.try_lock());
  EXPECT_TRUE(program.stop());
  program.stepMutex.unlock();
  rt.close();
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_FALSE(calculation.released.load()) << "the stop waited for the tuner";
  EXPECT_FALSE(program.isRunning());
}

}  // namespace
