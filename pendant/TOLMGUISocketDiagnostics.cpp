// Diagnostics, servo and brake procedures: switching a joint's servo and
// brake, the drives' firmware, state and error codes, the system information
// with the box's addresses, and the combined snapshot of the basic
// configuration that the pendant shows at start-up.
//
// Threads: the receive thread of the socket that got the request. Servo and
// brake states are single ints of the controller's model, written here and
// read by the real-time cycle. The drives' SDO requests are shared with the
// control task's system thread and the soft reset: they are used only under
// the hardware interface's SDO mutex, which is never held across a sleep.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <Poco/Thread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "pendant/MotorStatus.h"
#include "pendant/PendantCommands.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr const char* kSuccess = "Success";
constexpr const char* kOutOfBounds = "Array Out of Bounds";
constexpr int kJoints = PendantHardware::kJointCount;
/// Error-code refresh of getMotorStatus: passes and the pause between them.
constexpr int kSdoPasses = 5;
constexpr long kSdoPassPauseMs = 20;
constexpr size_t kMaxIpText = 1023;

bool validJoint(int joint) { return joint >= 0 && joint < kJoints; }

std::string boundedText(const char* text, size_t size) { return std::string(text, ::strnlen(text, size)); }

Json::Value array3(const double* v, double scale = 1.0) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < 3; ++i) a.append(v[i] * scale);
  return a;
}

}  // namespace

void TOLMGUISocket::setServoOnOff(const Json::Value& params, Json::Value& result) {
  const int joint = params["jointIdx"].asInt();
  const int state = params["state"].asInt();
  result["method"] = "setServoOnOff";
  std::cout << "TOLMGUISocket : Turn Joint " << joint << " to state " << (state == 1 ? "On" : "Off") << " [" << state
            << "]" << std::endl;
  // An index outside the arm selects no joint and changes nothing.
  if (!validJoint(joint)) {
    result["message"] = kOutOfBounds;
    return;
  }
  if (controller->moving.load()) {
    result["message"] = "Robot is Moving State. Cannot Change Servo.\n";
    return;
  }
  if (!systemInterface || !systemInterface->robotConnected()) {
    result["message"] = "Please Check Robot Connection (Cable, Emergency Buton, and etc.)\n";
    return;
  }
  if (!systemInterface->zeroPositionsSet() || !systemInterface->torqueConstantsValid() ||
      !systemInterface->serialNumberSet()) {
    result["message"] = "RobotSpecs is not loaded successfully. \nPlease request CS service.\n";
    return;
  }
  auto& servo = controller->robot.servo;
  auto& brake = controller->robot.brake;
  if (state == 1) {
    // A drive switched on onto a torque command that is not a number would
    // release its brake with no torque to hold the arm; one above its limit
    // would jerk the joint.
    char why[160];
    if (servo[joint] != 1 && controller->servoOnRefused(joint, why, sizeof why)) {
      std::printf("TOLMGUISocket : Servo on of joint %d refused: %s\n", joint, why);
      std::fflush(stdout);
      result["message"] = std::string("Servo on refused: ") + why + ".";
      return;
    }
    // Switch-on requested: the control cycle turns 2 into 1 once the drive
    // reports operation enabled.
    if (servo[joint] != 1) {
      brake[joint] = 1;
      servo[joint] = 2;
    }
  } else {
    brake[joint] = 1;
    servo[joint] = 0;
  }
  // After a change the answer holds only "method".
}

