#include "programs/ProgramManager.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/EventGenerator.h"
#include "io_tools/JsonText.h"
#include "platform/RealtimeThread.h"
#include "programs/CommandProgram.h"
#include "programs/Program.h"
#include "programs/ProgramMemory.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::CommandProgram;
using RobotProgram::Program;

ProgramManager::ProgramManager() {
  Events::EventGenerator::getInstance()->subscribe(this, &ProgramManager::_handleCtrlEvent);
  watchdogRunning.store(true);
  watchdogThread = std::thread(&ProgramManager::_runCheckRefMutexTimeout, this);
  port = _makePort(*this);
  ProgramPort::install(port.get());
}

ProgramManager::~ProgramManager() {
  // No event reaches a program from here on.
  Events::EventGenerator::getInstance()->unsubscribe(this, &ProgramManager::_handleCtrlEvent);
  std::shared_ptr<Program> current = _exchangeCurrentProgram(nullptr, Json::Value());
  if (current) {
    current->finish();
    current->joinUntilFinished(1000);
    _retire(std::move(current));
  }
  _retire(_exchangeRegisteredDefaultProgram(nullptr, Json::Value()));
  directVariableManager.reset();
  {
    std::lock_guard<std::mutex> lock(watchdogMutex);
    watchdogRunning.store(false);
  }
  watchdogWake.notify_all();
  if (watchdogThread.joinable()) watchdogThread.join();
  ProgramPort::uninstall(port.get());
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
  TOLMPlatform::RealtimeThread::noteBlockingLock();
  std::lock_guard<std::mutex> lock(programPointerMutex);
  return currentProgram.get();
}

