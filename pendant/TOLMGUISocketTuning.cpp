// Collision-threshold tuning from the pendant: start a tuning run of the
// program JSON the pendant sends, stop it, and the one-shot task that watches
// the run and pushes its outcome (handleAutoTuningEvent 201 with the six
// joints' eight thresholds, or 202).
//
// Threads: the procedures run in the receive thread of the socket that got
// the request; the watching task on a pool thread. Both look at the current
// program only under the program reference right (scoped holdings), and the
// task never keeps a program pointer across a release: each poll looks the
// current program up again, so a program released meanwhile (a new load, key
// 'Z', a discard) ends the watch with 202 instead of being read after it went.
// A tuning program is built without the right, which is taken to look at the
// current program before the build and again to install the new one.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/ZorvController.h"
#include "pendant/ProcedureSupport.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramMemory.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

namespace TOLMZorv {
namespace HRI {

using Service::AutoTuning::CollisionThresholdTuningProgram;

namespace {

constexpr const char* kSuccess = "Success";
constexpr const char* kStartFailed = "Collision Tuning Program Stating Failed.";
constexpr const char* kBusy = "The robot is busy state.";
constexpr int kTuningFailedEvent = 202;
constexpr int kTuningDoneEvent = 201;
constexpr auto kFirstLook = std::chrono::milliseconds(25);
constexpr auto kPoll = std::chrono::milliseconds(100);

void answer(Json::Value& result, const char* method, const std::string& message) {
  result["method"] = method;
  result["message"] = message;
}

CollisionThresholdTuningProgram* asTuning(RobotProgram::Program* program) {
  return dynamic_cast<CollisionThresholdTuningProgram*>(program);
}

/// An optional integer parameter: its value, `fallback` when absent; false
/// when present and not an integer.
bool optionalInt(const Json::Value& params, const char* key, int fallback, int& out) {
  if (!params.isObject() || !params.isMember(key)) {
    out = fallback;
    return true;
  }
  const Json::Value& v = params[key];
  if (!v.isInt() || v.isBool()) return false;
  out = v.asInt();
  return true;
}

/// Whether a program runs or the arm moves. The caller holds the right.
bool busy(ProgramManager& manager, const ZorvController& controller) {
  RobotProgram::Program* current = manager.getCurrentProgram();
  return (current != nullptr && current->isRunning()) || controller.moving.load();
}

/// Builds a tuning program from program JSON, without the reference right
/// (the status push takes it for every push; a build within the program
/// limits takes up to about a second). False, with the builder's text and
/// the memory of the refused program given back, when the build fails.
bool build(const Json::Value& json, std::unique_ptr<CollisionThresholdTuningProgram>& program, std::string& error) {
  std::vector<int> constVel;
  program.reset(CollisionThresholdTuningProgram::Builder::createTuningProgram(json, error, constVel));
  if (!program) {
    RobotProgram::releaseFreedMemory();
    return false;
  }
  program->setConstVel(constVel);
  return true;
}

}  // namespace

void TOLMGUISocket::startCollisionThresholdAutoTuning(const Json::Value& params, Json::Value& result) {
  const char* method = "startCollisionThresholdAutoTuning";
  int precisionLevel = 2, spaceOption = 0;
  if (!optionalInt(params, "precisionLevel", 2, precisionLevel))
    return answer(result, method, "Invalid parameter: precisionLevel");
  if (!optionalInt(params, "spaceOption", 0, spaceOption))
    return answer(result, method, "Invalid parameter: spaceOption");

  ProgramManager* manager = ProgramManager::getInstance();
  {
    ProgramRefRight::Holding holding(manager->refRight());
    if (busy(*manager, *controller)) return answer(result, method, kBusy);
  }
  std::unique_ptr<CollisionThresholdTuningProgram> program;
  std::string error;
  if (!build(params, program, error)) return answer(result, method, "Load tuning program failed. \n" + error);
  program->setPrecisionLevel(precisionLevel);
  program->setSpaceOption(spaceOption);

  ProgramRefRight::Holding holding(manager->refRight());
  // Another client may have started a program or a move while this one was
  // built: refused as it would have been before the build.
  if (busy(*manager, *controller)) {
    program.reset();
    RobotProgram::releaseFreedMemory();
    return answer(result, method, kBusy);
  }

  // The manager refuses while its program runs or is paused; the tuning
  // program is then not current and goes here.
  CollisionThresholdTuningProgram* tuning = program.get();
  if (!manager->setCurrentProgram(RobotProgram::PROGRAM_MODE_COLLISION_TUNING, tuning))
    return answer(result, method, kStartFailed);
  program.release();                                                    // the manager's now
  if (!tuning->execute()) return answer(result, method, kStartFailed);  // stays current and idle

  if (!ProcedureSupport::startOneShot(oneShotPool, _oneShots, "tuning", [this] { _runHandleCollisionTuning(); })) {
    // The run goes on; its result stays for key 'Z'.
    std::printf("TOLMGUISocket : No thread for the tuning supervision.\n");
    std::fflush(stdout);
  }
  answer(result, method, kSuccess);
}

void TOLMGUISocket::stopCollisionThresholdAutoTuning(const Json::Value&, Json::Value& result) {
  const char* method = "stopCollisionThresholdAutoTuning";
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* current = manager->getCurrentProgram();
  if (current == nullptr) return answer(result, method, "There is no loaded program!");
  CollisionThresholdTuningProgram* tuning = asTuning(current);
  if (tuning == nullptr) return answer(result, method, "There is no collision tuning program!");
  if (!tuning->isRunning()) return answer(result, method, "Tuning Program is not Running");
  tuning->stop();
  answer(result, method, kSuccess);
}

void TOLMGUISocket::_runHandleCollisionTuning() {
  std::this_thread::sleep_for(kFirstLook);
  ProgramManager* manager = ProgramManager::getInstance();
  const RobotProgram::Program* watched = nullptr;
  {
    ProgramRefRight::Holding holding(manager->refRight());
    watched = asTuning(manager->getCurrentProgram());
    if (watched == nullptr) return;  // no tuning program: nothing to report
  }
  // Each look finds the program through the manager again; the address is
  // only compared, never followed, once the right was given back.
  for (;;) {
    {
      ProgramRefRight::Holding holding(manager->refRight());
      RobotProgram::Program* current = manager->getCurrentProgram();
      CollisionThresholdTuningProgram* tuning = current == watched ? asTuning(current) : nullptr;
      if (tuning == nullptr || !tuning->isRunning()) break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* current = manager->getCurrentProgram();
  CollisionThresholdTuningProgram* tuning = current == watched ? asTuning(current) : nullptr;
  if (tuning != nullptr && tuning->getThresholdResults() != nullptr)
    sendHandleAutoTuningEvent(RobotProgram::PROGRAM_MODE_COLLISION_TUNING, kTuningDoneEvent, nullptr,
                              tuning->getThresholdResults());
  else
    sendHandleAutoTuningEvent(RobotProgram::PROGRAM_MODE_COLLISION_TUNING, kTuningFailedEvent, nullptr, nullptr);
}

// ---- keys 'A' and 'Z' of the key command ----------------------------------------------

void TOLMGUISocket::_keyStartTuning(Json::Value& result) {
  constexpr const char* kNoProgram = "There is no program or a program is running.";
  ProgramManager* manager = ProgramManager::getInstance();
  Json::Value json;
  {
    ProgramRefRight::Holding holding(manager->refRight());
    RobotProgram::Program* current = manager->getCurrentProgram();
    if (current == nullptr || current->isRunning()) {
      result["message"] = kNoProgram;
      return;
    }
    json = manager->getCurrentProgramJson();
  }
  std::unique_ptr<CollisionThresholdTuningProgram> program;
  std::string error;
  const bool built = build(json, program, error);
  json = Json::Value();
  if (!built) {
    result["message"] = "Load tuning program failed. \n" + error;
    return;
  }
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* current = manager->getCurrentProgram();
  if (current == nullptr || current->isRunning()) {
    result["message"] = kNoProgram;
    return;
  }
  CollisionThresholdTuningProgram* tuning = program.get();
  if (!manager->setCurrentProgram(RobotProgram::PROGRAM_MODE_COLLISION_TUNING, tuning)) {
    result["message"] = kStartFailed;
    return;
  }
  program.release();
  result["message"] = tuning->execute() ? kSuccess : kStartFailed;
}

void TOLMGUISocket::_keyCollectTuning(Json::Value& result) {
  ProgramManager* manager = ProgramManager::getInstance();
  ProgramRefRight::Holding holding(manager->refRight());
  RobotProgram::Program* current = manager->getCurrentProgram();
  if (current == nullptr) {
    result["message"] = "No Tuning Program!";
    return;
  }
  CollisionThresholdTuningProgram* tuning = asTuning(current);
  if (tuning == nullptr) {
    result["message"] = "There is no program or a program is running.";
    return;
  }
  if (tuning->isRunning()) {
    result["message"] = "Tuning Program is Running";
    return;
  }
  const double(*r)[8] = tuning->getThresholdResults();
  if (r == nullptr) {
    result["message"] = "Tuning is not Done!";
    return;
  }
  result["message"] = kSuccess;
  std::printf("# Collision Thresholds : \n");
  for (int j = 0; j < 6; ++j)
    std::printf("    [%d] %.6f, %.6f, %.6f, %.6f, %.6f, %.6f, %.6f, %.6f\n", j, r[j][0], r[j][1], r[j][2], r[j][3],
                r[j][4], r[j][5], r[j][6], r[j][7]);
  std::fflush(stdout);
  manager->releaseCurrentProgram();
}

}  // namespace HRI
}  // namespace TOLMZorv
