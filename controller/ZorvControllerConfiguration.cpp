// The callers' side of the TCP and reference-frame handshake (reservations,
// apply requests, getters), the reference-frame constructions and the
// mount-angle trial, which reads the hold and never leaves it.
//
// Threads. Callers take `configMutex`; the real-time cycle never does and
// sees the handshake only through `configStatus` (0 idle, 1 reserved, 2 apply
// requested, 3 applying). Reserved settings are written under the mutex while
// the status is below 2; the cycle reads them only in state 3 and writes the
// applied settings only then, publishing them (`applied`) for the getters,
// which take no lock: a busy configuration (a mount-angle trial, a request
// pending behind a move) keeps no getter waiting, and a getter always
// answers what is in force. Every wait here is bounded by
// `configWaitTimeout`: a request left pending by a long move must not block
// every pendant and program thread behind the mutex.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <Eigen/Geometry>

#include "controller/ParameterBounds.h"
#include "controller/PoseArrays.h"
#include "controller/PoseBounds.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

namespace {

using Clock = std::chrono::steady_clock;
using LieGroup::Displacement;
using LieGroup::HTransform;
using TOLMMotion::Config::ReferenceFrameRaw;

constexpr double kCollinear = 1e-16;                  // |n|² below which three points fix no plane
constexpr double kAllZero = 1e-12;                    // a request whose entries are all this small means "base"
constexpr double kMountDrift = 0.008726646259971648;  // rad (0.5°) a joint may drift in the trial
constexpr double kMountSpeed = 0.08726646259971647;   // rad/s (5°/s) a joint may turn in the trial
constexpr double kDegToRad = 0.017453292519943295;
constexpr const char* kMountFailed = "ZorvController: Update Robot Mount Angle Failed.";
constexpr const char* kCycleDidNotTakeIt =
    "ZorvController: Update Robot Mount Angle Failed. The control cycle did not take it!";

constexpr int kStatusIdle = 0;
constexpr int kStatusReserved = 1;
constexpr int kStatusRequested = 2;
constexpr int kStatusApplying = 3;

void pollPause() { std::this_thread::sleep_for(std::chrono::microseconds(250)); }

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// Takes `m`, trying every 250 µs until `deadline`. (A plain try-lock loop
/// rather than a timed mutex: the clock-based timed lock is invisible to the
/// thread checker, which then reports every exchange it guards.)
bool lockBefore(std::mutex& m, Clock::time_point deadline) {
  while (!m.try_lock()) {
    if (Clock::now() >= deadline) return false;
    pollPause();
  }
  return true;
}

/// Watches the controller time while a command waits on it: the cycle counts
/// as stalled only when the time has not moved for `limit` seconds of wall
/// time. A slow cycle (a loaded machine) still advances and is waited for.
class StallWatch {
 public:
  StallWatch(double time, double limit) : last_(time), limit_(limit), deadline_(after(limit)) {}
  bool stalled(double time) {
    if (time != last_) {
      last_ = time;
      deadline_ = after(limit_);
      return false;
    }
    return Clock::now() >= deadline_;
  }

 private:
  double last_;
  double limit_;
  Clock::time_point deadline_;
};

bool allFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool nearZero(const Displacement& p1, const Displacement& p2, const Displacement& p3) {
  return p1.cwiseAbs().maxCoeff() < kAllZero && p2.cwiseAbs().maxCoeff() < kAllZero &&
         p3.cwiseAbs().maxCoeff() < kAllZero;
}

/// Frame of three points on a plane: x along p1→p2, z the plane's normal,
/// origin p1. False for points on one line.
bool planarFrame(const Displacement& p1, const Displacement& p2, const Displacement& p3, HTransform& T) {
  const Eigen::Vector3d d1 = p2 - p1, d2 = p3 - p1, n = d1.cross(d2);
  if (!(n.squaredNorm() >= kCollinear)) return false;
  Eigen::Matrix3d R;
  R.col(0) = d1.normalized();
  R.col(2) = n.normalized();
  R.col(1) = n.cross(d1).normalized();
  T = HTransform::make(R, p1);
  return true;
}

/// Frame of three points on a circle: origin the centre, x towards p1, z the
/// normal turning from p1 to p2. False for points on one line.
bool circularFrame(const Displacement& p1, const Displacement& p2, const Displacement& p3, HTransform& T) {
  const Eigen::Vector3d d1 = p2 - p1, d2 = p3 - p1, n = d1.cross(d2);
  const double nn = n.squaredNorm();
  if (!(nn >= kCollinear)) return false;
  const Eigen::Vector3d c = p1 + (d1.squaredNorm() * d2.cross(n) + d2.squaredNorm() * n.cross(d1)) / (2.0 * nn);
  const Eigen::Vector3d a = p1 - c, b = p2 - c, m = a.cross(b);
  Eigen::Matrix3d R;
  R.col(0) = a.normalized();
  R.col(2) = m.normalized();
  R.col(1) = m.cross(a).normalized();
  T = HTransform::make(R, c);
  return true;
}

bool frameOfPoints(int type, const Displacement& p1, const Displacement& p2, const Displacement& p3, HTransform& T) {
  return type == 2 ? planarFrame(p1, p2, p3, T) : circularFrame(p1, p2, p3, T);
}

HTransform identityFrame() { return HTransform(Eigen::Matrix4d::Identity()); }

}  // namespace

