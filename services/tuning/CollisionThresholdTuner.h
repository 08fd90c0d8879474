#pragma once
// Learns the six joints' collision thresholds from what the arm does while the
// collision-tuning program plays its taught motions at velocity levels 1, 3,
// 5, 7 and 9: per joint, per kind of motion (joint path, task path,
// constant-velocity task move) and per level it keeps the largest joint
// position error and the largest smoothed external-torque estimate, then fits
// per joint a line over the levels that lies on or above every recorded value
// and scales it by a safety factor K = 1.25 x precision.
//
// Smoothing is the control cycle's collision check itself
// (controller/CollisionWindow.h: the mean of the 40 previous estimates, then
// the window advances), so the thresholds are learned from the very signal
// they are later compared with. Each kind keeps a window of that layout (40
// rows of 6 joints).
//
// Threads. collectTuningInMotion runs on the control task's real-time thread,
// reached through the static executeRealtime while this tuner is current; it
// allocates nothing, locks nothing and prints nothing. startTuning,
// stopTuning, handleEvent and the calculation run on the tuning program's
// thread or a command thread and are serialised by `_opMutex`, which the
// real-time side never takes. A tuner stops being current only once no
// real-time call is inside it (`_leaveCurrent`), and collected values are
// cleared only after that, so the real-time thread never feeds a tuner that
// is being cleared, calculated or destroyed. The level indices and the flags
// that both sides read are atomics.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "controller/CollisionWindow.h"
#include "controller/ParameterBounds.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace Service {
namespace AutoTuning {

class CollisionThresholdTuner {
 public:
  static constexpr int kJoints = 6;
  /// Level rows: row L holds velocity level 2L + 1.
  static constexpr int kLevelRows = 5;
  /// Values per joint, in the controller's threshold order.
  static constexpr int kValues = 8;
  /// Largest constant-velocity level a row exists for.
  static constexpr int kMaxConstVelLevel = 9;
  /// The least thresholds a fit gives (torque N·m, error rad), the floors of
  /// the controller's threshold bounds: below them the recorded values are
  /// the joints' friction and the estimate's and the tracking's own noise
  /// (the drives' torque steps, the bus's one-cycle delay), not a property of
  /// the motion, and a rerun of the same program, or another program moving
  /// a joint this one left still, would trip on them.
  static constexpr double kLeastTorqueThreshold = ParameterBounds::kMinThresholdTorque;
  static constexpr double kLeastErrorThreshold = ParameterBounds::kMinThresholdError;

  /// Index of each value within a joint's row of results.
  enum ThresholdIndex : int {
    kJTorqueBase = 0,
    kJTorqueTangent = 1,
    kTTorqueBase = 2,
    kTTorqueTangent = 3,
    kTConstVelTorqueBase = 4,
    kTConstVelTorqueTangent = 5,
    kErrBase = 6,
    kErrTangent = 7,
  };
  /// Codes of handleEvent.
  enum EventCode : int {
    EVT_LEVEL_START = 100,  ///< value: the velocity level whose row collects
    EVT_LEVEL_END = 101,    ///< stop collecting
    EVT_START = 200,        ///< clear everything collected and become current
    EVT_CALCULATE = 201,    ///< leave, compute the thresholds (only while still active and after samples)
    EVT_ABORT = 202,        ///< leave, stop, collision sensitivity back to 3
    EVT_STOP = 203,         ///< leave, stop
  };
  /// Space options: which kinds of motion are learned.
  enum SpaceOption : int32_t { kJointAndTask = 0, kJointOnly = 1, kTaskOnly = 2 };

  using Window = TOLMControl::CollisionWindow::History;  ///< [40 rows][6 joints], row 0 newest
  using Table = double[kLevelRows][kJoints];             ///< [level row][joint]
  using Results = double[kJoints][kValues];

  CollisionThresholdTuner();
  /// Leaves `_currInstance` first when this tuner is current.
  virtual ~CollisionThresholdTuner();
  CollisionThresholdTuner(const CollisionThresholdTuner&) = delete;
  CollisionThresholdTuner& operator=(const CollisionThresholdTuner&) = delete;

  void setController(ZorvController* c) { controller = c; }
  /// "zorvSHM": the control status bytes and the control record are read from it.
  void setShmemManager(TOLMFramework::ShmemManager* m) { shmemManager = m; }