std::shared_ptr<Program> ProgramManager::getCurrentProgramShared() const {
  TOLMPlatform::RealtimeThread::noteBlockingLock();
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

std::shared_ptr<Program> ProgramManager::_exchangeCurrentProgram(std::shared_ptr<Program> program, Json::Value json) {
  std::shared_ptr<Program> previous;
  {
    std::lock_guard<std::mutex> lock(programPointerMutex);
    previous = std::move(currentProgram);
    currentProgram = std::move(program);
    viewedProgram.store(currentProgram.get(), std::memory_order_seq_cst);
  }
  // A view opened before the store may still use the previous program: it is
  // handed back (to be stopped and destroyed) only once no view is open. A
  // view lasts one reaction of the cycle or one event delivery.
  while (openViews.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  currentProgramJson.swap(json);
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
  registeredDefaultProgramJson = std::make_shared<const Json::Value>(json);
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

// ---- releasing ---------------------------------------------------------------------

void ProgramManager::_retireProgram(std::shared_ptr<Program> program, ProgramRefRight* right) {
  if (!program) return;
  if (program->thread.isCurrent()) {
    // Released from its own run thread (a program that manages programs):
    // that thread cannot wait for itself, so the wait moves to a thread of
    // its own.
    std::thread([program = std::move(program)]() mutable { _retireProgram(std::move(program), nullptr); }).detach();
    return;
  }
  while (program->isThreadAlive()) {
    std::printf("Program Manager : The program's run thread has not ended yet. Waiting before it is deleted...\n");
    program->finish();
    program->joinUntilFinished(1000);
  }
  // The event delegate and the tool commands hold the program for the moment
  // of one call; the last reference is dropped here, never by them.
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  while (program.use_count() > 1) {
    if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      std::printf("Program Manager : The released program is still in use. Waiting before it is deleted...\n");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (right != nullptr) {
    // A holder of the right that took the plain pointer before the exchange
    // finishes with it first (a holding of this thread proceeds).
    ProgramRefRight::Holding holding(*right);
    program.reset();
  }
  program.reset();
  RobotProgram::releaseFreedMemory();
}

void ProgramManager::releaseCurrentProgram() {
  std::shared_ptr<Program> program = getCurrentProgramShared();
  if (!program) {
    std::printf("Program Manager : Not need to release current program.\n");
    _setProgramMode(RobotProgram::PROGRAM_MODE_NONE);
    return;
  }
  const int mode = programMode.load();
  if (mode == RobotProgram::PROGRAM_MODE_COMMAND || mode == RobotProgram::PROGRAM_MODE_PENDANT)
    std::printf("Program Manager : Release Current Druxo Program\n");
  else
    std::printf("Program Manager : Release Current Mode[%d] Program\n", mode);
  program->stop();
  if (!program->joinUntilFinished(100)) {
    std::printf("Program Manager : Releasing not finished. Waiting more time...\n");
    program->finish();
    program->joinUntilFinished(500);
  }
  std::shared_ptr<Program> previous = _exchangeCurrentProgram(nullptr, Json::Value());
  program.reset();
  _retire(std::move(previous));
  std::printf("Program Manager : Release Current Program Done.\n");
  _setProgramMode(RobotProgram::PROGRAM_MODE_NONE);
}

// ---- making programs current ------------------------------------------------------------

Program* ProgramManager::_makeCurrent(std::unique_ptr<Program> program, Json::Value json, int mode) {
  program->setController(controller);
  program->setShmemManager(shmemManager);
  // The tool list a program brings becomes the robot's when the program
  // becomes current, not when it is built (a refused load changes nothing).
  std::string toolError;
  if (!program->applyToolInfo(&toolError))
    std::printf("Program Manager : The program's tools could not be kept: %s\n", toolError.c_str());
  Program* raw = program.get();
  _retire(_exchangeCurrentProgram(std::shared_ptr<Program>(program.release()), std::move(json)));
  _setProgramMode(mode);
  return raw;
}

bool ProgramManager::setCurrentProgram(int mode, Program* program, const Json::Value& json) {
  if (program == nullptr) return false;
  std::shared_ptr<Program> current = getCurrentProgramShared();
  if (current && current->isRunning()) return false;
  if (current.get() == program) {
    // Already the manager's: only the mode and the JSON change.
    currentProgramJson = json;
    _setProgramMode(mode);
    return true;
  }
  current.reset();
  releaseCurrentProgram();
  _makeCurrent(std::unique_ptr<Program>(program), json, mode);
  return true;
}

Program* ProgramManager::createCommandProgram() {
  std::shared_ptr<Program> current = getCurrentProgramShared();
  if (current && current->getRunningState() != 0) {
    std::printf("Program Manager : There is already running program.\n");
    return nullptr;
  }
  current.reset();
  releaseCurrentProgram();
  if (controller != nullptr) {
    // Results not examined: while the arm moves the controller refuses them,
    // and the program is made all the same.
    controller->reserveSetDefaultTCP(nullptr, true);
    controller->reserveSetReferenceFrame(0, nullptr, nullptr);
    controller->applyConfiguration(true, 0.1);
  }
  std::unique_ptr<Program> program(CommandProgram::Builder::createCommandProgram());
  return _makeCurrent(std::move(program), Json::Value(), RobotProgram::PROGRAM_MODE_COMMAND);
}

Program* ProgramManager::loadDruxoProgram(const Json::Value& json, std::string& errorText) {
  std::unique_ptr<Program> program = buildDruxoProgram(json, errorText);
  if (!program) return nullptr;
  // The JSON may be the registered default program's own, which the release
  // in the install does not touch; a copy is kept all the same.
  return installDruxoProgram(std::move(program), json);
}

std::unique_ptr<Program> ProgramManager::buildDruxoProgram(const Json::Value& json, std::string& errorText) {
  std::printf("Program Manager : Load Druxo Program!\n");
  std::unique_ptr<Program> program(Program::Builder::createProgram(json, errorText));
  if (!program) RobotProgram::releaseFreedMemory();
  return program;
}

Program* ProgramManager::installDruxoProgram(std::unique_ptr<Program> program, Json::Value json) {
  if (!program) return nullptr;
  std::shared_ptr<Program> current = getCurrentProgramShared();
  if (current && current->isRunning()) {
    program.reset();
    RobotProgram::releaseFreedMemory();
    return nullptr;
  }
  current.reset();
  releaseCurrentProgram();
  return _makeCurrent(std::move(program), std::move(json), RobotProgram::PROGRAM_MODE_PENDANT);
}

Program* ProgramManager::loadDruxoProgram(const std::string& text, std::string& errorText) {
  Json::Value json;
  if (!parseJsonText(text, json)) return nullptr;
  return loadDruxoProgram(json, errorText);
}

Program* ProgramManager::loadDruxoProgram(const char* buffer, int length, std::string& errorText) {
  if (buffer == nullptr || length <= 0) return loadDruxoProgram(std::string(), errorText);
  size_t size = static_cast<size_t>(length);
  if (buffer[size - 1] == '\0') --size;
  return loadDruxoProgram(std::string(buffer, size), errorText);
}

// ---- the registered default program -------------------------------------------------

bool ProgramManager::registerDefaultProgram(Program* program, const Json::Value& json, bool makeCurrent) {
  if (program == nullptr) {
    std::printf("Program Manager : There is no default program.\n");
    return false;
  }
  if (program != getRegisteredDefaultProgram()) {
    std::shared_ptr<Program> previous = _exchangeRegisteredDefaultProgram(nullptr, Json::Value());
    if (previous) {
      std::printf("Program Manager : Release Previous Registered Default Program\n");
      _retire(std::move(previous));
    }
    program->setController(controller);
    program->setShmemManager(shmemManager);
    _exchangeRegisteredDefaultProgram(std::shared_ptr<Program>(program), json);
  } else {
    registeredDefaultProgramJson = std::make_shared<const Json::Value>(json);
  }
  std::printf("Program Manager : Register Default Program is successfully finished.\n");
  return makeCurrent ? setDefaultProgramAsCurrentProgram() : true;
}

bool ProgramManager::setDefaultProgramAsCurrentProgram() {
  if (getRegisteredDefaultProgram() == nullptr) return false;
  // A reference, not a copy: the registered JSON is replaced, never changed.
  const std::shared_ptr<const Json::Value> json = registeredDefaultProgramJson;
  std::string error;
  return loadDruxoProgram(*json, error) != nullptr;
}

void ProgramManager::releaseDefaultProgram() {
  std::printf("Program Manager : Release Registered Default Program\n");
  _retire(_exchangeRegisteredDefaultProgram(nullptr, Json::Value()));
}

// ---- events ---------------------------------------------------------------------------

void ProgramManager::_handleCtrlEvent(const void* sender, Events::_Event& event) {
  (void)sender;
  // Any publisher's thread, the real-time cycle's included: no lock.
  const CurrentProgramView program(*this);
  if (program.get() != nullptr) program.get()->handleCtrlEvent(event);
}

Program* loadCommandProgram(const Json::Value& json) {
  (void)json;
  return nullptr;
}

}  // namespace HRI
}  // namespace TOLMZorv
