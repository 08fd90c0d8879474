// Configuration procedures: motion settings, gains, collision settings, tool,
// TCP, reference frame, the user configuration's read-back and the state of
// the robot-spec data.
//
// Threads: the receive thread of the socket that got the request. The
// controller keeps its values itself: gains, thresholds, home position and
// tool properties go through its parameter-file operations (which refuse while
// the robot moves and write their files), TCP and reference frame through the
// configuration handshake with the real-time cycle (reserve, then apply and
// wait for the tick that applies it: "Success" means in force, and a change
// the cycle did not apply in time is withdrawn and answered "<procedure>
// failed." with the reason). The program-running test holds the program
// reference right only for the test.
//
// Changes with no effect are not reported as done: a controller refusal of a
// TCP, tool, gain, threshold, collision level or home change answers
// "<procedure> failed." (with the controller's reason in "reason": a value
// that cannot be saved is refused and not put in force), a
// row index outside 0..5 answers "Array Out of Bounds", and a numeric array
// that does not hold its numbers, or a blend radius that is not a finite
// number, answers "Invalid parameter: <key>"; in each case nothing is
// changed. The motion settings (levels, blend radii, collision sensitivity)
// are clamped by the controller into the ranges it keeps and answered
// "Success", as pendant apps expect (a collision sensitivity that cannot be
// saved is refused as above); the getters show what was kept.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "pendant/PendantParams.h"
#include "pendant/ProcedureSupport.h"
#include "pendant/TOLMGUISocket.h"

namespace TOLMZorv {
namespace HRI {

using namespace PendantParams;

namespace {

constexpr int kRows = 6;
constexpr int kThresholds = 8;
/// The eight threshold keys in the controller's order.
constexpr const char* kThresholdKeys[kThresholds] = {"jTorqueBase",    "jTorqueTangent",      "tTorqueBase",
                                                     "tTorqueTangent", "tConstVelTorqueBase", "tConstVelTorqueTangent",
                                                     "errorBase",      "errorTangent"};
void failed(Json::Value& result, const char* method) { result["message"] = std::string(method) + " failed."; }

/// Prints "values[0] - values[1] - ...".
void printJoined(std::ostream& out, const double* values, int n, const char* separator = " - ") {
  for (int i = 0; i < n; ++i) out << (i ? separator : "") << values[i];
}

Json::Value pointsArray(const double points[3][3]) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < 3; ++i) a.append(array(points[i], 3));
  return a;
}

bool readThresholdRow(ZorvController& c, int joint, double* row) {
  return c.getCollisionThreshold(joint, row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]);
}

/// Answers kp, kv and ki of the row in "jointIdx" as `read` gives them, with
/// the printed line `label` i "]: " kp - kv - ki.
template <class Read>
void answerThreeGains(const Json::Value& params, Json::Value& result, const char* method, const char* label,
                      Read read) {
  result["method"] = method;
  const int64_t i = indexOf(params["jointIdx"]);
  double g[3] = {0, 0, 0};
  if (!inRange(i, kRows) || !read(static_cast<int>(i), g)) {
    result["message"] = kOutOfBounds;
    return;
  }
  std::cout << label << i << "]: ";
  printJoined(std::cout, g, 3);
  std::cout << std::endl;
  result["kp"] = g[0];
  result["kv"] = g[1];
  result["ki"] = g[2];
  result["message"] = kSuccess;
}

}  // namespace

// --- motion defaults and limits ---------------------------------------------------

void TOLMGUISocket::getJointBoundaryLevel(const Json::Value&, Json::Value& result) {
  result["method"] = "getJointBoundaryLevel";
  result["velLevel"] = controller->jointVelLevel.load();
  result["accLevel"] = controller->jointAccLevel.load();
  result["message"] = kSuccess;
}

void TOLMGUISocket::getTaskBoundaryLevel(const Json::Value&, Json::Value& result) {
  result["method"] = "getTaskBoundaryLevel";
  result["velLevel"] = controller->taskVelLevel.load();
  result["accLevel"] = controller->taskAccLevel.load();
  result["message"] = kSuccess;
}

