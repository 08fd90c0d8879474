// Motion, jog, stop and reset procedures: absolute and relative joint and
// task moves, home and zero, tool alignment, jogs and their stop, the slow and
// the emergency stop, direct teaching, the mount angle, the default waypoint
// time and the reset requests.
//
// Every procedure answers "method" and "message" ("Success" or why it was
// refused) and says only whether the controller took the command, never that
// a motion finished. Angles arrive in degrees and are converted once, here;
// mount angles stay in degrees.
//
// Threads: the receive thread of the socket that got the request. The
// controller plans a move in this thread and the real-time cycle takes it up
// at its next tick. A reset request's subscribers (the reset service) run in
// this thread before the answer. The mount-angle task runs on a pool thread
// and pushes its outcome under the socket's write lock.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "pendant/ProcedureSupport.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

using ProcedureSupport::kDegToRad;
using ProcedureSupport::readNumbers;

namespace {

constexpr const char* kSuccess = "Success";
constexpr const char* kBusy = "The robot is busy state";
constexpr const char* kMoveFailed = "Move failed.";
constexpr const char* kAlreadyMoving = "The robot is already moving. Please stop the robot first.";
/// Move, jog and stop times, s.
constexpr double kDefaultTime = -1.0;
constexpr double kHomeZeroTime = 3.0;
constexpr double kJogAccelerationTime = 0.2;
constexpr int kBlendedPath = 1;

void answer(Json::Value& result, const char* method, const std::string& message) {
  result["method"] = method;
  result["message"] = message;
}

bool isPathMove(int mode) {
  return mode == CMODE_JOINT_PATH || mode == CMODE_TASK_PATH || mode == CMODE_JOINT_TIMED || mode == CMODE_TASK_TIMED ||
         mode == CMODE_TASK_CONST_VEL;
}

/// "pos" (m) and "rot" (degrees) as the six values x, y, z, u, v, w with the
/// angles in rad; false with the refusal in `why`.
bool readPose(const Json::Value& params, double* pose, std::string& why) {
  if (!readNumbers(params, "pos", 3, 1.0, pose)) {
    why = ProcedureSupport::invalidParameter("pos");
    return false;
  }
  if (!readNumbers(params, "rot", 3, kDegToRad, pose + 3)) {
    why = ProcedureSupport::invalidParameter("rot");
    return false;
  }
  return true;
}

}  // namespace

// ----------------------------------------------------------------- moves --