// ------------------------------------------------------------- locking -----

bool ZorvController::_lockUpdatingConfig() {
  const Clock::time_point deadline = after(configWaitTimeout);
  if (!lockBefore(configMutex, deadline)) {
    std::printf("ZorvController: the configuration is busy; request dropped after %.3f s\n", configWaitTimeout);
    return false;
  }
  // Reserved settings may change only while no apply is pending.
  while (configStatus == kStatusRequested || configStatus == kStatusApplying) {
    if (Clock::now() >= deadline) {
      std::printf("ZorvController: Timeout for Applying Configuration! [status=%d, types=%d]\n", configStatus.load(),
                  configTypes.load());
      configMutex.unlock();
      return false;
    }
    pollPause();
  }
  return true;
}

void ZorvController::_unlockUpdatingConfig() { configMutex.unlock(); }

// -------------------------------------------------------------------- TCP ---

bool ZorvController::_reserveTCP(const char* movingMessage, const std::function<bool(TCPSetting&)>& change) {
  if (moving) {
    std::printf("%s\n", movingMessage);
    return false;
  }
  if (!_lockUpdatingConfig()) return false;
  TCPSetting reserved = tcpSettingReserved;
  bool ok = change(reserved);
  if (ok && reserved.compensated) {
    // Each part may lie within the tool bound and their sum, the TCP that
    // would be in force, far outside it.
    double sum[3];
    for (int i = 0; i < 3; ++i) sum[i] = reserved.defaultTcp[i] + reserved.compensation[i];
    const PoseBounds::Reason why = PoseBounds::checkPosition(sum, PoseBounds::kToolTranslation, "tool bound");
    if (why.refused()) {
      std::printf("ZorvController : the compensated TCP is refused: %s!\n", why.text);
      ok = false;
    }
  }
  if (ok) {
    tcpSettingReserved = reserved;
    configStatus.exchange(kStatusReserved);
    configTypes.fetch_or(1);
  }
  _unlockUpdatingConfig();
  return ok;
}

bool ZorvController::reserveResetTCP() {
  return _reserveTCP("ZorvController : Reset TCP failed. The robot is already moving!", [](TCPSetting& s) {
    s = TCPSetting();
    return true;
  });
}

bool ZorvController::reserveSetDefaultTCP(const double* tcp, bool dropCompensation) {
  double kept[6] = {0, 0, 0, 0, 0, 0};
  if (tcp != nullptr) {
    const PoseBounds::Reason why = PoseBounds::checkPose(tcp, PoseBounds::kToolTranslation, "tool bound");
    if (why.refused()) {
      std::printf("ZorvController : Change Default TCP failed. %s!\n", why.text);
      return false;
    }
    std::copy(tcp, tcp + 6, kept);
    PoseBounds::wrapAngles(kept);
  }
  return _reserveTCP("ZorvController : Change Default TCP failed. The robot is already moving!", [&](TCPSetting& s) {
    for (int i = 0; i < 6; ++i) s.defaultTcp[i] = kept[i];
    if (dropCompensation) {
      s.compensated = false;
      for (double& c : s.compensation) c = 0.0;
    }
    return true;
  });
}