  /// False without a controller or a block. Otherwise stores the option and
  /// the safety factor, sets the controller's collision sensitivity to 6
  /// (detection off while the arm runs at level 9), keeps the controller's
  /// thresholds as the starting values and becomes active.
  bool startTuning(int spaceOption, double precision);
  /// Only while active: inactive, no result, level -1, everything collected
  /// cleared.
  void stopTuning();
  /// N = the largest positive level of the list (0: none), at most 9, so that
  /// the constant-velocity row N / 2 always exists.
  void getConstInfo(const std::vector<int>& levels);
  /// The 6 x 8 results once calculated, else null.
  const double (*getCalculationResult() const)[kValues];
  void handleEvent(int code, int value);

  /// One real-time cycle's sample (see the class comment).
  void collectTuningInMotion();
  /// Real-time entry: feeds the current tuner, if any.
  static void executeRealtime();
  /// The tuner the real-time cycle feeds, or null.
  static CollisionThresholdTuner* currentInstance() { return _currInstance.load(); }

  /// Clears the result flag, the smoothed values, maxima, tables, windows,
  /// position errors and results.
  void _initCalcValues();
  /// Fits every joint (tuning becomes inactive, results ready).
  void _calcThresholds();

  /// Line fit over the rows of levels 1, 3, 5, 7, 9 with maximum `maximum`;
  /// `name` goes into the print of the degenerate case. Base and tangent
  /// already scaled by K.
  static void _fitLine(const double a[kLevelRows], double maximum, double K, const char* name, double& base,
                       double& tangent);
  /// Constant-velocity fit up to the row of level `maxLevel` (0 to 9).
  static void _fitConstVel(const double c[kLevelRows], double maximum, int maxLevel, double K, double& base,
                           double& tangent);

  // --- data model ----------------------------------------------------------------
  ZorvController* controller = nullptr;                 ///< not owned
  TOLMFramework::ShmemManager* shmemManager = nullptr;  ///< "zorvSHM", not owned
  SharedData::RobotControlSharedData controlData;       ///< copy of the cycle's control record
  SharedData::ControlStatusRecord controlStatus;        ///< copy of the control status bytes
  std::atomic<bool> tuningActive{false};
  std::atomic<bool> resultReady{false};
  int32_t spaceOption = kJointAndTask;
  std::atomic<int32_t> levelIndex{-1};         ///< row of joint and task samples; -1 not collecting
  std::atomic<int32_t> constVelLevelIndex{0};  ///< row of constant-velocity samples
  double precision = 1.3;

  // Per kind: the last smoothed estimate and its largest value since the
  // start, per joint (N·m).
  double jointSmoothed[kJoints] = {}, jointMax[kJoints] = {};
  double taskSmoothed[kJoints] = {}, taskMax[kJoints] = {};
  double constVelSmoothed[kJoints] = {}, constVelMax[kJoints] = {};
  /// Per row and joint: the smoothed value that set a new running maximum
  /// while that row collected (N·m).
  Table jointTorqueTable = {}, taskTorqueTable = {}, constVelTorqueTable = {};
  Window jointWindow = {}, taskWindow = {}, constVelWindow = {};
  Results results = {};
  Results startThresholds = {};
  // Per kind: the last desired-minus-actual joint position (rad) and per row
  // the largest absolute one.
  double jointPosError[kJoints] = {};
  Table jointErrorTable = {};
  double taskPosError[kJoints] = {};
  Table taskErrorTable = {};
  double constVelPosError[kJoints] = {};
  Table constVelErrorTable = {};
  int32_t maxConstVelLevel = 0;  ///< N
  /// Samples of a learned kind of motion since the start: a run that took
  /// none (its moves did not move, or none of them is of a kind the space
  /// option learns) measured nothing and ends without thresholds.
  int64_t samplesRecorded = 0;

 private:
  /// Tests hold the operations' lock through it.
  friend class CollisionThresholdTunerProbe;
  /// Stops being current, then waits until no real-time call is inside.
  void _leaveCurrent();
  /// Waits until no real-time call is inside any tuner.
  static void _waitRealtimeIdle();
  /// stopTuning's work; `fromRealtime`: the real-time thread itself (no wait).
  void _stop(bool fromRealtime);

  static std::atomic<CollisionThresholdTuner*> _currInstance;
  /// Real-time calls inside executeRealtime right now.
  static std::atomic<int> _realtimeInside;
  /// Serialises the operations of the non-real-time threads.
  std::mutex _opMutex;
};

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