void TOLMGUISocket::setBrakeOnOff(const Json::Value& params, Json::Value& result) {
  const int joint = params["jointIdx"].asInt();
  const int state = params["state"].asInt();
  result["method"] = "setBrakeOnOff";
  if (!validJoint(joint)) {
    result["message"] = kOutOfBounds;
    return;
  }
  if (controller->robot.servo[joint] != 0) {
    std::printf("TOLMGUISocket : Cannot Turn Brake on/off before servo off.\n");
    std::fflush(stdout);
    result["message"] = "You cannot turn Brake on/off before servo off.";
    return;
  }
  std::cout << "TOLMGUISocket : Turn Brake " << joint << " to state " << (state == 1 ? "Hold" : "Free") << " [" << state
            << "]" << std::endl;
  // The drive of joint j sits at bus position j + 1 (the IO module is at 0).
  PendantCommands::setDriveBrake(joint + 1, state != 0);
  controller->robot.brake[joint] = state != 0 ? 1 : 0;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getMotorVersions(const Json::Value&, Json::Value& result) {
  if (!systemInterface) throw std::runtime_error("No hardware interface");
  Json::Value versions(Json::arrayValue);
  for (int j = 0; j < kJoints; ++j) {
    Json::Value v;
    v["revision"] = std::string("Rev.") + systemInterface->firmwareRevision(j);
    v["firmware"] = systemInterface->firmwareText(j);
    versions.append(v);
  }
  result["method"] = "getMotorVersions";
  result["motorVersions"] = versions;
  result["message"] = kSuccess;
}

Json::Value TOLMGUISocket::_motorStatusOf(int joint) const {
  Json::Value s;
  const uint16_t word = systemInterface->statusWord(joint);
  s["statusWord"] = word;
  s["statusInterpreted"] = Utils::getMotorStatusWordDesc(word);
  s["errorCode"] = systemInterface->errorCode(joint);
  return s;
}

void TOLMGUISocket::getMotorStatus(const Json::Value&, Json::Value& result) {
  if (!systemInterface) throw std::runtime_error("No hardware interface");
  // Every pass takes the result of the read started before it (by the last
  // pass or another user) and starts a new one; the mutex is held only while
  // the requests are looked at and restarted.
  for (int pass = 0; pass < kSdoPasses; ++pass) {
    uint16_t codes[kJoints] = {};
    bool read[kJoints] = {};
    {
      Poco::FastMutex::ScopedLock lock(systemInterface->sdoMutex());
      for (int j = 0; j < kJoints; ++j)
        read[j] = systemInterface->takeErrorCodeAndRestart(systemInterface->busPosition(j), codes[j]);
    }
    bool all = true;
    for (int j = 0; j < kJoints; ++j) {
      if (read[j])
        systemInterface->setErrorCode(j, codes[j]);
      else
        all = false;  // keeps its previous code
    }
    if (all) break;
    if (pass + 1 < kSdoPasses) Poco::Thread::sleep(kSdoPassPauseMs);
  }
  Json::Value status(Json::arrayValue);
  for (int j = 0; j < kJoints; ++j) status.append(_motorStatusOf(j));
  result["method"] = "getMotorStatus";
  result["motorStatus"] = status;
  result["message"] = kSuccess;
}

bool TOLMGUISocket::_getIpAddress(std::string& text) {
  text.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    text = "Failed to get IP address.";
    return false;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char address[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, address, sizeof(address)))
      continue;
    const std::string next = text.empty() ? std::string(address) : text + ", " + address;
    if (next.size() > kMaxIpText) break;
    text = next;
  }
  freeifaddrs(list);
  return true;
}