bool ZorvController::reserveApplyTCPCompensation(const double* compensation) {
  double kept[6] = {0, 0, 0, 0, 0, 0};
  if (compensation != nullptr) {
    const PoseBounds::Reason why = PoseBounds::checkPose(compensation, PoseBounds::kToolTranslation, "tool bound");
    if (why.refused()) {
      std::printf("ZorvController : Apply TCP Comp failed. %s!\n", why.text);
      return false;
    }
    std::copy(compensation, compensation + 6, kept);
    PoseBounds::wrapAngles(kept);
  }
  return _reserveTCP("ZorvController : Apply TCP Comp failed. The robot is already moving!", [&](TCPSetting& s) {
    s.compensated = true;
    if (compensation != nullptr)
      for (int i = 0; i < 6; ++i) s.compensation[i] = kept[i];
    return true;
  });
}

bool ZorvController::reserveRevokeTCPCompensation() {
  return _reserveTCP("ZorvController : Revoke TCP Comp failed. The robot is already moving!", [](TCPSetting& s) {
    s.compensated = false;
    return true;
  });
}

// -------------------------------------------------------- reference frame ---

bool ZorvController::_refuseFrameWhileMoving(int kind) {
  static const char* const kMessages[] = {
      "ZorvController : Reset Reference Frame failed. The robot is already moving!",
      "ZorvController : Change Reference Frame failed. The robot is already moving!",
      "ZorvController : Change Reference Frame Planar failed. The robot is already moving!",
      "ZorvController : Change Reference Frame Circular failed. The robot is already moving!"};
  std::printf("%s\n", kMessages[kind]);
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, kind, 1, time);
  return false;
}

bool ZorvController::_reserveFrame(int type, const HTransform& frame, const Displacement* points,
                                   const ReferenceFrameRaw& raw) {
  if (!_lockUpdatingConfig()) return false;
  refFrameSettingReserved.type = type;
  refFrameSettingReserved.frame = frame;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) refFrameSettingReserved.points[r][c] = points != nullptr ? points[r][c] : 0.0;
  // The raw request changes only with a reservation that succeeds, so that it
  // always describes the reserved frame.
  refFrameRawReserved = raw;
  configStatus.exchange(kStatusReserved);
  configTypes.fetch_or(2);
  _unlockUpdatingConfig();
  return true;
}

bool ZorvController::reserveResetReferenceFrame() {
  std::printf("ZorvController: reserveResetReferenceFrame()\n");
  if (moving) return _refuseFrameWhileMoving(0);
  return _reserveFrame(0, identityFrame(), nullptr, ReferenceFrameRaw());
}

bool ZorvController::_reserveDirect(const HTransform& frame, const ReferenceFrameRaw* raw) {
  if (frame.cwiseAbs().maxCoeff() < kAllZero) return reserveResetReferenceFrame();
  if (moving) return _refuseFrameWhileMoving(1);
  const Eigen::Matrix3d R = frame.R();
  const Eigen::Vector3d p = frame.p();
  // The task kinematics take the rotation block as it is: anything but a
  // proper rotation would distort every task move.
  if (!frame.allFinite() || (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() > 1e-6 ||
      R.determinant() < 0.0) {
    std::printf("ZorvController : Change Reference Frame failed. The frame is not a rotation and a position!\n");
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3, time);
    return false;
  }
  const PoseBounds::Reason why =
      PoseBounds::checkPosition(p.data(), PoseBounds::kWorkspaceTranslation, "workspace bound");
  if (why.refused()) {
    std::printf("ZorvController : Change Reference Frame failed. The origin's %s!\n", why.text);
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3, time);
    return false;
  }
  const HTransform T = HTransform::make(R, p);
  ReferenceFrameRaw own;
  if (raw == nullptr) {
    double pose[6];
    PoseArrays::uvwArray(T, pose);
    own = ReferenceFrameRaw(1, nullptr, pose);
    raw = &own;
  }
  return _reserveFrame(1, T, nullptr, *raw);
}

bool ZorvController::reserveSetReferenceFrameDirect(const HTransform& frame) { return _reserveDirect(frame, nullptr); }

