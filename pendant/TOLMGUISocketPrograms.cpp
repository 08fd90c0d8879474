// Program-control procedures: load, start, pause, resume, stop, restart and
// discard the program the pendant teaches, its collision policy, whether
// programs are present and which default-program slots are filled.
//
// Threads: the receive thread of the socket that got the request. Every look
// at the current program is made under the program reference right, held by
// a scoped holding so that it is given back on every path, exceptions
// included; the program's own thread runs the program. A load builds its
// program without the right (the status push takes it for every push): the
// right is held to look at the current program and to discard it, and again
// to install the new one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "controller/ZorvController.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramMemory.h"

namespace TOLMZorv {
namespace HRI {

namespace {

constexpr const char* kSuccess = "Success";
constexpr const char* kNoProgram = "There is no loaded Program.";
/// Shortest time of a collision policy, s.
constexpr double kMinPolicyTime = 2.0;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void answer(Json::Value& result, const char* method, const std::string& message) {
  result["method"] = method;
  result["message"] = message;
}

bool teachingMode(int mode) {
  return mode == CMODE_DIRECT_TEACHING || mode == CMODE_TASK_IMPEDANCE || mode == CMODE_JOINT_JOG ||
         mode == CMODE_TASK_JOG;
}

/// The refusal of a load while the current program is in use, or null. The
/// caller holds the right.
const char* loadRefusal(ProgramManager& manager, const ZorvController& controller) {
  RobotProgram::Program* current = manager.getCurrentProgram();
  if (current == nullptr) return nullptr;
  say("There is a loaded program. Check the program is running and terminate the program.");
  if (controller.moving.load()) return "Robot is already moving. Please stop and execute again.";
  if (current->isRunning()) return "Program is already Running. Please stop and execute again.";
  return nullptr;
}

}  // namespace

void TOLMGUISocket::loadProgram(const Json::Value& params, Json::Value& result) {
  const char* method = "loadProgram";
  say("TOLMGUISocket : Load Program!!!");
  // What the last large request or answer left with the allocator goes back
  // to the system first.
  RobotProgram::releaseFreedMemory();
  ProgramManager* manager = ProgramManager::getInstance();
  {
    ProgramRefRight::Holding holding(manager->refRight());
    if (const char* refusal = loadRefusal(*manager, *controller)) {
      say(refusal);
      return answer(result, method, refusal);
    }
    manager->releaseCurrentProgram();
  }
  std::string error;
  std::unique_ptr<RobotProgram::Program> program = ProgramManager::buildDruxoProgram(params, error);
  // The JSON the program keeps is copied before the right is taken again.
  Json::Value kept = program ? params : Json::Value();
  ProgramRefRight::Holding holding(manager->refRight());
  if (!program) {
    say("TOLMGUISocket : Program Loaded Failed....");
    manager->releaseCurrentProgram();
    return answer(result, method, "Parsing Program Json is Failed.\n" + error);
  }
  // Another client may have loaded and started a program while this one
  // was built: it is refused as it would have been before the build.
  if (const char* refusal = loadRefusal(*manager, *controller)) {
    say(refusal);
    program.reset();
    RobotProgram::releaseFreedMemory();
    return answer(result, method, refusal);
  }
  if (manager->installDruxoProgram(std::move(program), std::move(kept))) {
    say("TOLMGUISocket : Program Loaded Success!");
    return answer(result, method, kSuccess);
  }
  say("TOLMGUISocket : Program Loaded Failed....");
  manager->releaseCurrentProgram();
  answer(result, method, "Parsing Program Json is Failed.\n" + error);
}

void TOLMGUISocket::startProgram(const Json::Value&, Json::Value& result) {
  const char* method = "startProgram";
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  say("TOLMGUISocket : Start Program!!!");
  if (controller->emergencyLatch.load()) {
    say("TOLMGUISocket : Program Start Failed.... (Emergency State)");
    return answer(result, method, "The robot is in emergency state.");
  }
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) {
    say("TOLMGUISocke : Program Start Failed.... (No loaded Program)");
    return answer(result, method, kNoProgram);
  }
  if (teachingMode(controller->cmode.load())) {
    say("TOLMGUISocket : Program Start Failed.... (Teaching State)");
    return answer(result, method, "The robot is in teaching state. Please change from teaching mode.");
  }
  say("TOLMGUISocket : Program Loaded Success!");
  if (controller->moving.load() || program->isRunning()) {
    // A start while the arm moves or the program runs is taken for a mistake
    // the robot must not go on with: the program is stopped and discarded.
    say("TOLMGUISocket : Program Execute Failed. Robot does not ready to execute!");
    manager->releaseCurrentProgram();
    return answer(result, method, "A program is already running.");
  }
  if (program->execute()) {
    say("TOLMGUISocket : Execute Done.");
    return answer(result, method, kSuccess);
  }
  say("TOLMGUISocket : Program Execute Failed. RT does not ready to execute!");
  manager->releaseCurrentProgram();
  answer(result, method, "Program Execute Failed. Program does not ready to execute.");
}

void TOLMGUISocket::pauseProgram(const Json::Value&, Json::Value& result) {
  const char* method = "pauseProgram";
  say("TOLMGUISocket : Pause Program!!!");
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return answer(result, method, kNoProgram);
  if (!program->isRunning()) return answer(result, method, "There is no running program.");
  program->pause();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::resumeProgram(const Json::Value&, Json::Value& result) {
  const char* method = "resumeProgram";
  say("TOLMGUISocket : Resume Program!!!");
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return answer(result, method, kNoProgram);
  if (controller->emergencyLatch.load()) return answer(result, method, "The robot is in emergency state.");
  if (controller->moving.load()) {
    say("TOLMGUISocke : The robot is already moving");
    return answer(result, method, "The robot is already moving.");
  }
  if (program->isPaused()) {
    program->resume();
    return answer(result, method, kSuccess);
  }
  say("TOLMGUISocke : A program is not paused");
  answer(result, method, "A program is not paused");
}

void TOLMGUISocket::stopProgram(const Json::Value&, Json::Value& result) {
  const char* method = "stopProgram";
  say("TOLMGUISocket : Stop Program!!!");
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight& right = manager->refRight();
  // Like stopMotion: the arm is slowed at once when another thread holds the
  // right, and the program is stopped once the right is ours.
  const uint64_t tried = right.acquireToken(true);
  if (tried == 0) controller->stopSlow();
  bool present = false;
  {
    ProgramRefRight::Holding holding(right);
    if (RobotProgram::Program* program = manager->getCurrentProgram()) {
      present = true;
      program->stop();
    } else {
      controller->stopSlow();
    }
  }
  if (tried != 0) right.release(tried);
  answer(result, method, present ? kSuccess : kNoProgram);
}

void TOLMGUISocket::restartProgram(const Json::Value&, Json::Value& result) {
  const char* method = "restartProgram";
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return answer(result, method, kNoProgram);
  program->restart();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::terminateProgram(const Json::Value&, Json::Value& result) {
  say("TOLMGUISocket : Terminate Program!!!");
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  const bool present = manager->getCurrentProgram() != nullptr;
  manager->releaseCurrentProgram();
  if (!present) say("TOLMGUISocket : There is no loaded Program.");
  answer(result, "terminateProgram", kSuccess);
}

void TOLMGUISocket::getCurrentProgram(const Json::Value&, Json::Value& result) {
  const char* method = "getCurrentProgram";
  say("TOLMGUISocket : Get Current Program!!!");
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  if (!manager->getCurrentProgram()) return answer(result, method, kNoProgram);
  result["params"] = manager->getCurrentProgramJson();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::setCollisionPolicyInProgram(const Json::Value& params, Json::Value& result) {
  const char* method = "setCollisionPolicyInProgram";
  const int policy = params["policy"].asInt();
  const double asked = params["time"].asDouble();
  if (!std::isfinite(asked)) return answer(result, method, "Invalid parameter: time");
  const double time = std::max(asked, kMinPolicyTime);
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return answer(result, method, kNoProgram);
  program->collisionPolicy = policy;
  program->collisionPolicyTime = time;
  answer(result, method, kSuccess);
}

void TOLMGUISocket::getCollisionPolicyInProgram(const Json::Value&, Json::Value& result) {
  const char* method = "getCollisionPolicyInProgram";
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return answer(result, method, kNoProgram);
  result["policy"] = program->collisionPolicy;
  result["time"] = program->collisionPolicyTime;
  answer(result, method, kSuccess);
}

void TOLMGUISocket::getProgramStatus(const Json::Value&, Json::Value& result) {
  ProgramManager* manager = ProgramManager::getInstance();
  bool current;
  {
    ProgramRefRight::Holding holding(manager->refRight());
    current = manager->getCurrentProgram() != nullptr;
  }
  result["hasCurrentProgram"] = current;
  result["hasDefaultProgram"] = manager->getRegisteredDefaultProgram() != nullptr;
  answer(result, "getProgramStatus", kSuccess);
}

void TOLMGUISocket::getDefaultProgramList(const Json::Value&, Json::Value& result) {
  DefaultProgramManager* store = DefaultProgramManager::getInstance();
  Json::Value list(Json::arrayValue);
  for (int slot = 0; slot < DefaultProgramManager::kSlotCount; ++slot) {
    Json::Value info = store->getDefaultProgramInfo(slot);
    if (info.empty()) continue;
    Json::Value item;
    item["idx"] = slot;
    item["info"] = info;
    list.append(item);
  }
  result["defProgList"] = list;
  answer(result, "getDefaultProgramList", kSuccess);
}

}  // namespace HRI
}  // namespace TOLMZorv