void TOLMGUISocket::moveJointAbs(const Json::Value& params, Json::Value& result) {
  const char* method = "moveJointAbs";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  if (controller->moving.load()) return answer(result, method, kBusy);
  double q[6];
  if (!readNumbers(params, "qdes", 6, kDegToRad, q))
    return answer(result, method, ProcedureSupport::invalidParameter("qdes"));
  std::printf("TOLMGUISocket: moveJointAbs() - qdes: ");
  for (int i = 0; i < 6; ++i) std::printf("%g, ", params["qdes"][i].asDouble());
  std::printf("\n");
  std::fflush(stdout);
  answer(result, method,
         controller->jointMoveTo(q, kDefaultTime, kBlendedPath) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::moveJointRel(const Json::Value& params, Json::Value& result) {
  const char* method = "moveJointRel";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  if (controller->moving.load()) return answer(result, method, kBusy);
  double dq[6];
  if (!readNumbers(params, "qdes", 6, kDegToRad, dq))
    return answer(result, method, ProcedureSupport::invalidParameter("qdes"));
  answer(result, method,
         controller->jointMoveBy(dq, kDefaultTime, kBlendedPath) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::moveTaskAbs(const Json::Value& params, Json::Value& result) {
  const char* method = "moveTaskAbs";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  if (controller->moving.load()) return answer(result, method, kBusy);
  double pose[6];
  std::string why;
  if (!readPose(params, pose, why)) return answer(result, method, why);
  const int frame = params["tBase"].asInt();
  answer(result, method,
         controller->taskMoveTo(pose, kDefaultTime, kBlendedPath, frame) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::moveTaskRel(const Json::Value& params, Json::Value& result) {
  const char* method = "moveTaskRel";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  if (controller->moving.load()) return answer(result, method, kBusy);
  double pose[6];
  std::string why;
  if (!readPose(params, pose, why)) return answer(result, method, why);
  const int frame = params["tBase"].asInt();
  answer(result, method,
         controller->taskMoveBy(pose, kDefaultTime, kBlendedPath, frame) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::moveJointHome(const Json::Value&, Json::Value& result) {
  const char* method = "moveJointHome";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  if (controller->moving.load()) return answer(result, method, "Joint Move To Home Failed. The robot is busy.");
  answer(result, method,
         controller->jointMoveHome(kHomeZeroTime, kBlendedPath) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::moveJointZero(const Json::Value&, Json::Value& result) {
  const char* method = "moveJointZero";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  // "Zero To Home" is the text the pendant knows.
  if (controller->moving.load()) return answer(result, method, "Joint Zero To Home Failed. The robot is busy.");
  answer(result, method,
         controller->jointMoveZero(kHomeZeroTime, kBlendedPath) == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

// An alignment the controller refuses (servo off, latch, moving) is reported
// as a failure, not as done.
void TOLMGUISocket::alignToHorizontal(const Json::Value&, Json::Value& result) {
  const char* method = "alignToHorizontal";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  answer(result, method, controller->alignToHorizontal() == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

void TOLMGUISocket::alignToVertical(const Json::Value&, Json::Value& result) {
  const char* method = "alignToVertical";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  answer(result, method, controller->alignToVertical() == CMD_ACCEPTED ? kSuccess : kMoveFailed);
}

// ------------------------------------------------------------------ jogs --

void TOLMGUISocket::moveJogging(const Json::Value& params, Json::Value& result) {
  const char* method = "moveJogging";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  const int mode = controller->cmode.load();
  if (isPathMove(mode) && controller->moving.load()) return answer(result, method, kAlreadyMoving);
  if (mode == CMODE_JOINT_JOG)
    return answer(result, method, "The robot is jogging(joint). Please stop the robot first.");
  double v[6];
  std::string why;
  if (!readPose(params, v, why)) return answer(result, method, why);
  controller->taskJogMove(v, kJogAccelerationTime, params["tBase"].asInt());
  _lastJogTime = controller->time.load();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::moveJoggingJoint(const Json::Value& params, Json::Value& result) {
  const char* method = "moveJoggingJoint";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  const int mode = controller->cmode.load();
  if (isPathMove(mode) && controller->moving.load()) return answer(result, method, kAlreadyMoving);
  if (mode == CMODE_TASK_JOG) return answer(result, method, "The robot is jogging(task). Please stop the robot first.");
  double v[6];
  if (!readNumbers(params, "vel", 6, kDegToRad, v))
    return answer(result, method, ProcedureSupport::invalidParameter("vel"));
  controller->jointJogMove(v, kJogAccelerationTime);
  _lastJogTime = controller->time.load();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::stopJogging(const Json::Value&, Json::Value& result) {
  const char* method = "stopJogging";
  if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
  const int mode = controller->cmode.load();
  if (mode == CMODE_TASK_JOG)
    controller->taskJogStop(kJogAccelerationTime);
  else if (mode == CMODE_JOINT_JOG)
    controller->jointJogStop(kJogAccelerationTime);
  answer(result, method, kSuccess);
}

// ----------------------------------------------------------------- stops --

void TOLMGUISocket::stopMotion(const Json::Value&, Json::Value& result) {
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight& right = manager->refRight();
  // A stop never waits behind another holder of the program reference right:
  // the arm is slowed first, the program is stopped once the right is ours.
  const uint64_t tried = right.acquireToken(true);
  if (tried == 0) controller->stopSlow();
  {
    ProgramRefRight::Holding holding(right);
    RobotProgram::Program* program = manager->getCurrentProgram();
    if (program)
      program->stop();
    else
      controller->stopSlow();
  }
  if (tried != 0) right.release(tried);
  answer(result, "stopMotion", kSuccess);
}

void TOLMGUISocket::stopEmergency(const Json::Value&, Json::Value& result) {
  // Without the right: the manager's shared reference keeps the program alive
  // while another thread may be replacing or releasing it.
  std::shared_ptr<RobotProgram::Program> program = ProgramManager::getInstance()->getCurrentProgramShared();
  if (program)
    program->stopEmergency();
  else
    controller->stopEmergency();
  answer(result, "stopEmergency", kSuccess);
}

// ------------------------------------------------------ teaching, settings --

void TOLMGUISocket::switchDirectTeachingMode(const Json::Value& params, Json::Value& result) {
  const char* method = "switchDirectTeachingMode";
  const bool enable = params["enable"].asBool();
  const bool teaching = controller->cmode.load() == CMODE_DIRECT_TEACHING;
  if (!enable) {
    if (!teaching) return answer(result, method, "The robot is not direct teaching mode.");
  } else {
    if (_checkProgramRunning(true)) return answer(result, method, kProgramRunning);
    if (controller->moving.load())
      return answer(result, method, "Cannot switch direct teaching mode. The robot is busy.");
    if (teaching) return answer(result, method, "The robot is already in direct teaching mode.");
  }
  // A refusal of the controller (latch, servo off, moving) is told as such.
  if (controller->switchDirectTeaching() != CMD_ACCEPTED)
    return answer(result, method, "switchDirectTeachingMode failed.");
  answer(result, method, kSuccess);
}

void TOLMGUISocket::_runHandleMountAngleApplied() {
  const bool applied = controller->applyAndWaitRobotMountAngle();
  double mounting[2] = {0.0, 0.0};
  controller->getRobotMountAngle(mounting);
  sendHandleMountAngleEvent(applied, mounting);
}

void TOLMGUISocket::setRobotMountAngle(const Json::Value& params, Json::Value& result) {
  const char* method = "setRobotMountAngle";
  if (_checkProgramRunning(true))
    return answer(result, method, "setRobotMountAngle failed. A program is running. Please stop the program first.");
  if (controller->moving.load()) return answer(result, method, "setRobotMountAngle failed. The robot is busy.");
  double angles[2];  // degrees: about y, about z
  if (!readNumbers(params, "mounting", 2, 1.0, angles))
    return answer(result, method, ProcedureSupport::invalidParameter("mounting"));
  std::printf("TOLMGUISocket : Try to Set Robot Mount Angle: %g, %g\n", angles[0], angles[1]);
  std::fflush(stdout);
  // A refused angle (outside its bound, or the arm busy) is never tried.
  if (!controller->reserveRobotMountAngle(angles)) return answer(result, method, "setRobotMountAngle failed.");
  if (!ProcedureSupport::startOneShot(oneShotPool, _oneShots, "mount-angle", [this] { _runHandleMountAngleApplied(); }))
    return answer(result, method, "setRobotMountAngle failed.");
  answer(result, method, kSuccess);
}

void TOLMGUISocket::setMotionTime(const Json::Value& params, Json::Value& result) {
  // Clamped to 0.5 to 60 s, the range of the controller's waypoint-time
  // setters. A time that is not a number does not get through the link's
  // JSON reader; it would be refused here all the same.
  const double asked = params["time"].asDouble();
  if (!std::isfinite(asked)) return answer(result, "setMotionTime", "Invalid parameter: time");
  const double time = SettingRanges::clampWaypointTime(asked);
  // Written directly, without the setters' configuration event.
  controller->defaultJointWaypointTime = time;
  controller->defaultTaskWaypointTime = time;
  answer(result, "setMotionTime", kSuccess);
}

void TOLMGUISocket::setVisionArrayMotion(const Json::Value&, Json::Value& result) {
  answer(result, "setVisionArrayMotion", kSuccess);
}

// ---------------------------------------------------------------- resets --

// A reset that cannot switch the drives on (a drive file refused at start-up,
// a drive's error bit) is refused by the reset service while the request is
// published: the answer says so and why, instead of "Success" for drives that
// stay off.
void TOLMGUISocket::resetRobot(const Json::Value& params, Json::Value& result) {
  const ProcedureSupport::ResetAnswer a = ProcedureSupport::publishResetRequest(
      controller,
      params["strongHardReset"].asBool() ? ProcedureSupport::kHardResetRequest : ProcedureSupport::kSoftResetRequest);
  ProcedureSupport::answerReset(result, "resetRobot", a, _driveDataFault());
}

void TOLMGUISocket::resetRobotWithPosition(const Json::Value&, Json::Value& result) {
  const ProcedureSupport::ResetAnswer a =
      ProcedureSupport::publishResetRequest(controller, ProcedureSupport::kOvercurrentResetRequest);
  ProcedureSupport::answerReset(result, "resetRobotWithPosition", a, _driveDataFault());
}

void TOLMGUISocket::resetRobotOvercurrent(const Json::Value&, Json::Value& result) {
  const ProcedureSupport::ResetAnswer a =
      ProcedureSupport::publishResetRequest(controller, ProcedureSupport::kOvercurrentResetRequest);
  ProcedureSupport::answerReset(result, "resetRobotOvercurrent", a, _driveDataFault());
}

}  // namespace HRI
}  // namespace TOLMZorv