bool ZorvController::_reserveFromPoints(int type, const Displacement& p1, const Displacement& p2,
                                        const Displacement& p3, const ReferenceFrameRaw* raw) {
  if (nearZero(p1, p2, p3)) return reserveResetReferenceFrame();
  if (moving) return _refuseFrameWhileMoving(type);
  HTransform T;
  // Teaching points far away, or three points so nearly on one line that the
  // circle through them is huge, give a frame no cell can hold.
  auto outside = [&](const Eigen::Vector3d& point, const char* what) {
    const PoseBounds::Reason why =
        PoseBounds::checkPosition(point.data(), PoseBounds::kWorkspaceTranslation, "workspace bound");
    if (!why.refused()) return false;
    std::printf("ZorvController : Change Reference Frame failed. The %s's %s!\n", what, why.text);
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, type, 3, time);
    return true;
  };
  if (p1.allFinite() && p2.allFinite() && p3.allFinite() &&
      (outside(p1, "teaching point") || outside(p2, "teaching point") || outside(p3, "teaching point")))
    return false;
  if (!p1.allFinite() || !p2.allFinite() || !p3.allFinite() || !frameOfPoints(type, p1, p2, p3, T)) {
    std::printf(type == 2
                    ? "ZorvController : Change Reference Frame failed. The three points are on one straight line!\n"
                    : "ZorvController : Change Reference Frame failed. The three points cannot decide a circle!\n");
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, type, 2, time);
    return false;
  }
  if (outside(T.p(), "circle centre")) return false;
  const Displacement points[3] = {p1, p2, p3};
  ReferenceFrameRaw own;
  if (raw == nullptr) {
    const double rows[3][3] = {{p1[0], p1[1], p1[2]}, {p2[0], p2[1], p2[2]}, {p3[0], p3[1], p3[2]}};
    own = ReferenceFrameRaw(type, rows, nullptr);
    raw = &own;
  }
  return _reserveFrame(type, T, points, *raw);
}

bool ZorvController::reserveSetReferenceFramePlanar(const Displacement& p1, const Displacement& p2,
                                                    const Displacement& p3) {
  return _reserveFromPoints(2, p1, p2, p3, nullptr);
}

bool ZorvController::reserveSetReferenceFrameCircular(const Displacement& p1, const Displacement& p2,
                                                      const Displacement& p3) {
  return _reserveFromPoints(3, p1, p2, p3, nullptr);
}

bool ZorvController::reserveSetReferenceFrame(int type, const double points[3][3], const double* frame) {
  switch (type) {
    case 0: return reserveResetReferenceFrame();
    case 1: {
      if (frame == nullptr || !allFinite(frame, 6)) {
        std::printf("ZorvController : setReferenceFrame(direct) failed. Parameter error called.\n");
        _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3, time);
        return false;
      }
      const PoseBounds::Reason why = PoseBounds::checkPose(frame, PoseBounds::kWorkspaceTranslation, "workspace bound");
      if (why.refused()) {
        std::printf("ZorvController : setReferenceFrame(direct) failed. %s!\n", why.text);
        _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3, time);
        return false;
      }
      const HTransform T = PoseArrays::uvwTransform(frame);
      const ReferenceFrameRaw raw(1, points, frame);
      return _reserveDirect(T, &raw);
    }
    case 2:
    case 3: {
      if (points == nullptr || !allFinite(&points[0][0], 9)) {
        std::printf(type == 2 ? "ZorvController : setReferenceFrame(planar) failed. Parameter error called.\n"
                              : "ZorvController : setReferenceFrame(circular) failed. Parameter error called.\n");
        _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, type, 3, time);
        return false;
      }
      const ReferenceFrameRaw raw(type, points, frame);
      return _reserveFromPoints(type, Displacement(points[0][0], points[0][1], points[0][2]),
                                Displacement(points[1][0], points[1][1], points[1][2]),
                                Displacement(points[2][0], points[2][1], points[2][2]), &raw);
    }
    default: std::printf("ZorvController : setReferenceFrame Type Error (%d)!\n", type); return false;
  }
}

bool ZorvController::checkReferenceFrame(int type, const double points[3][3], double* frame) {
  if (type == 0) {
    if (frame != nullptr)
      for (int i = 0; i < 6; ++i) frame[i] = 0.0;
    std::printf("ZorvController : checkReferenceFrame() base allzero\n");
    return true;
  }
  if (type == 1) {
    std::printf("ZorvController : checkReferenceFrame() direct notneeded\n");
    return false;
  }
  if ((type != 2 && type != 3) || points == nullptr || frame == nullptr || !allFinite(&points[0][0], 9)) return false;
  HTransform T;
  if (!frameOfPoints(type, Displacement(points[0][0], points[0][1], points[0][2]),
                     Displacement(points[1][0], points[1][1], points[1][2]),
                     Displacement(points[2][0], points[2][1], points[2][2]), T))
    return false;
  PoseArrays::uvwArray(T, frame);
  std::printf(type == 2
                  ? "ZorvController : checkReferenceFrame() planar result={%.3f, %.3f, %.3f, %.3f, %.3f, %.3f}\n"
                  : "ZorvController : checkReferenceFrame() circular result={%.3f, %.3f, %.3f, %.3f, %.3f, %.3f}\n",
              frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]);
  return true;
}

