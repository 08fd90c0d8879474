// Constant-velocity feasibility check: can the arm hold the commanded TCP
// speed along the cruising part of a constant-velocity move, within fixed
// joint velocity, acceleration and torque limits?
//
// The path is sampled every ten control periods of the move's duration. At
// each sample the inverse kinematics gives q, and the pseudo-inverse of the
// task Jacobian the path derivatives q' and q''. The joint limits then become
// linear constraints on (ṡ², s̈). A backward pass of linear programmes gives
// the interval of squared path speeds from which the end can still be reached
// at rest; a forward pass takes the fastest admissible speed from the start.
// Where that speed falls below the commanded one inside the cruise, the
// stretch or blend is reported and lower levels are recommended.
//
// The check never changes what a concurrent move could use: it plans with its
// own limits computed from the requested levels, its own path check, its own
// scratch model and tool binding. The task levels in force stay as they are.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "controller/MotionLimits.h"
#include "controller/PoseArrays.h"
#include "controller/PseudoInverse.h"
#include "controller/ZorvController.h"
#include "foundation/lp/TwoVariableLinearProgram.h"
#include "foundation/paths/CheckConstVelocityTaskmoveInterpolator.h"

namespace TOLMZorv {

namespace {

constexpr double kInf = 1e20;  // the linear programmes' infinity
constexpr double kTol = 1e-6;
constexpr double kEndMargin = 5e-6;  // m before the path end where sampling stops
constexpr double kTieBreak = 1e-9;
constexpr int kPeriodsPerSample = 10;

/// Joint velocity limits of the check, (rad/s)²: 159 °/s for joints 1 to 3,
/// 179 °/s for joints 4 to 6.
const double kJointVelSq[6] = {7.701032989627779, 7.701032989627779, 7.701032989627779,
                               9.76024674738593,  9.76024674738593,  9.76024674738593};
constexpr double kJointAcc = 100.0;  // rad/s²

// Two variables, 19 rows: solved exactly in the plane (the general solver,
// qpOASESWrapper on CLP, answers the same: tested side by side).
using LinearProgram = TOLMMotion::TwoVariableLP<19>;
using Checker = TOLMFoundation::CheckConstVelocityTaskmoveInterpolator;

/// Task linear velocity limit of a velocity level, m/s.
double taskVelocityOfLevel(int level) { return taskLimitsOfLevels(level, ZORV_MIN_LEVEL).linearVelocity; }

/// The constraint rows 0 to 17 of one sample and its variable bounds.
struct Sample {
  double s = 0.0;
  LinearProgram::Matrix A = LinearProgram::Matrix::Zero();
  LinearProgram::RowVector lbA = LinearProgram::RowVector::Zero();
  LinearProgram::RowVector ubA = LinearProgram::RowVector::Zero();
  Eigen::Vector2d lb = Eigen::Vector2d::Zero();
  Eigen::Vector2d ub = Eigen::Vector2d::Zero();
  double lo = 0.0, hi = 0.0;  // reachable interval of ṡ²
  double sdotSq = 0.0;        // forward pass
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

/// Everything one check works on, allocated per check (the path check and the
/// scratch model are large; nothing here is on the real-time path).
struct Work {
  explicit Work(const Zorv7& model) : model(model) {}
  Zorv7 model;
  TaskKinematics kin;
  Checker checker;
  LinearProgram lp;
  std::vector<Sample, Eigen::aligned_allocator<Sample>> samples;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

/// Rewinds the path-length profile so that it can be sampled at any time.
void rewind(Checker& checker) {
  checker.pathProfile.curSeg = 0;
  for (int i = 0; i < checker.pathProfile.segCount; ++i) checker.pathProfile.segments[i].reset();
}

using Vector6d = ZorvController::Vector6d;
using Matrix6d = ZorvController::Matrix6d;
using Matrix62 = ZorvController::Matrix62;
using TaskPosition = ZorvController::TaskPosition;
using TaskVelocity = ZorvController::TaskVelocity;

/// Ends a check before it ran to the end: `result` (0 no result, 1 no
/// cruise, 2 inner waypoints without a blend) and no recommended levels. False,
/// what the check answers then.
bool stopCheck(ZorvController& c, int result) {
  c.constVelCheckResult = result;
  c.constVelRecommendedVelLevel = 0;
  c.constVelRecommendedAccLevel = 0;
  return false;
}

/// Own copies of everything: TCP poses in the base frame, limits of the
/// requested levels (already clamped). The task velocity limit V, m/s.
double copyInputs(ZorvController& c, Work& work, const double* tcp, int Lv, int La) {
  work.model.refFrameTransform = LieGroup::HTransform(Eigen::Matrix4d::Identity());
  c._setTCPSim(tcp, work.model, work.kin);
  const TaskLimits limits = taskLimitsOfLevels(Lv, La);
  const double V = limits.linearVelocity;
  work.checker.setLimits(V, limits.angularVelocity, limits.linearAcceleration, limits.angularAcceleration);
  return V;
}

/// planCruise: a cruise to check, no result yet.
constexpr int kCruiseFound = -1;

/// Path, profile and cruise (path lengths cruise[0] to cruise[1]):
/// kCruiseFound, or the check's result when it ends here: 0 no path or no
/// profile, 1 no cruise, 2 inner waypoints without a blend (listed in
/// constVelWarningList).
int planCruise(ZorvController& c, Checker& checker, const TaskPosition* poses, const double* radii, int n,
               double cruise[2]) {
  if (!checker.checkPath(poses, n, radii)) return 0;
  TOLMMotion::TrajSegment& profile = checker.pathProfile.segments[0];
  double cruiseTimes[2];
  // A profile that could not be planned has no cruise to check.
  if (!profile.getCrusingTime(cruiseTimes, cruise)) return 0;
  rewind(checker);
  if (cruise[1] - cruise[0] < kTol) return 1;

  for (int j = 1; j <= n - 2; ++j)
    if (checker.positionPath.cornerKappas[j - 1] < 0.0) c.constVelWarningList.push_back(j);
  if (!c.constVelWarningList.empty()) return 2;
  return kCruiseFound;
}

/// The fixed joint limits of the check as bounds of the constraint rows.
struct JointBounds {
  Vector6d tauMax, tauMin, velHi, velLo, accHi, accLo;
};

JointBounds jointBounds() {
  JointBounds b;
  for (int k = 0; k < 6; ++k) {
    b.tauMax[k] = ZORV_JOINT_TORQUE_LIMIT[k];
    b.tauMin[k] = -ZORV_JOINT_TORQUE_LIMIT[k];
    b.velHi[k] = kJointVelSq[k];
    b.velLo[k] = 0.0;
    b.accHi[k] = kJointAcc;
    b.accLo[k] = -kJointAcc;
  }
  return b;
}

/// The pose X and its path derivatives X', X'' at path length s (the last
/// waypoint from S − kTol on, without derivatives). tau carries the profile
/// time of the sample before.
void pathAt(Checker& checker, int n, double S, double s, double& tau, TaskPosition& X, TaskVelocity& Xs,
            TaskVelocity& Xss) {
  if (s >= S - kTol) {
    X = TaskPosition(checker.waypointRotations[n - 1], checker.endPosition);
    return;
  }
  int k = 0;
  while (k + 1 < n && checker.waypointPathLengths[k + 1] <= s) ++k;
  checker.rotationIndex = k;
  if (s == 0.0) {
    tau = 0.0;
  } else {
    TOLMFoundation::internal::timeToReach(checker.pathProfile, s, tau);
  }
  rewind(checker);
  checker.checkTraj(checker.startTime + tau, X, Xs, Xss);
}

/// Rows 0 to 17 of a sample at joint position q with path derivatives q', q''
/// (torque, acceleration, joint velocity), row 18's coefficients and the
/// bounds of the task speed limit V.
void constraintRows(const ZorvController& c, Work& work, const JointBounds& b, const Vector6d& q, const Vector6d& qs,
                    const Vector6d& qss, double V, double ds, Sample& smp) {
  Matrix62 A;
  Vector6d hi, lo;
  c.getTorqueConstraint(work.model, q, qs, qss, b.tauMax, b.tauMin, A, hi, lo);
  smp.A.topRows<6>() = A;
  smp.lbA.head<6>() = lo;
  smp.ubA.head<6>() = hi;
  c.getAccelerationConstraint(q, qs, qss, b.accHi, b.accLo, A, hi, lo);
  smp.A.middleRows<6>(6) = A;
  smp.lbA.segment<6>(6) = lo;
  smp.ubA.segment<6>(6) = hi;
  c.getVelocityConstraint(q, qs, qss, b.velHi, b.velLo, A, hi, lo);
  smp.A.middleRows<6>(12) = A;
  smp.lbA.segment<6>(12) = lo;
  smp.ubA.segment<6>(12) = hi;
  smp.A.row(18) << 1.0, 2.0 * ds;
  c.getTaskVelocityConstraint(work.model, work.kin, q, qs, V, smp.ub, smp.lb);
}

/// The constraints of samples 0 .. count−1 at s_i = i·Δs along the path of
/// length S, the inverse kinematics starting at q0; false when it fails at one.
bool sampleGrid(ZorvController& c, Work& work, int n, const Vector6d& q0, double V, double S, double ds, int count) {
  Zorv7& model = work.model;
  TaskKinematics& kin = work.kin;
  model.q = q0;
  model.qdot.setZero();
  model.update(true);
  double tau = 0.0;
  const JointBounds bounds = jointBounds();
  for (int i = 0; i < count; ++i) {
    Sample& smp = work.samples[i];
    smp.s = i * ds;
    TaskPosition X;
    TaskVelocity Xs, Xss;
    pathAt(work.checker, n, S, smp.s, tau, X, Xs, Xss);
    if (!c._inverse(model, X, kin)) return false;

    // q' = J⁺·X', q'' = J⁺·(X'' − J̇·q'), J̇ taken along q'.
    const Vector6d q = model.q;
    Matrix6d J, Jd, Jplus;
    TaskPosition pos;
    TaskVelocity vel;
    kin.jacobian(model, pos, J);
    rightPseudoInverse(J, Jplus);
    Vector6d xs, xss;
    xs << Xs.w, Xs.v;
    xss << Xss.w, Xss.v;
    const Vector6d qs = Jplus * xs;
    model.qdot = qs;
    model.update(false);
    model.updateJacobian(false);
    kin.jacobian(model, pos, vel, J, Jd);
    const Vector6d qss = Jplus * (xss - Jd * qs);

    constraintRows(c, work, bounds, q, qs, qss, V, ds, smp);
    // The next sample's inverse kinematics starts here, at rest.
    model.q = q;
  }
  return true;
}

/// Backward pass: squared speeds from which the end is still reachable
/// (lo, hi of every sample); false when a programme has no solution.
bool backwardPass(Work& work, int count) {
  LinearProgram& lp = work.lp;
  Eigen::Vector2d x;
  const Eigen::Vector2d maximise(-1.0, kTieBreak), minimise(1.0, kTieBreak);
  double nextLo = 0.0, nextHi = 0.0;
  for (int i = count - 1; i >= 0; --i) {
    Sample& smp = work.samples[i];
    smp.lbA[18] = nextLo;
    smp.ubA[18] = nextHi;
    if (!lp.solveLinearProblem(maximise, smp.A, smp.lb, smp.ub, smp.lbA, smp.ubA, x)) return false;
    smp.hi = x[0];
    if (!lp.solveLinearProblem(minimise, smp.A, smp.lb, smp.ub, smp.lbA, smp.ubA, x)) return false;
    smp.lo = x[0];
    nextLo = smp.lo;
    nextHi = smp.hi;
  }
  return true;
}

/// Forward pass: the fastest admissible acceleration from rest. Row 18
/// keeps each step inside the next sample's reachable interval, so a
/// failure here means the programmes contradict each other: false, no result.
bool forwardPass(Work& work, int count, double ds) {
  LinearProgram& lp = work.lp;
  Eigen::Vector2d x;
  const Eigen::Vector2d fastest(kTieBreak, -1.0);
  double sdotSq = 0.0;
  for (int i = 0; i < count; ++i) {
    Sample& smp = work.samples[i];
    smp.sdotSq = sdotSq;
    const Eigen::Vector2d lb(sdotSq, -kInf), ub(sdotSq, kInf);
    if (!lp.solveLinearProblem(fastest, smp.A, lb, ub, smp.lbA, smp.ubA, x)) return false;
    sdotSq += 2.0 * ds * x[1];
  }
  return true;
}

/// Comparison inside the cruise: the samples' speeds recorded, the slowest
/// in the cruise in vMin, the stretches and blends slower than V listed;
/// false when a squared speed is negative beyond rounding.
bool compareCruise(ZorvController& c, const Work& work, int n, double V, const double cruise[2], int count,
                   double& vMin, bool& violation) {
  int lastKind = 0, lastIndex = -1;  // 1 stretch, 2 blend
  c.constVelSamplePathLengths.reserve(count);
  c.constVelSampleSpeeds.reserve(count);
  for (int i = 0; i < count; ++i) {
    const Sample& smp = work.samples[i];
    double sq = smp.sdotSq;
    if (sq < 0.0) {
      if (sq <= -kTol) return false;
      sq = -sq;
    }
    const double v = std::sqrt(sq);
    c.constVelSamplePathLengths.push_back(smp.s);
    c.constVelSampleSpeeds.push_back(v);
    if (!(smp.s > cruise[0] && smp.s < cruise[1])) continue;
    vMin = std::min(vMin, v);
    if (!(V - kTol > v)) continue;
    violation = true;
    for (int j = 0; j < n; ++j) {
      const auto& range = work.checker.waypointBlendRanges[j];
      if (range.first >= smp.s) {
        if (lastKind != 1 || lastIndex != j) c.constVelIntervalList.push_back(j);
        lastKind = 1;
        lastIndex = j;
        break;
      }
      if (range.second >= smp.s) {
        if (lastKind != 2 || lastIndex != j) c.constVelBlendList.push_back(j);
        lastKind = 2;
        lastIndex = j;
        break;
      }
    }
  }
  return true;
}

/// Sampling grid of N grid points (N > 2): samples 0 .. N−2 at s_i = i·Δs;
/// grid point N−1 (beyond the last sample) is where the arm must be at rest.
/// The constraints, both passes and the comparison inside the cruise; false
/// when one of them gives no result.
bool checkSamples(ZorvController& c, Work& work, int n, const Vector6d& q0, double V, int N, const double cruise[2],
                  double& vMin, bool& violation) {
  const double S = work.checker.waypointPathLengths[n - 1];
  const int count = N - 1;
  const double ds = (S - kEndMargin) / (N - 2);
  work.samples.resize(count);
  if (!sampleGrid(c, work, n, q0, V, S, ds, count)) return false;
  if (!backwardPass(work, count)) return false;
  if (!forwardPass(work, count, ds)) return false;
  return compareCruise(c, work, n, V, cruise, count, vMin, violation);
}

/// The outcome of a check that ran to the end at the (clamped) levels Lv, La.
/// A recheck at the recommended levels answers "feasible at these levels"; a
/// recheck in which no level fits stays a failure. True.
bool finishCheck(ZorvController& c, int Lv, int La, bool violation, double vMin, bool recheck) {
  int recVel = 0, recAcc = 0;
  int result = ZorvController::constVelRecommendLevels(Lv, La, violation, vMin, recVel, recAcc);
  if (recheck && result != 0) result = 3;
  c.constVelCheckResult = result;
  c.constVelRecommendedVelLevel = recVel;
  c.constVelRecommendedAccLevel = recAcc;
  return true;
}

}  // namespace

int ZorvController::constVelSampleCount(double duration, double period) {
  if (!(period > 0.0) || !(duration > 0.0)) return 0;
  const double n = std::floor(duration / (kPeriodsPerSample * period));
  return n >= CONST_VEL_CHECK_MAX_SAMPLES ? CONST_VEL_CHECK_MAX_SAMPLES : static_cast<int>(n);
}

// Lower the velocity level, and the acceleration level with it, until the
// commanded speed is one the path allows everywhere.
int ZorvController::constVelRecommendLevels(int velLevel, int accLevel, bool violation, double vMin, int& recVel,
                                            int& recAcc) {
  recVel = velLevel;
  recAcc = accLevel;
  if (!violation) return 4;
  while (taskVelocityOfLevel(recVel) - kTol > vMin) {
    if (--recVel == 0) {
      recAcc = 0;
      return 0;
    }
  }
  // Never below the slowest level: 0 or less is no level at all.
  recAcc = std::max(1, accLevel - (velLevel - recVel));
  return 3;
}

void ZorvController::resetCheckConstVelParam() {
  constVelIntervalList.clear();
  constVelBlendList.clear();
  constVelWarningList.clear();
  constVelRecommendedVelLevel = 0;
  constVelRecommendedAccLevel = 0;
  constVelCheckResult = 0;
}

void ZorvController::getVelocityConstraint(const Vector6d& /*q*/, const Vector6d& qs, const Vector6d& /*qss*/,
                                           const Vector6d& upper, const Vector6d& lower, Matrix62& A, Vector6d& hi,
                                           Vector6d& lo) const {
  A.col(0) = qs.cwiseAbs2();
  A.col(1).setZero();
  hi = upper;
  lo = lower;
}

void ZorvController::getAccelerationConstraint(const Vector6d& /*q*/, const Vector6d& qs, const Vector6d& qss,
                                               const Vector6d& upper, const Vector6d& lower, Matrix62& A, Vector6d& hi,
                                               Vector6d& lo) const {
  A.col(0) = qss;
  A.col(1) = qs;
  hi = upper;
  lo = lower;
}

// With q̇ = q'·ṡ and q̈ = q'·s̈ + q''·ṡ², the torque M·q̈ + C(q, q̇)·q̇ + g is
// (M·q'' + C(q, q')·q')·ṡ² + M·q'·s̈ + g. The velocity products come from the
// model's stored twists, so the model is updated with q' as its velocity.
void ZorvController::getTorqueConstraint(Zorv7& model, const Vector6d& q, const Vector6d& qs, const Vector6d& qss,
                                         const Vector6d& tauMax, const Vector6d& tauMin, Matrix62& A, Vector6d& hi,
                                         Vector6d& lo) const {
  model.q = q;
  model.qdot = qs;
  model.qddot = qss;
  model.update(false);
  model.idyn_gravity(gravity);
  const Vector6d g = model.tau;
  model.idyn_momentum(qs);
  A.col(1) = model.tau;
  model.idyn(qs, qss);
  A.col(0) = model.tau;
  hi = tauMax - g;
  lo = tauMin - g;
}

void ZorvController::getTaskVelocityConstraint(Zorv7& model, const TaskKinematics& kin, const Vector6d& q,
                                               const Vector6d& qs, double V, Eigen::Vector2d& hi,
                                               Eigen::Vector2d& lo) const {
  model.q = q;
  model.qdot = qs;
  model.update(false);
  TaskPosition pos;
  TaskVelocity vel;
  kin.kinematics(model, pos, vel);
  const double L = vel.v.squaredNorm();
  hi << (L > 0.0 ? V * V / L : kInf), kInf;
  lo << 0.0, -kInf;
}

bool ZorvController::checkConstVelPoses(const TaskPosition* poses, const double* radii, int n, const Vector6d& q0,
                                        const double* tcp, int velLevel, int accLevel, bool recheck) {
  std::lock_guard<std::mutex> checkLock(constVelCheckMutex);
  resetCheckConstVelParam();
  constVelSamplePathLengths.clear();
  constVelSampleSpeeds.clear();
  if (!poses || !radii || !tcp || n < 2 || n > Checker::MAX_WAYPOINTS) return stopCheck(*this, 0);

  const std::unique_ptr<Work> work(new Work(scratchModel()));
  const int Lv = clampMotionLevel(velLevel);
  const int La = clampMotionLevel(accLevel);
  const double V = copyInputs(*this, *work, tcp, Lv, La);
  double cruise[2];
  const int planned = planCruise(*this, work->checker, poses, radii, n, cruise);
  if (planned != kCruiseFound) return stopCheck(*this, planned);

  const int N = constVelSampleCount(work->checker.pathProfile.totalTime, period);
  double vMin = std::numeric_limits<double>::infinity();
  bool violation = false;
  // Two or fewer grid points leave no stretch between samples (Δs = S'/0).
  if (N > 2 && !checkSamples(*this, *work, n, q0, V, N, cruise, vMin, violation)) return stopCheck(*this, 0);
  return finishCheck(*this, Lv, La, violation, vMin, recheck);
}

bool ZorvController::checkConstVelWaypoint(const std::vector<TOLMMotion::Waypoint>& waypoints,
                                           TOLMMotion::WaypointOffset offset, const double* tcp, const double* refFrame,
                                           int velLevel, int accLevel, bool recheck) {
  const int n = static_cast<int>(waypoints.size());
  // Fewer than two or more than the path holds: no result (the core refuses).
  if (n < 2 || n > MAX_WAYPOINTS || !tcp || !refFrame)
    return checkConstVelPoses(nullptr, nullptr, 0, Vector6d::Zero(), tcp, velLevel, accLevel, recheck);
  const LieGroup::Rotation FR = PoseArrays::uvwRotation(refFrame);
  const Eigen::Vector3d Ft(refFrame[0], refFrame[1], refFrame[2]);
  const Eigen::Vector3d o(offset.x, offset.y, offset.z);
  std::vector<TaskPosition, Eigen::aligned_allocator<TaskPosition>> poses(n);
  std::vector<double> radii(n);
  Vector6d q0;
  for (int i = 0; i < n; ++i) {
    // The record packs its doubles at 4-byte offsets: copied out element by
    // element through the record.
    const TOLMMotion::Waypoint& wp = waypoints[i];
    double p[6];
    for (int k = 0; k < 6; ++k) p[k] = wp.p[k];
    if (i == 0)
      for (int k = 0; k < 6; ++k) q0[k] = wp.q[k];
    // A relative waypoint is resolved from the arm's pose when the move
    // starts, which the check does not know: refused rather than checked as
    // some other path.
    if (wp.type != TOLMMotion::Waypoint::ABSOLUTE)
      return checkConstVelPoses(nullptr, nullptr, 0, Vector6d::Zero(), tcp, velLevel, accLevel, recheck);
    const LieGroup::Rotation R = PoseArrays::uvwRotation(p);
    Eigen::Vector3d d(p[0], p[1], p[2]);
    if (offset.kind == TOLMMotion::WaypointOffset::REFERENCE_FRAME)
      d += o;
    else if (offset.kind == TOLMMotion::WaypointOffset::WAYPOINT)
      d += R * o;
    poses[i] = TaskPosition(FR * R, FR * d + Ft);
    radii[i] = wp.blendRadius;
  }
  return checkConstVelPoses(poses.data(), radii.data(), n, q0, tcp, velLevel, accLevel, recheck);
}

}  // namespace TOLMZorv