void TOLMGUISocket::getSystemInfo(const Json::Value&, Json::Value& result) {
  SharedData::RobotSystemInfoRecord info;
  std::memset(&info, 0, sizeof(info));
  if (_shmemManager && _shmemManager->fits(SharedData::kSystemInfoOffset, sizeof(info)))
    std::memcpy(&info, _shmemManager->data + SharedData::kSystemInfoOffset, sizeof(info));
  std::string ip;
  _getIpAddress(ip);
  result["method"] = "getSystemInfo";
  result["robotName"] = boundedText(info.robotName, sizeof(info.robotName));
  result["buildVersion"] = boundedText(info.buildVersion, sizeof(info.buildVersion));
  result["buildDate"] = boundedText(info.buildDate, sizeof(info.buildDate));
  result["robotSN"] = boundedText(info.robotSN, sizeof(info.robotSN));
  result["cbSN"] = boundedText(info.cbSN, sizeof(info.cbSN));
  result["barqSN"] = boundedText(info.barqSN, sizeof(info.barqSN));
  result["ipAddr"] = ip;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getBasicConfiguration(const Json::Value&, Json::Value& result) {
  std::printf("TOLMGUISokcet : call getBasicConfiguration()\n");
  std::fflush(stdout);
  ZorvController& c = *controller;
  result["method"] = "getBasicConfiguration";

  Json::Value level;
  level["velLevel"] = c.jointVelLevel.load();
  level["accLevel"] = c.jointAccLevel.load();
  result["jBoundaryLevel"] = level;
  level["velLevel"] = c.taskVelLevel.load();
  level["accLevel"] = c.taskAccLevel.load();
  result["tBoundaryLevel"] = level;
  result["jBlendRadius"]["radius"] = c.defaultJointBlendRadius.load() * kRadToDeg;
  result["tBlendRadius"]["radius"] = c.defaultTaskBlendRadius.load();

  double mounting[2] = {0.0, 0.0};
  c.getRobotMountAngle(mounting);
  result["robotMountAngle"]["mounting"].append(mounting[0]);
  result["robotMountAngle"]["mounting"].append(mounting[1]);

  double mass = 0.0;
  double com[3] = {0.0, 0.0, 0.0};
  c.getToolProperty(mass, com);
  result["toolProperties"]["mass"] = mass;
  result["toolProperties"]["com"] = array3(com);

  Json::Value sysInfo;
  getSystemInfo(Json::Value(), sysInfo);
  sysInfo.removeMember("method");
  sysInfo.removeMember("message");
  result["sysInfo"] = sysInfo;

  // TCP and frame: x, y, z (m), then three angles (rad, shown in degrees).
  double tcp[6] = {0, 0, 0, 0, 0, 0};
  c.getDefaultTCP(tcp);
  result["defaultTcp"]["pos"] = array3(tcp);
  result["defaultTcp"]["rot"] = array3(tcp + 3, kRadToDeg);

  int frameType = 0;
  double points[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double frame[6] = {0, 0, 0, 0, 0, 0};
  c.getReferenceFrame(frameType, points, frame);
  Json::Value refFrame;
  refFrame["type"] = frameType;
  refFrame["points"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 3; ++i) refFrame["points"].append(array3(points[i]));
  refFrame["tref"]["pos"] = array3(frame);
  refFrame["tref"]["rot"] = array3(frame + 3, kRadToDeg);
  result["refFrame"] = refFrame;

  result["collisionSensitivity"]["level"] = c.collisionLevel.load();

  {
    ProgramManager* programs = ProgramManager::getInstance();
    ProgramRefRight::Holding holding(programs->refRight());
    result["progStatus"]["hasCurrentProgram"] = programs->getCurrentProgram() != nullptr;
    result["progStatus"]["hasDefaultProgram"] = programs->getRegisteredDefaultProgram() != nullptr;
  }

  result["onStart"] = UserConfigManager::getInstance()->getUserConfig()["onStart"];
  // The default-program slots are listed once the default-program store is
  // part of the controller; until then no slot is reported.
  result["defProgList"] = Json::Value(Json::arrayValue);
  result["diConfig"] = Json::Value();
  result["doConfig"] = Json::Value();

  int specsError = 0;
  if (!systemInterface || !systemInterface->robotConnected())
    specsError = SmartIOManager::getInstance()->getEmgDI() ? 201 : 200;
  else if (!systemInterface->zeroPositionsSet())
    specsError = 1;
  else if (!systemInterface->torqueConstantsValid())
    specsError = 13;
  else if (!systemInterface->serialNumberSet())
    specsError = 100;
  result["robotSpecsErrorCode"] = specsError;
  result["message"] = kSuccess;
  std::printf("TOLMGUISokcet : getBasicConfiguration done.\n");
  std::fflush(stdout);
}

}  // namespace HRI
}  // namespace TOLMZorv