// ------------------------------------------------------- apply and read -----

bool ZorvController::applyConfiguration(bool wait, double timeout) {
  if (!lockBefore(configMutex, after(configWaitTimeout))) {
    std::printf("ZorvController: the configuration is busy; request dropped after %.3f s\n", configWaitTimeout);
    return false;
  }
  const int32_t status = configStatus;
  // Only the cycle moves the status on from 2 or 3, and nothing can be
  // reserved meanwhile: an earlier request already covers everything
  // reserved, so this one only waits with it (bounded) instead of looping.
  if (status == kStatusReserved) configStatus.exchange(kStatusRequested);
  if (status != kStatusIdle && wait) {
    const long polls = static_cast<long>(timeout * 4000.0);
    long count = 0;
    while (configStatus > kStatusReserved) {
      if (++count >= polls) {
        std::printf("ZorvController: Timeout for Applying Configuration! [status=%d, types=%d]\n", configStatus.load(),
                    configTypes.load());
        break;
      }
      pollPause();
    }
  }
  const bool applied = configStatus == kStatusIdle;
  configMutex.unlock();
  return applied;
}

bool ZorvController::applyReservedConfiguration(double timeout) {
  if (timeout < 0.0) timeout = configWaitTimeout;
  if (!lockBefore(configMutex, after(configWaitTimeout))) {
    char line[128];
    std::snprintf(line, sizeof line, "ZorvController: the configuration is busy; request dropped after %.3f s",
                  configWaitTimeout);
    return _refuseConfig(CFG_TCP, kConfigMoving, line);
  }
  int32_t status = configStatus;
  if (status == kStatusReserved) configStatus.exchange(kStatusRequested);
  const Clock::time_point deadline = after(timeout);
  while ((status = configStatus) != kStatusIdle) {
    // No cycle to apply it (before the periods begin, after they end, or on
    // the thread that ticks): applied here with the state, as a tick would.
    if (status == kStatusRequested && !_cycleRunsElsewhere() && onCycle([&] { _processUpdateConfiguration(); }) &&
        configStatus == kStatusIdle)
      break;
    // State 3 (the cycle applying it) lasts a moment of one tick: waited for.
    if (status == kStatusRequested && Clock::now() >= deadline) {
      int32_t expected = kStatusRequested;
      if (configStatus.compare_exchange_strong(expected, kStatusReserved)) {
        const int32_t types = configTypes;
        const bool moved = moving || _planPending();
        _withdrawReserved();
        configMutex.unlock();
        const int subject = (types & 1) != 0 ? CFG_TCP : CFG_REFERENCE_FRAME;
        const char* what =
            (types & 1) != 0 ? ((types & 2) != 0 ? "TCP and Reference Frame" : "TCP") : "Reference Frame";
        char line[160];
        std::snprintf(line, sizeof line, "ZorvController : Change %s failed. %s", what,
                      moved ? "The robot is moving!" : "The control cycle did not take it!");
        return _refuseConfig(subject, kConfigMoving, line);
      }
    }
    pollPause();
  }
  configMutex.unlock();
  _clearConfigRefusal();
  return true;
}

void ZorvController::_withdrawReserved() {
  // Status 1 now, under the mutex: the cycle reads none of these.
  const int32_t types = configTypes;
  if (types & 1) tcpSettingReserved = tcpSetting;
  if (types & 2) {
    refFrameSettingReserved = refFrameSetting;
    refFrameRawReserved = refFrameRaw;
  }
  configTypes = 0;
  configStatus.exchange(kStatusIdle);
}

void ZorvController::_publishAppliedConfiguration() {
  AppliedConfiguration a;
  for (int i = 0; i < 6; ++i) {
    a.defaultTcp[i] = tcpSetting.defaultTcp[i];
    a.compensation[i] = tcpSetting.compensation[i];
  }
  a.compensated = tcpSetting.compensated ? 1 : 0;
  a.frameType = refFrameSetting.type;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a.framePoints[r][c] = refFrameSetting.points[r][c];
  Eigen::Map<Eigen::Matrix4d>(a.frame) = refFrameSetting.frame;
  Eigen::Map<Eigen::Matrix4d>(a.tool) = robot.tcpTransform;
  applied.store(a);
}

