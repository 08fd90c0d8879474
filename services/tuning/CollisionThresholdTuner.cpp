/*
 * Derives per-joint collision thresholds from the torques and position errors seen while the arm
 * moves at several speed levels. Events register a tuner, mark the level being driven and trigger
 * the calculation, while the real-time thread samples into tables with one row per level. The
 * calculation fits each column with a line over the level, a base and a tangent, and publishes the
 * results through a flag. Operations are serialized by a mutex that the real-time side never
 * takes; the two sides meet through atomics and a count of calls in progress. A tuner must
 * therefore be unregistered, and that count seen at 0, before its tables are read or cleared
 * elsewhere.
 */
#include "services/tuning/CollisionThresholdTuner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "control_task/records/SharedStatusBytes.h"
#include "controller/ControllerTypes.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

namespace CW = TOLMControl::CollisionWindow;

// At most one tuner is registered for sampling at a time; null means the real-time call has
// nothing to do.
std::atomic<CollisionThresholdTuner*> CollisionThresholdTuner::_currInstance{nullptr};
std::atomic<int> CollisionThresholdTuner::_realtimeInside{0};

namespace {

/// Collision sensitivity while the arm is driven at level 9 (detection off),
/// and the one every tuning run leaves behind.
constexpr int kTuningSensitivity = 6;
constexpr int kAfterTuningSensitivity = 3;

/// Largest value of a joint's column.
double columnMax(const CollisionThresholdTuner::Table& table, int j) {
  double m = table[0][j];
  for (int r = 1; r < CollisionThresholdTuner::kLevelRows; ++r) m = std::max(m, table[r][j]);
  return m;
}

}  // namespace

// A zeroed status reads as not busy, so nothing is collected until a record has been copied from
// shared memory.
CollisionThresholdTuner::CollisionThresholdTuner() {
  std::memset(&controlData, 0, sizeof controlData);
  std::memset(&controlStatus, 0, sizeof controlStatus);
}

// Unregisters first, so the real-time thread cannot be inside this object when its members go.
CollisionThresholdTuner::~CollisionThresholdTuner() { _leaveCurrent(); }

// ---- leaving the real-time side -----------------------------------------------------

void CollisionThresholdTuner::_waitRealtimeIdle() {
  // A real-time call does one tuner's sample (microseconds).
  while (_realtimeInside.load() != 0) std::this_thread::yield();
}

void CollisionThresholdTuner::_leaveCurrent() {
  // The exchange writes the current pointer into its first argument when it fails, hence the local
  // copy. A different tuner that is registered stays registered.
  CollisionThresholdTuner* self = this;
  _currInstance.compare_exchange_strong(self, nullptr);
  // executeRealtime counts itself in before it reads the pointer, so once the
  // count is seen at 0 after the exchange, no call can still reach this tuner.
  _waitRealtimeIdle();
}

void CollisionThresholdTuner::executeRealtime() {
  _realtimeInside.fetch_add(1);
  if (CollisionThresholdTuner* tuner = _currInstance.load()) tuner->collectTuningInMotion();
  _realtimeInside.fetch_sub(1);
}

// ---- operations -----------------------------------------------------------------------

