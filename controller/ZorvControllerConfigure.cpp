// The real-time side of the TCP and reference-frame handshake: the cycle
// applies what callers reserved, between moves only.
#include "controller/PoseArrays.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

void ZorvController::_processUpdateConfiguration() {
  // A move accepted but not yet taken up counts as running: applying now
  // would switch it off to mode 0 without any motion event.
  if (moving || _planPending()) return;
  int32_t expected = 2;
  if (!configStatus.compare_exchange_strong(expected, 3)) return;
  const int32_t types = configTypes;
  if (types & 1) _applyTCP();
  if (types & 2) _applyReferenceFrame();
  configTypes = 0;
  configStatus.exchange(0);
}

bool ZorvController::_applyTCP() {
  if (moving) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_TCP, 9, 0, time);
    return false;
  }
  // The joint hold does not depend on the TCP: on a held arm this is a
  // no-op, the hold and what it carries stay. Out of another mode (the start-up's
  // direct teaching) the switch holds.
  _setCMode(CMODE_HOLD);
  tcpSetting = tcpSettingReserved;
  double t[6];
  for (int i = 0; i < 6; ++i)
    t[i] = tcpSetting.defaultTcp[i] + (tcpSetting.compensated ? tcpSetting.compensation[i] : 0.0);
  robot.tcpTransform = PoseArrays::tcpTransform(t);
  taskKinematics.set(6, robot.tcpTransform, robot.refFrameTransform);
  _publishAppliedConfiguration();
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_TCP, 0, 0, time);
  return true;
}

bool ZorvController::_applyReferenceFrame() {
  const int reservedType = refFrameSettingReserved.type;
  if (moving) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, reservedType, 9, time);
    return false;
  }
  // Checked before anything changes, so that a bad type leaves the applied
  // frame as it was.
  if (reservedType < 0 || reservedType > 3) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, reservedType, 10, time);
    return false;
  }
  // The joint hold does not depend on the frame: a frame applied to a held
  // arm keeps its position and what the law carries. (Holding the measured
  // position with the law's integral cleared froze a finished move where it stood,
  // short of its target: the frame every program applies at its end.) Out
  // of another mode (the start-up's direct teaching) the switch holds.
  _setCMode(CMODE_HOLD);
  refFrameSetting = refFrameSettingReserved;
  refFrameRaw = refFrameRawReserved;
  robot.refFrameTransform =
      refFrameSetting.type == 0 ? LieGroup::HTransform(Eigen::Matrix4d::Identity()) : refFrameSetting.frame;
  taskKinematics.set(6, robot.tcpTransform, robot.refFrameTransform);
  _publishAppliedConfiguration();
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_REFERENCE_FRAME, refFrameSetting.type, 0, time);
  return true;
}

}  // namespace TOLMZorv