namespace {

HTransform transformOf(const double* m) { return HTransform(Eigen::Map<const Eigen::Matrix4d>(m)); }

}  // namespace

bool ZorvController::getDefaultTCP(double* tcp) {
  if (tcp == nullptr) return false;
  const AppliedConfiguration a = applied.load();
  for (int i = 0; i < 6; ++i) tcp[i] = a.defaultTcp[i];
  return true;
}

bool ZorvController::getTCPCompensation(double* compensation) {
  const AppliedConfiguration a = applied.load();
  const bool compensated = a.compensated != 0;
  if (compensation != nullptr)
    for (int i = 0; i < 6; ++i) compensation[i] = compensated ? a.compensation[i] : 0.0;
  return compensated;
}

bool ZorvController::getCurrentTCP(double* tcp) {
  if (tcp == nullptr) return false;
  const AppliedConfiguration a = applied.load();
  PoseArrays::uvwArray(transformOf(a.tool), tcp);
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_COLLISION, 0, 0, time);
  return true;
}

bool ZorvController::getReferenceFrame(int& type, double points[3][3], double* frame) {
  const AppliedConfiguration a = applied.load();
  type = a.frameType;
  if (points != nullptr)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) points[r][c] = a.framePoints[r][c];
  if (frame != nullptr) PoseArrays::uvwArray(transformOf(a.frame), frame);
  return true;
}

bool ZorvController::getReferenceFrame(int& type, Displacement& p1, Displacement& p2, Displacement& p3,
                                       HTransform& frame) {
  Displacement points[3];
  if (!getReferenceFrame(type, points, frame)) return false;
  p1 = points[0];
  p2 = points[1];
  p3 = points[2];
  return true;
}

bool ZorvController::getReferenceFrame(int& type, Displacement* points, HTransform& frame) {
  const AppliedConfiguration a = applied.load();
  type = a.frameType;
  if (points != nullptr)
    for (int r = 0; r < 3; ++r) points[r] = Displacement(a.framePoints[r][0], a.framePoints[r][1], a.framePoints[r][2]);
  frame = transformOf(a.frame);
  return true;
}

// ------------------------------------------------------------ mount angle ---

bool ZorvController::reserveRobotMountAngle(const double* angles) {
  if (angles == nullptr)
    return _refuseConfig(CFG_MOUNT_ANGLE, kConfigInvalidValue,
                         "ZorvController: Update Robot Mount Angle Failed. Invalid value!");
  // Refused before anything is tried.
  const ParameterBounds::Reason why = ParameterBounds::checkMountAngles(angles[0], angles[1]);
  if (why.refused()) return _refuseBound(CFG_MOUNT_ANGLE, "ZorvController: Update Robot Mount Angle Failed.", why.text);
  // A move accepted but not yet taken up by the cycle counts as moving: the
  // switch to mode 0 would drop it without a word.
  int refused = 0;
  if (!onCycle([&] {
        if (moving || _busyForParameters()) {
          refused = kConfigMoving;
          return;
        }
        _setCMode(CMODE_HOLD);
        mountAngleReserved[0] = angles[0];
        mountAngleReserved[1] = angles[1];
      }))
    return _refuseConfig(CFG_MOUNT_ANGLE, kConfigMoving, kCycleDidNotTakeIt);
  if (refused != 0)
    return _refuseConfig(CFG_MOUNT_ANGLE, kConfigMoving,
                         "ZorvController: Update Robot Mount Angle Failed. The robot is already moving!");
  return true;
}

void ZorvController::getRobotMountAngle(double* angles) {
  if (angles == nullptr) return;
  double inForce[2];
  if (!onCycle([&] {
        inForce[0] = robot.mountAngles[0];
        inForce[1] = robot.mountAngles[1];
      })) {
    // Not taken in time: the angles in force as the cycle published them.
    inForce[0] = mountAnglesInForce[0].load();
    inForce[1] = mountAnglesInForce[1].load();
  }
  angles[0] = inForce[0];
  angles[1] = inForce[1];
}

namespace {

/// Gravity in the base frame (m/s²) of an arm mounted at `angles` (yRot,
/// zRot, degrees).
LieGroup::Vector3D gravityOf(const double* angles) {
  const double y = angles[0] * kDegToRad;
  const double z = angles[1] * kDegToRad;
  return LieGroup::Vector3D(9.81 * std::sin(y) * std::cos(z), -9.81 * std::sin(y) * std::sin(z), -9.81 * std::cos(y));
}

}  // namespace