void TOLMGUISocket::setJointBoundaryLevel(const Json::Value& params, Json::Value& result) {
  result["method"] = "setJointBoundaryLevel";
  controller->setJointBoundaryCondLevel(clampedInt(params["velLevel"]), clampedInt(params["accLevel"]));
  result["message"] = kSuccess;
}

void TOLMGUISocket::setTaskBoundaryLevel(const Json::Value& params, Json::Value& result) {
  result["method"] = "setTaskBoundaryLevel";
  controller->setTaskBoundaryCondLevel(clampedInt(params["velLevel"]), clampedInt(params["accLevel"]));
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDefaultJointBlendRadius(const Json::Value&, Json::Value& result) {
  result["method"] = "getDefaultJointBlendRadius";
  result["radius"] = controller->defaultJointBlendRadius.load() * kRadToDeg;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDefaultTaskBlendRadius(const Json::Value&, Json::Value& result) {
  result["method"] = "getDefaultTaskBlendRadius";
  result["radius"] = controller->defaultTaskBlendRadius.load();
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDefaultJointBlendRadius(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDefaultJointBlendRadius";
  // Every finite radius is clamped to 3 to 27 degrees; one that is not a
  // number (which the link's JSON reader does not pass) is refused.
  const double degrees = params["radius"].asDouble();
  if (!std::isfinite(degrees)) return invalid(result, "radius");
  controller->setDefaultJointBlendRadius(degrees * kDegToRad);
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDefaultTaskBlendRadius(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDefaultTaskBlendRadius";
  const double radius = params["radius"].asDouble();
  if (!std::isfinite(radius)) return invalid(result, "radius");
  controller->setDefaultTaskBlendRadius(radius);
  result["message"] = kSuccess;
}

void TOLMGUISocket::getMotionTime(const Json::Value&, Json::Value& result) {
  result["method"] = "getMotionTime";
  result["time"] = controller->defaultJointWaypointTime.load();
  result["message"] = kSuccess;
}

// --- home position and mount angle --------------------------------------------------

void TOLMGUISocket::setHomePos(const Json::Value& params, Json::Value& result) {
  result["method"] = "setHomePos";
  const Json::Value& qHome = params["qHome"];
  bool done = false;
  if (!qHome.isNull()) {
    ZorvController::Vector6d q;
    if (!readNumbers(qHome, kRows, q.data())) return invalid(result, "qHome");
    // Within the joints' software range, its edges included.
    for (int j = 0; j < kRows; ++j) {
      if (!SettingRanges::isHomeJointDeg(j, q[j])) return invalid(result, "qHome");
      q[j] *= kDegToRad;
    }
    done = controller->updateJointHome(q);
  } else {
    done = controller->updateJointHome();
  }
  if (!done) return ProcedureSupport::answerRefused(result, "setHomePos");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getHomePos(const Json::Value&, Json::Value& result) {
  result["method"] = "getHomePos";
  ZorvController::Vector6d q;
  controller->getJointHome(q);
  result["qHome"] = array(q.data(), kRows, kRadToDeg);
  result["message"] = kSuccess;
}

void TOLMGUISocket::getRobotMountAngle(const Json::Value&, Json::Value& result) {
  result["method"] = "getRobotMountAngle";
  double angles[2] = {0, 0};
  controller->getRobotMountAngle(angles);
  std::cout << "TOLMGUISocket : Get Robot Mount Angle: " << angles[0] << " - " << angles[1] << std::endl;
  result["mounting"] = array(angles, 2);
  result["message"] = kSuccess;
}

// --- reference frame --------------------------------------------------------------------

void TOLMGUISocket::resetRefFrame(const Json::Value&, Json::Value& result) {
  result["method"] = "resetRefFrame";
  if (_checkProgramRunning(true)) {
    result["message"] = "Reset RefFrame is Failed. Program is Running!";
    return;
  }
  std::cout << "TOLMGUISocket : resetRefFrame()" << std::endl;
  if (!controller->reserveResetReferenceFrame()) {
    result["message"] = "Reset Reference Frame Failed.";
    return;
  }
  if (!controller->applyReservedConfiguration()) return ProcedureSupport::answerRefused(result, "resetRefFrame");
  result["message"] = kSuccess;
}

void TOLMGUISocket::checkRefFrame(const Json::Value& params, Json::Value& result) {
  result["method"] = "checkRefFrame";
  double points[3][3];
  if (!readTable(params["points"], 3, 3, &points[0][0])) return invalid(result, "points");
  std::cout << "TOLMGUISocket : checkRefFrame()" << std::endl;
  double frame[6] = {0, 0, 0, 0, 0, 0};
  // Type 1 (a pose) cannot be computed from points: the controller refuses it.
  if (!controller->checkReferenceFrame(clampedInt(params["type"]), points, frame)) {
    result["message"] = "Reset Reference Frame Failed.";
    return;
  }
  result["tref"] = poseObject(frame);
  result["message"] = kSuccess;
}

void TOLMGUISocket::setRefFrame(const Json::Value& params, Json::Value& result) {
  result["method"] = "setRefFrame";
  if (_checkProgramRunning(true)) {
    result["message"] = "Set RefFrame is Failed. Program is Running!";
    return;
  }
  const int type = clampedInt(params["type"]);
  double points[3][3];
  if (!readTable(params["points"], 3, 3, &points[0][0])) return invalid(result, "points");
  std::printf("TOLMGUISocket : setRefFrame() [%d]\n", type);
  for (int i = 0; i < 3; ++i) {
    std::printf("\t\t");
    for (int j = 0; j < 3; ++j) std::printf("%.3f, ", points[i][j]);
    std::printf("\n");
  }
  std::fflush(stdout);
  if (!controller->reserveSetReferenceFrame(type, points, nullptr)) {
    result["message"] = "Set Reference Frame Failed.";
    return;
  }
  if (!controller->applyReservedConfiguration()) return ProcedureSupport::answerRefused(result, "setRefFrame");
  int inForce = 0;
  double inForcePoints[3][3];
  double frame[6] = {0, 0, 0, 0, 0, 0};
  controller->getReferenceFrame(inForce, inForcePoints, frame);
  result["tref"] = poseObject(frame);
  result["message"] = kSuccess;
}

void TOLMGUISocket::setRefFrameDirect(const Json::Value& params, Json::Value& result) {
  result["method"] = "setRefFrameDirect";
  if (_checkProgramRunning(true)) {
    result["message"] = "Set RefFrame is Failed. Program is Running!";
    return;
  }
  double pose[6];
  if (!readNumbers(params["pos"], 3, pose)) return invalid(result, "pos");
  if (!readNumbers(params["rot"], 3, pose + 3, kDegToRad)) return invalid(result, "rot");
  std::printf("TOLMGUISocket : setRefFrameDirect()\n\t");
  for (double v : pose) std::printf("%.3f, ", v);
  std::printf("\n");
  std::fflush(stdout);
  if (!controller->reserveSetReferenceFrame(1, nullptr, pose)) {
    result["message"] = "Set Reference Frame Direct Failed.";
    return;
  }
  if (!controller->applyReservedConfiguration()) return ProcedureSupport::answerRefused(result, "setRefFrameDirect");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getRefFrame(const Json::Value&, Json::Value& result) {
  result["method"] = "getRefFrame";
  int type = 0;
  double points[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double frame[6] = {0, 0, 0, 0, 0, 0};
  controller->getReferenceFrame(type, points, frame);
  result["type"] = type;
  result["points"] = pointsArray(points);
  result["tref"] = poseObject(frame);
  result["message"] = kSuccess;
}

// --- tool centre point and tool properties -------------------------------------------

void TOLMGUISocket::resetTCP(const Json::Value&, Json::Value& result) {
  result["method"] = "resetTCP";
  if (_checkProgramRunning(true)) {
    result["message"] = "Reset TCP is Failed. Program is Running!";
    return;
  }
  std::cout << "TOLMGUISocket : resetTCP()" << std::endl;
  if (!controller->reserveSetDefaultTCP(nullptr, true)) return failed(result, "resetTCP");
  if (!controller->applyReservedConfiguration()) return ProcedureSupport::answerRefused(result, "resetTCP");
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDefaultTCP(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDefaultTCP";
  if (_checkProgramRunning(true)) {
    result["message"] = "Set Default TCP is Failed. Program is Running!";
    return;
  }
  double tcp[6];
  if (!readNumbers(params["pos"], 3, tcp)) return invalid(result, "pos");
  if (!readNumbers(params["rot"], 3, tcp + 3, kDegToRad)) return invalid(result, "rot");
  std::cout << "TOLMGUISocket : setDefaultTCP() {";
  printJoined(std::cout, tcp, 6, ", ");
  std::cout << "}" << std::endl;
  if (!controller->reserveSetDefaultTCP(tcp, true)) return failed(result, "setDefaultTCP");
  if (!controller->applyReservedConfiguration()) return ProcedureSupport::answerRefused(result, "setDefaultTCP");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDefaultTCP(const Json::Value&, Json::Value& result) {
  result["method"] = "getDefaultTCP";
  double tcp[6] = {0, 0, 0, 0, 0, 0};
  controller->getDefaultTCP(tcp);
  result["pos"] = array(tcp, 3);
  result["rot"] = array(tcp + 3, 3, kRadToDeg);
  result["message"] = kSuccess;
}

void TOLMGUISocket::setToolProperties(const Json::Value& params, Json::Value& result) {
  result["method"] = "setToolProperties";
  if (_checkProgramRunning(true)) {
    result["message"] = "Set ToolProperties is Failed. Program is Running!";
    return;
  }
  const double mass = params["mass"].asDouble();
  double com[3];
  if (!readNumbers(params["com"], 3, com)) return invalid(result, "com");
  std::cout << "TOLMGUISocket : Set Tool properties: " << mass << " - ";
  printJoined(std::cout, com, 3);
  std::cout << std::endl;
  if (controller->updateToolProperty(mass, com[0], com[1], com[2]) == 0)
    return ProcedureSupport::answerRefused(result, "setToolProperties");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getToolProperties(const Json::Value&, Json::Value& result) {
  result["method"] = "getToolProperties";
  double mass = 0.0;
  double com[3] = {0, 0, 0};
  controller->getToolProperty(mass, com);
  result["mass"] = mass;
  result["com"] = array(com, 3);
  result["message"] = kSuccess;
}

// --- gains --------------------------------------------------------------------------

void TOLMGUISocket::setJointGain(const Json::Value& params, Json::Value& result) {
  result["method"] = "setJointGain";
  const int64_t i = indexOf(params["jointIdx"]);
  const double g[3] = {params["kp"].asDouble(), params["kv"].asDouble(), params["ki"].asDouble()};
  std::cout << "TOLMGUISocket : Set joint gain[" << i << "]: ";
  printJoined(std::cout, g, 3);
  std::cout << std::endl;
  if (!inRange(i, kRows)) {
    result["message"] = kOutOfBounds;
    return;
  }
  if (!controller->updateJointGains(static_cast<int>(i), g[0], g[1], g[2]))
    return ProcedureSupport::answerRefused(result, "setJointGain");
  result["message"] = kSuccess;
}

void TOLMGUISocket::setTaskGain(const Json::Value& params, Json::Value& result) {
  result["method"] = "setTaskGain";
  const int64_t i = indexOf(params["jointIdx"]);
  const double g[3] = {params["kp"].asDouble(), params["kv"].asDouble(), params["ki"].asDouble()};
  std::cout << "TOLMGUISocket : Set task gain[q" << i << "]: ";
  printJoined(std::cout, g, 3);
  std::cout << std::endl;
  if (!inRange(i, kRows)) {
    result["message"] = kOutOfBounds;
    return;
  }
  if (!controller->updateTaskGains(static_cast<int>(i), g[0], g[1], g[2]))
    return ProcedureSupport::answerRefused(result, "setTaskGain");
  result["message"] = kSuccess;
}

void TOLMGUISocket::setTaskGainAxis(const Json::Value& params, Json::Value& result) {
  result["method"] = "setTaskGainAxis";
  const double g[3] = {params["kp"].asDouble(), params["kv"].asDouble(), params["ki"].asDouble()};
  std::cout << "TOLMGUISocket : Set task gain[p" << indexOf(params["axisIdx"]) << "]: ";
  printJoined(std::cout, g, 3);
  std::cout << std::endl;
  result["message"] = "6DOF robot's TaskGain must be set by Joint Index";
}

void TOLMGUISocket::setImpedanceGain(const Json::Value& params, Json::Value& result) {
  result["method"] = "setImpedanceGain";
  const int64_t i = indexOf(params["axisIdx"]);
  const double g[4] = {params["mass"].asDouble(), params["damping"].asDouble(), params["stiffness"].asDouble(),
                       params["ki"].asDouble()};
  std::cout << "TOLMGUISocket : Set impedance gain[" << i << "]: ";
  printJoined(std::cout, g, 4);
  std::cout << std::endl;
  if (!inRange(i, kRows)) {
    result["message"] = kOutOfBounds;
    return;
  }
  if (!controller->updateImpedanceGains(static_cast<int>(i), g[0], g[1], g[2], g[3]))
    return ProcedureSupport::answerRefused(result, "setImpedanceGain");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getJointGain(const Json::Value& params, Json::Value& result) {
  answerThreeGains(params, result, "getJointGain", "TOLMGUISocket : Get joint gain[",
                   [this](int i, double* g) { return controller->getJointGains(i, g[0], g[1], g[2]); });
}

void TOLMGUISocket::getTaskGain(const Json::Value& params, Json::Value& result) {
  answerThreeGains(params, result, "getTaskGain", "TOLMGUISocket : Get task gain[q",
                   [this](int i, double* g) { return controller->getTaskGains(i, g[0], g[1], g[2]); });
}

void TOLMGUISocket::getImpedanceGain(const Json::Value& params, Json::Value& result) {
  result["method"] = "getImpedanceGain";
  const int64_t i = indexOf(params["axisIdx"]);
  double g[4] = {0, 0, 0, 0};
  if (!inRange(i, kRows) || !controller->getImpedanceGains(static_cast<int>(i), g[0], g[1], g[2], g[3])) {
    result["message"] = kOutOfBounds;
    return;
  }
  std::cout << "TOLMGUISocket : Get impedance gain[" << i << "]: ";
  printJoined(std::cout, g, 4);
  std::cout << std::endl;
  result["mass"] = g[0];
  result["damping"] = g[1];
  result["stiffness"] = g[2];
  result["ki"] = g[3];
  result["message"] = kSuccess;
}

// --- collision detection ------------------------------------------------------------

void TOLMGUISocket::setCollisionThreshold(const Json::Value& params, Json::Value& result) {
  result["method"] = "setCollisionThreshold";
  const int64_t i = indexOf(params["jointIdx"]);
  if (!inRange(i, kRows)) {
    result["message"] = kOutOfBounds;
    return;
  }
  const int joint = static_cast<int>(i);
  // A key left out keeps the stored value (the pendant's table does not
  // declare the two constant-velocity thresholds).
  double row[kThresholds];
  if (!readThresholdRow(*controller, joint, row)) {
    result["message"] = kOutOfBounds;
    return;
  }
  for (int k = 0; k < kThresholds; ++k) {
    const Json::Value& v = params[kThresholdKeys[k]];
    if (v.isNull()) continue;
    if (!isNumber(v)) return invalid(result, kThresholdKeys[k]);
    row[k] = v.asDouble();
  }
  std::cout << "TOLMGUISocket : Set collision limit[" << joint << "]: ";
  printJoined(std::cout, row, kThresholds);
  std::cout << std::endl;
  if (!controller->updateCollisionThreshold(joint, row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]))
    return ProcedureSupport::answerRefused(result, "setCollisionThreshold");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getCollisionThreshold(const Json::Value& params, Json::Value& result) {
  result["method"] = "getCollisionThreshold";
  const int64_t i = indexOf(params["jointIdx"]);
  double row[kThresholds];
  if (!inRange(i, kRows) || !readThresholdRow(*controller, static_cast<int>(i), row)) {
    result["message"] = kOutOfBounds;
    return;
  }
  std::cout << "TOLMGUISocket : Get collision limit[" << i << "]: ";
  printJoined(std::cout, row, kThresholds);
  std::cout << std::endl;
  for (int k = 0; k < kThresholds; ++k) result[kThresholdKeys[k]] = row[k];
  result["message"] = kSuccess;
}

void TOLMGUISocket::setCollisionThresholds(const Json::Value& params, Json::Value& result) {
  result["method"] = "setCollisionThresholds";
  double table[kRows][kThresholds];
  if (!readTable(params["thresholds"], kRows, kThresholds, &table[0][0])) return invalid(result, "thresholds");
  if (!controller->updateCollisionThresholds(table))
    return ProcedureSupport::answerRefused(result, "setCollisionThresholds");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getCollisionThresholds(const Json::Value&, Json::Value& result) {
  result["method"] = "getCollisionThresholds";
  Json::Value table(Json::arrayValue);
  for (int j = 0; j < kRows; ++j) {
    double row[kThresholds] = {0, 0, 0, 0, 0, 0, 0, 0};
    readThresholdRow(*controller, j, row);
    table.append(array(row, kThresholds));
  }
  result["thresholds"] = table;
  result["message"] = kSuccess;
}

void TOLMGUISocket::initCollisionThresholds(const Json::Value&, Json::Value& result) {
  result["method"] = "initCollisionThresholds";
  // The reload falls back to the default file only when that file loads;
  // without it the user's thresholds would stay in force while their file is
  // gone. So the defaults are looked at first, and missing defaults refuse
  // the reset with the user's file kept.
  const ControllerParameterFiles& files = controller->parameterFiles;
  CollisionThresholds defaults;
  if (!files.loadDefaultCollisionThresholds(defaults)) {
    std::printf(
        "TOLMGUISocket : initCollisionThresholds() cannot load the default thresholds %s; the thresholds in "
        "force and their file are kept.\n",
        files.pathOf(ControllerParameterFiles::kDefaultCollisionFile).c_str());
    std::fflush(stdout);
    return failed(result, "initCollisionThresholds");
  }
  // Exactly the user file, removed directly; the reload then falls back to the
  // default thresholds. A missing file is no error.
  const std::string path = files.pathOf(ControllerParameterFiles::kUserCollisionFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    std::printf("TOLMGUISocket : initCollisionThresholds() cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    std::fflush(stdout);
    return failed(result, "initCollisionThresholds");
  }
  controller->setCollisionThreshold();
  result["message"] = kSuccess;
}

void TOLMGUISocket::setCollisionSensitivity(const Json::Value& params, Json::Value& result) {
  result["method"] = "setCollisionSensitivity";
  const int level = clampedInt(params["level"]);
  std::cout << "TOLMGUISocket : Set collision level: " << level << std::endl;
  // Keeps 1 to 6; 0: the level could not be saved, and is not in force.
  if (controller->updateCollisionThresholdLev(level) == 0)
    return ProcedureSupport::answerRefused(result, "setCollisionSensitivity");
  result["message"] = kSuccess;
}

void TOLMGUISocket::getCollisionSensitivity(const Json::Value&, Json::Value& result) {
  result["method"] = "getCollisionSensitivity";
  const int level = controller->collisionLevel.load();
  std::cout << "TOLMGUISocket : Get collision level: " << level << std::endl;
  result["level"] = level;
  result["message"] = kSuccess;
}

// --- user configuration and robot-spec state -------------------------------------------

void TOLMGUISocket::getOnStartConfig(const Json::Value&, Json::Value& result) {
  result["method"] = "getOnStartConfig";
  const Json::Value config = UserConfigManager::getInstance()->getUserConfig();
  // An absent section reads as null.
  result["onStart"] = config.isObject() ? config["onStart"] : Json::Value();
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDIOConfigMap(const Json::Value&, Json::Value& result) {
  result["method"] = "getDIOConfigMap";
  const Json::Value config = UserConfigManager::getInstance()->getUserConfig();
  result["diConfig"] = config.isObject() ? config["diConfig"] : Json::Value();
  result["doConfig"] = config.isObject() ? config["doConfig"] : Json::Value();
  result["message"] = kSuccess;
}

void TOLMGUISocket::getRobotSpecsError(const Json::Value&, Json::Value& result) {
  result["method"] = "getRobotSpecsError";
  int code = 0;
  if (!systemInterface || !systemInterface->robotConnected())
    code = SmartIOManager::getInstance()->getEmgDI() ? 201 : 200;
  else if (!systemInterface->zeroPositionsSet())
    code = 1;
  else if (!systemInterface->torqueConstantsValid())
    code = 13;
  else if (!systemInterface->serialNumberSet())
    code = 100;
  result["robotSpecsErrorCode"] = code;
  result["message"] = kSuccess;
}

}  // namespace HRI
}  // namespace TOLMZorv
