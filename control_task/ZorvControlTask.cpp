// The control task object: construction, destruction, stop, and the plug-in's
// class manifest.
#include "control_task/ZorvControlTask.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/FatalSignal.h"
#include "platform/Settings.h"
#include "platform/devices/KernelParams.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;
namespace SD = SharedData;

namespace {

constexpr std::size_t kTaskAlignment = alignof(ZorvControlTask) > 16 ? alignof(ZorvControlTask) : 16;

/// The system-information record before start-up: empty texts, zero blocks,
/// the counts 11, 10 and 10.
SD::RobotSystemInfoRecord defaultSystemInfo() {
  SD::RobotSystemInfoRecord r;
  std::memset(&r, 0, sizeof r);
  r.count0 = 11;
  r.count1 = 10;
  r.count2 = 10;
  return r;
}

/// The machine's socket-buffer sizes for the task's many TCP streams.
void setSocketBufferSizes() {
  namespace KP = TOLMPlatform::KernelParams;
  KP::set("net.core.rmem_default", "262144");
  KP::set("net.core.wmem_default", "262144");
  KP::set("net.core.rmem_max", "4194304");
  KP::set("net.core.wmem_max", "4194304");
  KP::set("net.ipv4.tcp_rmem", "262144 262144 4194304");
  KP::set("net.ipv4.tcp_wmem", "262144 262144 4194304");
}

}  // namespace

void* ZorvControlTask::operator new(std::size_t size) { return ::operator new(size, std::align_val_t(kTaskAlignment)); }

void ZorvControlTask::operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t(kTaskAlignment)); }

shmem* ZorvControlTask::_bind(const char* name, uint32_t size) { return acquireSharedData(name, size); }

ZorvControlTask::ZorvControlTask()
    : TOLMFramework::AbstractTask(Config::kTaskName, TOLMHelper::Version(Config::kVersionText),
                                  TOLMHelper::Version(Config::kVersionText), Config::kModelName),
      systemHandlerRunnable(*this, &ZorvControlTask::_runSystemHandler),
      stepGPIORunnable(*this, &ZorvControlTask::_runStepGPIO),
      systemThread("ZorvSystem"),
      stepGPIOThread("ZorvStepGPIO"),
      systemInfo(defaultSystemInfo()),
      shmManager(_bind(SD::kZorvShmBlock, SD::kZorvShmSize)),
      quenvoShmManager(_bind(SD::kQuenvoShmBlock, SD::kQuenvoShmSize)),
      shortCmdWorker(&controller),
      pendantHardware(systemInterface),
      druxoWorker(&controller, &pendantHardware, &shmManager),
      toolManager(HRI::ToolManager::getInstance()),
      smartIOManager(HRI::SmartIOManager::getInstance()),
      eventGenerator(Events::EventGenerator::getInstance()),
      eventHandler(controller, systemInterface, shmManager),
      dcpServer(TOLMPlatform::Settings::dcpPort()) {
  std::printf("ZorvControlTask is created!\n");
  std::printf("Set the system TCP/Socket memory configure...\n");
  std::fflush(stdout);
  setSocketBufferSizes();

  std::memset(shmManager.data, 0, shmManager.size);
  controlStatus = shmManager.fits(SD::kControlStatusOffset, sizeof(SD::ControlStatusRecord))
                      ? reinterpret_cast<SD::ControlStatusRecord*>(shmManager.data + SD::kControlStatusOffset)
                      : nullptr;
  robotStatus = shmManager.fits(SD::kRobotStatusOffset, sizeof(SD::RobotStatusRecord))
                    ? reinterpret_cast<SD::RobotStatusRecord*>(shmManager.data + SD::kRobotStatusOffset)
                    : nullptr;
  void* shortCmd = nullptr;
  if (acquireSharedDataPtr(SD::kShortCmdBlock, SD::kShortCmdSize, &shortCmd))
    shortCommand = static_cast<volatile uint8_t*>(shortCmd);

  for (std::atomic<double>& due : servoOnStageTime) due.store(std::nan(""), std::memory_order_relaxed);
  etherCATInitialized = false;
  autoServoOn = true;
  autoStartDefaultProgram = false;
}

ZorvControlTask::~ZorvControlTask() {
  // A fatal signal from here on finds no cycle of this task to stop.
  TOLMPlatform::FatalSignal::cycleEnds(this);
  // Without cleanup (a host that never called it) the task's threads, pool
  // tasks and subscription end here, before the members they use go.
  running = false;
  if (systemThread.isRunning()) {
    std::printf("ZorvControlTask : Waiting for the system thread before the task is destroyed.\n");
    std::fflush(stdout);
    systemThread.join();
  }
  if (stepGPIOThread.isRunning()) stepGPIOThread.join();
  // A stop of the shutdown that outlived its limit still uses the members.
  for (LingeringStop& stop : lingeringStops) {
    std::printf("ZorvControlTask : Waiting for %s to stop before the task is destroyed.\n", stop.what.c_str());
    std::fflush(stdout);
    stop.thread.join();
  }
  lingeringStops.clear();
  if (pool) pool->joinAll();
  _unsubscribe();
  // The process-wide managers outlive the task: they forget its members.
  if (smartIOManager->getShmemManager() == &shmManager) smartIOManager->setShmemManager(nullptr);
  HRI::UserConfigManager* userConfig = HRI::UserConfigManager::getInstance();
  if (userConfig->controller == &controller) userConfig->controller = nullptr;
  if (userConfig->shmemManager == &shmManager) userConfig->shmemManager = nullptr;
  HRI::ProgramManager* programs = HRI::ProgramManager::getInstance();
  if (programs->controller == &controller) {
    programs->controller = nullptr;
    programs->shmemManager = nullptr;
    programs->directVariableManager.reset();
  }
  if (toolManager->controller == &controller) {
    toolManager->controller = nullptr;
    toolManager->setZorvShmem(nullptr);
  }
  std::printf("ZorvControlTask is internally destroyed!\n");
  std::fflush(stdout);
}

void ZorvControlTask::stop() {
  // Brakes closing on a moving arm stop it hard, off its path: while the
  // host's periods go on, the cycle first brings it to rest (_stepWindDown).
  // Once: a stop while that runs switches off at once.
  int none = kWindDownNone;
  if (running && controller.moving.load() && windDown.compare_exchange_strong(none, kWindDownStarting)) {
    std::printf("ZorvControlTask : Stop while the arm moves: it is brought to rest before the drives go off.\n");
    std::fflush(stdout);
    {
      HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
      const HRI::ProgramManager::CurrentProgramView view(programs);
      HRI::RobotProgram::Program* const program = view.get();
      if (program && program->isRunning())
        _stopProgramWithoutWaiting(*program, controller);
      else
        controller.stopSlow();
    }
    windDown.store(kWindDownRequested, std::memory_order_release);
    return;
  }
  _switchOff();
}

void ZorvControlTask::_switchOff() {
  for (int i = 0; i < 6; ++i) {
    controller.robot.servo[i] = 0;
    controller.robot.brake[i] = 1;
  }
  controller.stopException();
  TOLMFramework::AbstractTask::stop();
}

}  // namespace TOLMZorv