bool CollisionThresholdTuner::startTuning(int option, double precisionFactor) {
  std::lock_guard<std::mutex> lock(_opMutex);
  if (controller == nullptr || shmemManager == nullptr) return false;
  std::printf("CollisionThresholdTuner : Start Tuning with spaceOption=%d, precision=%f\n", option, precisionFactor);
  spaceOption = option;
  precision = precisionFactor;
  controller->updateCollisionThresholdLev(kTuningSensitivity);
  for (int j = 0; j < kJoints; ++j) {
    double* v = startThresholds[j];
    // The eight values use the same column order as a row of results, so the calculation can copy
    // a pair back by index.
    controller->getCollisionThreshold(j, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  }
  resultReady.store(false);
  // Set after the options and starting thresholds are in place. Sampling still needs EVT_START to
  // register the tuner and EVT_LEVEL_START to give it a row.
  tuningActive.store(true);
  return true;
}

void CollisionThresholdTuner::_stop(bool fromRealtime) {
  // The exchange lets one caller do the clean-up, even if a real-time sample and an operation stop
  // the tuner at the same moment.
  if (!tuningActive.exchange(false)) return;
  resultReady.store(false);
  levelIndex.store(-1);
  // Off the real-time thread the values are cleared only once no sample can
  // be under way (a sample starts only while the tuner is active).
  if (!fromRealtime) _waitRealtimeIdle();
  _initCalcValues();
}

void CollisionThresholdTuner::stopTuning() {
  std::lock_guard<std::mutex> lock(_opMutex);
  _stop(false);
}

// Sets the highest level for the constant-velocity fit, capped at kMaxConstVelLevel. An empty
// list, or one with no positive level, gives 0.
void CollisionThresholdTuner::getConstInfo(const std::vector<int>& levels) {
  int n = 0;
  for (int level : levels) n = std::max(n, level);
  maxConstVelLevel = std::min(n, kMaxConstVelLevel);
}

// Returns one row per joint inside this tuner, or null while no result is ready. The caller does
// not own the rows, and a later start or stop zeroes them.
const double (*CollisionThresholdTuner::getCalculationResult() const)[CollisionThresholdTuner::kValues] {
  return resultReady.load() ? results : nullptr;
}

void CollisionThresholdTuner::handleEvent(int code, int value) {
  switch (code) {
    // Levels pair up into rows by halving: 1 is row 0, 3 is row 1 and 9 is row 4. The
    // constant-velocity row is also capped by the highest such level, so with a maximum of 5,
    // level 7 goes to row min(3, 2) = 2.
    case EVT_LEVEL_START: {
      // A level outside 0 to 9 has no row: nothing is collected for it.
      const int row = value >= 0 && value <= 2 * kLevelRows - 1 ? value / 2 : -1;
      constVelLevelIndex.store(row < 0 ? 0 : std::min(row, maxConstVelLevel / 2));
      // Stored last because the sample reads this index first, and a row of -1 turns collection
      // off.
      levelIndex.store(row);
      return;
    }
    case EVT_LEVEL_END: levelIndex.store(-1); return;
    case EVT_START: {
      std::lock_guard<std::mutex> lock(_opMutex);
      _leaveCurrent();  // a second start of the same tuner clears it under no sample
      _initCalcValues();
      CollisionThresholdTuner* none = nullptr;
      // Succeeds only when no tuner is registered; if another one is, it keeps its place and this
      // one gets no samples.
      _currInstance.compare_exchange_strong(none, this);
      return;
    }
    case EVT_CALCULATE: {
      std::lock_guard<std::mutex> lock(_opMutex);
      // Unregistering first keeps the tables still while they are fitted.
      _leaveCurrent();
      // A tuning abandoned during collection (emergency, collision or error
      // status) has nothing to fit, and neither has one that recorded no
      // motion: their fallbacks would report the starting thresholds as a
      // result.
      if (tuningActive.load() && samplesRecorded > 0) {
        _calcThresholds();
      } else if (tuningActive.load()) {
        std::printf("CollisionThresholdTuner : No motion recorded, no thresholds\n");
        _stop(false);
      }
      return;
    }
    case EVT_ABORT: {
      std::lock_guard<std::mutex> lock(_opMutex);
      _leaveCurrent();
      _stop(false);
      // Unlike EVT_STOP, an abort also sets the controller's sensitivity back from the tuning
      // level.
      if (controller != nullptr) controller->updateCollisionThresholdLev(kAfterTuningSensitivity);
      return;
    }
    case EVT_STOP: {
      std::lock_guard<std::mutex> lock(_opMutex);
      _leaveCurrent();
      _stop(false);
      return;
    }
    default: return;
  }
}

// Zeroes the tables, smoothing windows, peaks and results. The caller must make sure no other
// thread is sampling; the ready flag drops first so that no reader is handed rows being cleared.
void CollisionThresholdTuner::_initCalcValues() {
  resultReady.store(false);
  std::memset(jointSmoothed, 0, sizeof jointSmoothed);
  std::memset(jointMax, 0, sizeof jointMax);
  std::memset(taskSmoothed, 0, sizeof taskSmoothed);
  std::memset(taskMax, 0, sizeof taskMax);
  std::memset(constVelSmoothed, 0, sizeof constVelSmoothed);
  std::memset(constVelMax, 0, sizeof constVelMax);
  std::memset(jointTorqueTable, 0, sizeof jointTorqueTable);
  std::memset(taskTorqueTable, 0, sizeof taskTorqueTable);
  std::memset(constVelTorqueTable, 0, sizeof constVelTorqueTable);
  std::memset(jointWindow, 0, sizeof jointWindow);
  std::memset(taskWindow, 0, sizeof taskWindow);
  std::memset(constVelWindow, 0, sizeof constVelWindow);
  std::memset(jointPosError, 0, sizeof jointPosError);
  std::memset(taskPosError, 0, sizeof taskPosError);
  std::memset(constVelPosError, 0, sizeof constVelPosError);
  std::memset(jointErrorTable, 0, sizeof jointErrorTable);
  std::memset(taskErrorTable, 0, sizeof taskErrorTable);
  std::memset(constVelErrorTable, 0, sizeof constVelErrorTable);
  std::memset(results, 0, sizeof results);
  samplesRecorded = 0;
}

// ---- the real-time sample -------------------------------------------------------------

void CollisionThresholdTuner::collectTuningInMotion() {
  // A finished result also blocks sampling, so the tables behind it stay as they were fitted.
  if (!tuningActive.load(std::memory_order_relaxed) || resultReady.load(std::memory_order_relaxed)) return;
  using SharedData::kControlStatusOffset;
  using SharedData::kRobotControlOffset;
  if (shmemManager != nullptr && shmemManager->fits(kControlStatusOffset, sizeof controlStatus)) {
    HRI::readSharedBytes(shmemManager, kControlStatusOffset, reinterpret_cast<uint8_t*>(&controlStatus),
                         sizeof controlStatus);
    if (shmemManager->fits(kRobotControlOffset, sizeof controlData))
      std::memcpy(&controlData, shmemManager->data + kRobotControlOffset, sizeof controlData);
  }
  if (controlStatus.isEmergencyState || controlStatus.isCollided || controlStatus.isErrorState) {
    // Passes true because this call is itself counted in _realtimeInside: waiting for the count to
    // reach 0 here would never end.
    _stop(true);
    return;
  }
  const int row = levelIndex.load(std::memory_order_relaxed);
  // Samples taken while the arm is not busy, or between levels, are dropped so they cannot enter a
  // row.
  if (!controlStatus.isBusy || row < 0 || row >= kLevelRows || controller == nullptr) return;

  Window* window;
  double* smoothed;
  double* maximum;
  Table* torqueTable;
  double* posError;
  Table* errorTable;
  int L = row;
  // The control mode picks the set of tables, and the space option decides whether that kind of
  // motion is wanted. Any other combination returns without counting a sample.
  const int mode = controller->cmode.load(std::memory_order_relaxed);
  const bool joints = spaceOption == kJointAndTask || spaceOption == kJointOnly;
  const bool tasks = spaceOption == kJointAndTask || spaceOption == kTaskOnly;
  if (mode == CMODE_JOINT_PATH && joints) {
    window = &jointWindow, smoothed = jointSmoothed, maximum = jointMax;
    torqueTable = &jointTorqueTable, posError = jointPosError, errorTable = &jointErrorTable;
  } else if (mode == CMODE_TASK_PATH && tasks) {
    window = &taskWindow, smoothed = taskSmoothed, maximum = taskMax;
    torqueTable = &taskTorqueTable, posError = taskPosError, errorTable = &taskErrorTable;
  } else if (mode == CMODE_TASK_CONST_VEL && tasks) {
    window = &constVelWindow, smoothed = constVelSmoothed, maximum = constVelMax;
    torqueTable = &constVelTorqueTable, posError = constVelPosError, errorTable = &constVelErrorTable;
    // Constant-velocity motion has its own row index, already capped to its highest level.
    L = constVelLevelIndex.load(std::memory_order_relaxed);
    if (L < 0 || L >= kLevelRows) return;
  } else {
    return;
  }

  // Counts only samples that reach the tables; EVT_CALCULATE refuses to fit when this is still 0.
  ++samplesRecorded;
  for (int j = 0; j < kJoints; ++j) {
    const double e = controlData.qd[j] - controlData.q[j];
    posError[j] = e;
    // Each row keeps its own largest absolute error, independent of the other levels.
    if (std::fabs(e) > (*errorTable)[L][j]) (*errorTable)[L][j] = std::fabs(e);
    // The collision check's smoothing: mean of the 40 previous estimates.
    const double s = CW::mean(*window, j);
    smoothed[j] = s;
    // The peak spans all levels, so a torque row is written only when a sample beats everything
    // seen before it. If level 1 peaks at 4.0 and level 3 then reaches 3.0, the row for level 3
    // stays 0.
    if (s > maximum[j]) {
      maximum[j] = s;
      (*torqueTable)[L][j] = s;
    }
  }
  // Comes after the means are taken, so the current estimate counts from the next sample on.
  CW::advance(*window, controlData.tauext);
}

// ---- the calculation ------------------------------------------------------------------

void CollisionThresholdTuner::_fitLine(const double a[kLevelRows], double A, double K, const char* name, double& base,
                                       double& tangent) {
  // Row r stands for level 2r + 1, and A is the column's largest value. If level 1 already holds
  // it, or level 9 lies below level 1, a rising line makes no sense and a flat one at K * A is
  // used. The exact comparison works because A is copied from the column's entries.
  if (A == a[0] || a[4] < a[0]) {
    base = K * A;
    tangent = 0.0;
    return;
  }
  if (a[4] == a[0]) {
    std::printf("other case (%s)!! \n", name);
    for (int r = 0; r < kLevelRows; ++r) std::printf("%f, ", a[r]);
    std::printf("\n");
    // No rise between levels 1 and 9 to fit, the largest value between them:
    // the line stays flat at it (a pair of zeros would trip on any motion).
    base = K * A;
    tangent = 0.0;
    return;
  }
  const double t = (a[4] - a[0]) * 0.125;  // rise per level; levels 1 and 9 are 8 apart
  const double b = a[0] - t;               // extrapolated to level 0
  const double u = std::max(b, 0.0);
  // Raises the line until no row lies above it. For {1, 3, 3, 4, 5}, t is 0.5 and u is 0.5; level
  // 3 needs 3 - 1.5 - 0.5 = 1 more, so with K = 1.25 the base is 1.875 and the tangent 0.625.
  double m = b - u;
  m = std::max(m, a[1] - 3.0 * t - u);
  m = std::max(m, a[2] - 5.0 * t - u);
  m = std::max(m, a[3] - 7.0 * t - u);
  m = std::max(m, std::max(a[4] - 9.0 * t - u, 0.0));
  base = K * (u + m);
  tangent = K * t;
}

// The same fit over the levels driven at constant velocity, where the last row used is N / 2
// instead of 4. With N = 5 and rows {1, 2.5, 3}, t is 2 / 4 = 0.5, u is 0.5 and level 3 adds 0.5,
// so the base is K * 1.0 and the tangent K * 0.5.
void CollisionThresholdTuner::_fitConstVel(const double c[kLevelRows], double A, int N, double K, double& base,
                                           double& tangent) {
  N = std::max(0, std::min(N, kMaxConstVelLevel));
  const int n = N / 2;
  if (c[0] == A || c[0] > c[n]) {
    base = K * A;
    tangent = 0.0;
    return;
  }
  if (c[n] == c[0]) {
    std::printf("other case (ConstVel)!! \n");
    if (N > 1)
      for (int r = 0; r < n; ++r) std::printf("%f, ", c[r]);
    std::printf("\n");
    base = K * A;  // flat at the largest value, as for the other fits
    tangent = 0.0;
    return;
  }
  // Here c[n] > c[0], so n >= 1 and N >= 2.
  const double t = (c[n] - c[0]) / static_cast<double>(N - 1);
  const double b = c[0] - t;
  const double u = std::max(b, 0.0);
  double e = std::max(b - u, 0.0);
  // The guards limit the check to rows between the first and row n; rows past n do not belong to
  // the fit.
  if (n >= 2) e = std::max(e, c[1] - 3.0 * t - u);
  if (n >= 3) e = std::max(e, c[2] - 5.0 * t - u);
  if (n >= 4) e = std::max(e, c[3] - 7.0 * t - u);
  base = K * (u + e);
  tangent = K * t;
}

// Expects the caller to hold _opMutex and to have unregistered the tuner, as EVT_CALCULATE does.
void CollisionThresholdTuner::_calcThresholds() {
  tuningActive.store(false);
  Table M;
  // There is a single error pair per joint, so the three kinds of motion are merged into their
  // largest error per level.
  for (int r = 0; r < kLevelRows; ++r)
    for (int j = 0; j < kJoints; ++j)
      M[r][j] = std::max(
          {std::fabs(jointErrorTable[r][j]), std::fabs(taskErrorTable[r][j]), std::fabs(constVelErrorTable[r][j])});
  // With a precision of 1.0 the thresholds lie 25 percent above the measured values: a flat peak
  // of 8 gives 10.
  const double K = 1.25 * precision;

  for (int j = 0; j < kJoints; ++j) {
    double AJ = 0.0, AT = 0.0, AC = 0.0, AE = 0.0;
    switch (spaceOption) {
      case kJointAndTask:
        AJ = columnMax(jointTorqueTable, j);
        AT = columnMax(taskTorqueTable, j);
        AC = columnMax(constVelTorqueTable, j);
        AE = std::max({columnMax(jointErrorTable, j), columnMax(taskErrorTable, j), columnMax(constVelErrorTable, j)});
        break;
      case kJointOnly:
        AJ = columnMax(jointTorqueTable, j);
        AE = columnMax(jointErrorTable, j);
        break;
      case kTaskOnly:
        AT = columnMax(taskTorqueTable, j);
        AC = columnMax(constVelTorqueTable, j);
        AE = std::max(columnMax(taskErrorTable, j), columnMax(constVelErrorTable, j));
        break;
      // An unknown option leaves all four peaks at 0, so the joint ends up with its starting
      // thresholds.
      default: break;
    }
    double column[kLevelRows];
    double* out = results[j];
    // Fitted bases are raised to the least thresholds (see the header).
    auto atLeast = [](double& base, double least) { base = std::max(base, least); };
    const bool all = spaceOption == kJointAndTask;
    // With both spaces chosen the fit runs even for a peak of 0; the starting values written at
    // the end of the loop then replace it.
    if (all || (spaceOption == kJointOnly && AJ != 0.0)) {
      for (int r = 0; r < kLevelRows; ++r) column[r] = jointTorqueTable[r][j];
      _fitLine(column, AJ, K, "joint", out[kJTorqueBase], out[kJTorqueTangent]);
      atLeast(out[kJTorqueBase], kLeastTorqueThreshold);
    }
    if (all || (spaceOption == kTaskOnly && AT != 0.0)) {
      for (int r = 0; r < kLevelRows; ++r) column[r] = taskTorqueTable[r][j];
      _fitLine(column, AT, K, "task", out[kTTorqueBase], out[kTTorqueTangent]);
      atLeast(out[kTTorqueBase], kLeastTorqueThreshold);
    }
    if (all || (spaceOption == kTaskOnly && AC != 0.0)) {
      for (int r = 0; r < kLevelRows; ++r) column[r] = constVelTorqueTable[r][j];
      _fitConstVel(column, AC, maxConstVelLevel, K, out[kTConstVelTorqueBase], out[kTConstVelTorqueTangent]);
      atLeast(out[kTConstVelTorqueBase], kLeastTorqueThreshold);
    }
    if (AE != 0.0) {
      for (int r = 0; r < kLevelRows; ++r) column[r] = M[r][j];
      _fitLine(column, AE, K, "err", out[kErrBase], out[kErrTangent]);
      atLeast(out[kErrBase], kLeastErrorThreshold);
    }
    // Kinds that recorded nothing keep the thresholds the tuning began with.
    const double* start = startThresholds[j];
    if (AJ == 0.0) out[kJTorqueBase] = start[kJTorqueBase], out[kJTorqueTangent] = start[kJTorqueTangent];
    if (AT == 0.0) out[kTTorqueBase] = start[kTTorqueBase], out[kTTorqueTangent] = start[kTTorqueTangent];
    if (AC == 0.0)
      out[kTConstVelTorqueBase] = start[kTConstVelTorqueBase],
      out[kTConstVelTorqueTangent] = start[kTConstVelTorqueTangent];
    // Errors that round to 0 at four decimals count as none, even though a fit was made: 0.00004
    // gives round(0.4) = 0 and keeps the starting pair, while 0.00006 keeps the fitted one.
    if (std::round(AE * 10000.0) == 0.0) out[kErrBase] = start[kErrBase], out[kErrTangent] = start[kErrTangent];
  }
  // Set after the last joint is written, so getCalculationResult does not hand out a half-filled
  // table.
  resultReady.store(true);
}

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
