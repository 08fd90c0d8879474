#include "programs/ProgramManager.h"

#include <chrono>

#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/EventGenerator.h"
#include "programs/CommandProgram.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::CommandProgram;
using RobotProgram::Program;

ProgramManager::ProgramManager() {
  watchdogRunning.store(true);
  watchdogThread = std::thread(&ProgramManager::_runCheckRefMutexTimeout, this);
}

ProgramManager::~ProgramManager() {
  // No program runs here yet: the run control that starts program threads
  // finishes and joins them before this point.
  {
    std::lock_guard<std::mutex> lock(programPointerMutex);
    currentProgram.reset();
    registeredDefaultProgram.reset();
  }
  directVariableManager.reset();
  {
    std::lock_guard<std::mutex> lock(watchdogMutex);
    watchdogRunning.store(false);
  }
  watchdogWake.notify_all();
  if (watchdogThread.joinable()) watchdogThread.join();
}

void ProgramManager::_runCheckRefMutexTimeout() {
  const auto period = std::chrono::microseconds(static_cast<long>(kWatchdogPeriod * 1e6));
  std::unique_lock<std::mutex> lock(watchdogMutex);
  while (watchdogRunning.load()) {
    lock.unlock();
    _checkRefMutexTimeout();
    lock.lock();
    watchdogWake.wait_for(lock, period, [this] { return !watchdogRunning.load(); });
  }
}

bool ProgramManager::acquireProgramRefRight(bool tryOnly) { return refProgRight.acquire(tryOnly); }

void ProgramManager::releaseProgramRefRight() { refProgRight.release(); }

Program* ProgramManager::getCurrentProgram() const {
  std::lock_guard<std::mutex> lock(programPointerMutex);
  return currentProgram.get();
}

std::shared_ptr<Program> ProgramManager::getCurrentProgramShared() const {
  std::lock_guard<std::mutex> lock(programPointerMutex);
  return currentProgram;
}

Program* ProgramManager::getRegisteredDefaultProgram() const {
  std::lock_guard<std::mutex> lock(programPointerMutex);
  return registeredDefaultProgram.get();
}

CommandProgram* ProgramManager::getCurrentCommandProgram() const {
  if (programMode.load() != RobotProgram::PROGRAM_MODE_COMMAND) return nullptr;
  return dynamic_cast<CommandProgram*>(getCurrentProgram());
}

std::shared_ptr<Program> ProgramManager::_exchangeCurrentProgram(std::shared_ptr<Program> program,
                                                                 const Json::Value& json) {
  std::shared_ptr<Program> previous;
  {
    std::lock_guard<std::mutex> lock(programPointerMutex);
    previous = std::move(currentProgram);
    currentProgram = std::move(program);
  }
  currentProgramJson = json;
  return previous;
}

std::shared_ptr<Program> ProgramManager::_exchangeRegisteredDefaultProgram(std::shared_ptr<Program> program,
                                                                           const Json::Value& json) {
  std::shared_ptr<Program> previous;
  {
    std::lock_guard<std::mutex> lock(programPointerMutex);
    previous = std::move(registeredDefaultProgram);
    registeredDefaultProgram = std::move(program);
  }
  registeredDefaultProgramJson = json;
  return previous;
}

void ProgramManager::_setProgramMode(int mode) {
  if (programMode.exchange(mode) == mode) return;
  Events::_Event event;
  event.type = Events::EVENT_TYPE_ROBOT_STATUS;
  event.code = 100;
  event.argInt[0] = 6;
  event.argInt[1] = mode;
  const std::shared_ptr<Program> program = getCurrentProgramShared();
  event.argInt[2] = program ? program->getRunningState() : 0;
  if (controller != nullptr) event.time = controller->time.load();
  Events::EventGenerator::getInstance()->publishEvent(event);
}

}  // namespace HRI
}  // namespace TOLMZorv
