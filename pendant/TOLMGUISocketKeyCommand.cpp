// The pendant's one-key commands (executeKeyCmd): resets, home and zero,
// direct teaching, the jog frame, program stop and discard, a collision
// tuning run of the loaded program and its result (keys 'A' and 'Z', in
// TOLMGUISocketTuning.cpp), and every other key passed on to the
// controller's one-character key command.
//
// Threads: the receive thread of the socket that got the request. The reset
// keys publish type-0 requests whose subscribers run here before the answer.
#include <cstdio>

#include "controller/ZorvController.h"
#include "pendant/ProcedureSupport.h"
#include "pendant/TOLMGUISocket.h"

namespace TOLMZorv {
namespace HRI {

namespace {

constexpr const char* kMethod = "executeKeyCmd";
constexpr const char* kSuccess = "Success";
/// The controller's command code that toggles the jog frame.
constexpr short kSwitchJogFrame = 4158;
constexpr double kHomeZeroTime = 3.0;
constexpr int kBlendedPath = 1;

enum Key : int {
  kEscape = 27,
  kKeyA = 'A',
  kKeyB = 'B',
  kKeyC = 'C',
  kKeyD = 'D',
  kKeyE = 'E',
  kKeyF = 'F',
  kKeyG = 'G',
  kKeyH = 'H',
  kKeyI = 'I',
  kKeyN = 'N',
  kKeyO = 'O',
  kKeyP = 'P',
  kKeyR = 'R',
  kKeyT = 'T',
  kKeyU = 'U',
  kKeyW = 'W',
  kKeyZ = 'Z',
};

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

void TOLMGUISocket::executeKeyCmd(const Json::Value& params, Json::Value& result) {
  const int key = params["keyCode"].asInt();
  const int sub = params["subKeyCode"].asInt();
  std::printf("TOLMGUISocket : Execute Key Command 0x%02X(%d) - 0x%02X(%d)\n", key, key, sub, sub);
  std::fflush(stdout);
  result["method"] = kMethod;
  result["message"] = kSuccess;

  // The reset keys work while a program runs, and answer as resetRobot does.
  switch (key) {
    case kEscape:
      controller->stopSlow();
      say("TOLMGUISocket : Hard Reset!!!");
      return ProcedureSupport::answerReset(
          result, kMethod, ProcedureSupport::publishResetRequest(controller, ProcedureSupport::kHardResetRequest),
          _driveDataFault());
    case kKeyW:
      controller->stopSlow();
      say("TOLMGUISocket : Soft Reset!!!");
      return ProcedureSupport::answerReset(
          result, kMethod, ProcedureSupport::publishResetRequest(controller, ProcedureSupport::kSoftResetRequest),
          _driveDataFault());
    case kKeyR:
      controller->stopSlow();
      say("TOLMGUISocket : Reset with Robot Overcurrent!!!");
      return ProcedureSupport::answerReset(
          result, kMethod,
          ProcedureSupport::publishResetRequest(controller, ProcedureSupport::kOvercurrentResetRequest),
          _driveDataFault());
    default: break;
  }
  if (_checkProgramRunning(true)) {
    result["message"] = kProgramRunning;
    return;
  }

  Json::Value none(Json::objectValue), dropped;
  // The low 8 bits of the key go to the controller's key command.
  const unsigned char keyByte = static_cast<unsigned char>(key & 0xFF);
  switch (key) {
    case kKeyA: _keyStartTuning(result); return;
    case kKeyZ: _keyCollectTuning(result); return;
    case kKeyB:
      if (sub == kKeyT) {
        if (controller->jogFrame.load() == 0) controller->command(kSwitchJogFrame, 0);
      } else if (sub == kKeyG) {
        if (controller->jogFrame.load() == 1) controller->command(kSwitchJogFrame, 0);
      } else {
        controller->kbCommand(keyByte);
      }
      return;
    case kKeyC:
      if (sub == kKeyR) {
        say("CMD List Reset");
        terminateProgram(none, dropped);
      } else {
        controller->kbCommand(keyByte);
      }
      return;
    case kKeyD:
      if (sub == kKeyN) {
        if (controller->cmode.load() != CMODE_DIRECT_TEACHING) controller->switchDirectTeaching();
      } else if (sub == kKeyF) {
        if (controller->cmode.load() == CMODE_DIRECT_TEACHING) controller->switchDirectTeaching();
      } else {
        controller->kbCommand(keyByte);
      }
      return;
    case kKeyH:
      // 'H'+'U' makes the arm's pose home: refused (outside the joints'
      // range, not saved), it answers as the home setter does.
      if (sub == kKeyU) {
        if (!controller->updateJointHome()) ProcedureSupport::answerRefused(result, kMethod);
      } else if (controller->moving.load()) {
        result["message"] = "Joint Move To Home Failed. The robot is busy.";
      } else if (controller->jointMoveHome(kHomeZeroTime, kBlendedPath) != CMD_ACCEPTED) {
        result["message"] = "Joint Move To Home Failed.";
      }
      return;
    case kKeyI:
      if (controller->moving.load()) {
        result["message"] = "Joint Move To Zero Failed. The robot is busy.";
      } else if (controller->jointMoveZero(kHomeZeroTime, kBlendedPath) != CMD_ACCEPTED) {
        result["message"] = "Joint Move To Zero Failed.";
      }
      return;
    case kKeyO: return;
    case kKeyP:
      if (sub == kKeyF) stopProgram(none, dropped);
      return;
    default:
      // 'E', 'F', 'G', 'J' to 'N' and every other key.
      controller->kbCommand(keyByte);
      return;
  }
}

}  // namespace HRI
}  // namespace TOLMZorv