void ZorvController::_setGravityFromMountAngles(const double* angles) { gravity = gravityOf(angles); }

bool ZorvController::_failMountTrial(int value, const char* message) {
  // Not taken in time, the angle stays reserved, which changes nothing: only
  // a trial of it puts it in force.
  if (!onCycle([&] { mountAngleReserved[0] = mountAngleReserved[1] = 0.0; }))
    _say("ZorvController: the reserved mount angle stays reserved: the control cycle did not take its end\n");
  _refuseConfig(CFG_MOUNT_ANGLE, value, message);
  _unlockUpdatingConfig();
  return false;
}

bool ZorvController::_sampleMountTrial(uint64_t trialSwitches, double& t, Vector6d& q, Vector6d& qdot, Vector6d& load,
                                       bool& late) {
  bool held = false;
  late = !onCycle([&] { held = _sampleMountTrialOnCycle(trialSwitches, t, q, qdot, load); });
  return held;
}

bool ZorvController::_sampleMountTrialOnCycle(uint64_t trialSwitches, double& t, Vector6d& q, Vector6d& qdot,
                                              Vector6d& load) {
  t = time;
  const double* measured = _measuredQ();
  const double* rate = _measuredQdot();
  for (int i = 0; i < 6; ++i) {
    q[i] = measured[i];
    qdot[i] = rate[i];
    // What the drives give the joint: at rest, the load of the arm on it,
    // within the joint's friction either way. The law's own command: a tick
    // that skips the law writes the torque command without the lock.
    load[i] = lawTorque[i];
  }
  return cmode == CMODE_HOLD && modeSwitches == trialSwitches && !toolBlend.active;
}

bool ZorvController::applyAndWaitRobotMountAngle() {
  // The trial never leaves the hold. Held at rest, the arm shows in the
  // torque its hold gives what gravity really asks of each joint; the angle
  // is taken when the gravity model of the new angle accounts for that load
  // at least as well as the one in force does, within what a second of
  // gravity compensation under it would have let the arm drift (0.5°: the
  // joint's friction, and twice its inertia times that angle per second
  // squared). Comparing with the angle in force leaves out what the model
  // lacks whatever the angle (a tool entry the arm does not carry), so the
  // right angle is taken on an arm whose model is not exact. (The trial
  // used to let the arm go under gravity compensation for a second: such an
  // arm sagged, the right angle was refused, and the arm was held again
  // wherever it had got to, 3.5° and 44°/s away with a 1 kg entry.)
  static const char* const kMovingText =
      "ZorvController: Update Robot Mount Angle Failed. The robot is already moving!";
  static const char* const kStalledText =
      "ZorvController: Update Robot Mount Angle Failed. The control cycle does not run!";
  if (!_lockUpdatingConfig()) return false;
  double reserved[2] = {0.0, 0.0};
  double previous[2] = {0.0, 0.0};
  bool busy;
  uint64_t trialSwitches = 0;
  if (!onCycle([&] {
        mountAnglePrevious[0] = previous[0] = robot.mountAngles[0];
        mountAnglePrevious[1] = previous[1] = robot.mountAngles[1];
        busy = moving || cmode != CMODE_HOLD;
        reserved[0] = mountAngleReserved[0];
        reserved[1] = mountAngleReserved[1];
        trialSwitches = modeSwitches;
      }))
    return _failMountTrial(kConfigMoving, kCycleDidNotTakeIt);
  if (busy) return _failMountTrial(kConfigMoving, kMovingText);

  // The hold's load and position over the trial, on controller time, which
  // the cycle advances; the wait ends when the cycle stops advancing it.
  const double t0 = time;
  StallWatch watch(t0, mountStallLimit);
  Vector6d q, qdot, load;
  Vector6d qSum = Vector6d::Zero(), loadSum = Vector6d::Zero();
  int samples = 0;
  double last = -1.0;
  for (;;) {
    double t = last < 0.0 ? t0 : last;
    bool late = false;
    const bool held = _sampleMountTrial(trialSwitches, t, q, qdot, load, late);
    if (late) {
      // The cycle did not come in time to take the sample: late, which
      // interrupts nothing; one that stays away is stalled.
      if (watch.stalled(t)) return _failMountTrial(kConfigMoving, kStalledText);
      continue;
    }
    if (!held)
      return _failMountTrial(kConfigMoving,
                             "ZorvController: Update Robot Mount Angle Failed. The trial was interrupted!");
    if (qdot.cwiseAbs().maxCoeff() > kMountSpeed || !load.allFinite())
      return _failMountTrial(kConfigMoving,
                             "ZorvController: Update Robot Mount Angle Failed. The robot is not at rest!");
    if (t != last) {
      qSum += q;
      loadSum += load;
      ++samples;
      last = t;
    }
    if (t >= t0 + mountTrialTime && samples > 0) break;
    if (watch.stalled(t)) return _failMountTrial(kConfigMoving, kStalledText);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Vector6d qMean = qSum / samples;
  const Vector6d loadMean = loadSum / samples;

  // Both gravity models at the held pose, with the tool in force, on a copy
  // of the scratch model.
  Vector6d gravityBefore, gravityAfter, allowance;
  {
    Zorv7 model = scratchModel();
    model.q = qMean;
    model.qdot.setZero();
    model.update(true);
    model.idyn_gravity(gravityOf(previous));
    gravityBefore = model.tau;
    model.idyn_gravity(gravityOf(reserved));
    gravityAfter = model.tau;
    Matrix6d M;
    model.massMatrix(M);
    const double T = mountTrialTime > 0.0 ? mountTrialTime : 1.0;
    // The load is known within the friction either way, so either model's
    // account of it within twice that.
    for (int i = 0; i < 6; ++i) allowance[i] = 2.0 * jointFriction.coulomb[i] + 2.0 * M(i, i) * kMountDrift / (T * T);
  }
  for (int i = 0; i < 6; ++i) {
    const double before = std::fabs(loadMean[i] - gravityBefore[i]);
    const double after = std::fabs(loadMean[i] - gravityAfter[i]);
    if (!(after <= before + allowance[i])) {
      _say(
          "ZorvController: the mount angle (%g, %g) leaves %.3f N·m of joint %d's load unexplained, (%g, %g) "
          "%.3f N·m\n",
          reserved[0], reserved[1], after, i + 1, previous[0], previous[1], before);
      return _failMountTrial(kConfigInvalidAngle, "ZorvController: Update Robot Mount Angle Failed. Invalid Angle!!");
    }
  }

  // The file first: the angle in force and the file never disagree (a
  // cycle that does not take the angle puts the file back as it was).
  std::unique_lock<std::mutex> files(parameterFileMutex);
  const ParameterFileCopy before = parameterFiles.copyOf(ControllerParameterFiles::kMountAnglesFile);
  ParameterFileWrite write;
  {
    MountAngles angles;
    angles.yRot = reserved[0];
    angles.zRot = reserved[1];
    write = parameterFiles.writeMountAngles(angles);
  }
  if (!write.ok) {
    files.unlock();
    if (!onCycle([&] { mountAngleReserved[0] = mountAngleReserved[1] = 0.0; }))
      _say("ZorvController: the reserved mount angle stays reserved: the control cycle did not take its end\n");
    _refuseNotSaved(CFG_MOUNT_ANGLE, write);
    _unlockUpdatingConfig();
    return false;
  }
  // The law's gravity term changes by the difference of the models where
  // the arm is held; what the law carries gives that much less, so that the
  // command, and the arm, stay as they are.
  const Vector6d carry = gravityBefore - gravityAfter;
  const bool taken = onCycle([&] {
    if (cmode == CMODE_HOLD)
      for (int i = 0; i < 6; ++i) carried.takeUp(i, carry[i]);
    robot.mountAngles[0] = reserved[0];
    robot.mountAngles[1] = reserved[1];
    mountAnglesInForce[0].store(reserved[0]);
    mountAnglesInForce[1].store(reserved[1]);
    mountAngleReserved[0] = mountAngleReserved[1] = 0.0;
    _setGravityFromMountAngles(reserved);
  });
  if (!taken) {
    _refuseNotTaken(CFG_MOUNT_ANGLE, kMountFailed, &before);
    _unlockUpdatingConfig();
    return false;
  }
  files.unlock();
  {
    std::lock_guard<std::mutex> scratch(taskKinematicsSimMutex);
    robotSim.mountAngles[0] = reserved[0];
    robotSim.mountAngles[1] = reserved[1];
  }
  _configApplied(CFG_MOUNT_ANGLE);
  _unlockUpdatingConfig();
  return true;
}

}  // namespace TOLMZorv
