// Start-up: the host's configure, once, on the host's thread.
#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "control_task/ZorvControlTask.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "foundation/sampled/InterpolationDataReader.h"
#include "framework/EventGenerator.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/BindAddress.h"
#include "platform/Settings.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;
namespace SD = SharedData;

namespace {

constexpr unsigned char kEmergencyLine = 0x80;  // bit 7 of GPIO ports 0 (input) and 1 (output)

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

/// Whether the servers can listen where ZORV_BIND_ADDRESS says; if not, says
/// so: a controller that no client can reach (no pendant, no direct control,
/// no stop from outside) must not power the arm.
bool serversCanListen() {
  std::string why;
  if (TOLMPlatform::Settings::bindAddressUsable(why)) return true;
  std::printf(
      "ZorvControlTask : ZORV_BIND_ADDRESS \"%s\" %s: no client could reach the controller, the task does not "
      "start.\n",
      TOLMPlatform::Settings::bindAddressText().c_str(), why.c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace

void ZorvControlTask::configure() { configureResult = _configure(); }

bool ZorvControlTask::_configure() {
  // Before the emergency lines and the bus: nothing is powered.
  if (!serversCanListen()) {
    stop();
    return false;
  }
  _configurePeriodAndBlock();
  _configureEmergencyLines();
  _configureIdentity();
  int32_t startSlaves = 0, startState = 0;
  if (!_configureBus(startSlaves, startState)) return false;
  _configureSystemInfo();
  _configureController();
  _configureBusEvents();
  _configureToolsAndUserConfig();
  _startupSafetyCheck(startSlaves, startState);
  if (!_startWorkersAndThreads()) return false;
  say("ZorvControlTask is configured!");
  return true;
}

void ZorvControlTask::_configurePeriodAndBlock() {
  // No move is accepted before the cycle finds the robot ready.
  controller.motionPermitted.store(false, std::memory_order_release);
  const int rate = getRTRate();
  if (rate >= 1) nominalPeriod = 1.0 / rate;
  period = nominalPeriod;
  std::printf("ZorvControlTask : Initializing Task with Rate=%dHz (dT=%f)\n", rate, period);
  // A clean block, bound to the smart IO image.
  std::memset(shmManager.data, 0, shmManager.size);
  smartIOManager->setShmemManager(&shmManager);
  say("ZorvControlTask : Waiting Power On ...");
}

void ZorvControlTask::_configureEmergencyLines() {
  // Input port 0 bit 7, output port 1 bit 7 released.
  HRI::SmartIOManager& io = *smartIOManager;
  tp_gpio_init();
  tp_gpio_setdirin(0, kEmergencyLine);
  tp_gpio_setdirout(1, kEmergencyLine);
  io.setEmgDO(false);
  tp_onpin(1, kEmergencyLine);
  io.setEmgDI((tp_readport(0) & kEmergencyLine) == 0);
  // The drives' power-up time.
  Poco::Thread::sleep(static_cast<long>(TOLMPlatform::Settings::startupDelay(Config::kPowerOnWait) * 1000.0));
}

void ZorvControlTask::_configureIdentity() {
  // Joint table, firmware texts, identity and calibration; then the
  // conversions, mode of operation 10, no servo-on request.
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  si.setJointLimits();
  si.readFirmwareVersions();
  si.readEndtoolData();
  if (!si.serialNumberSet) si.readSerialNumberSpec();
  if (!si.zeroPositionsSet) si.readZeroPositionSpec();
  si.readTorqueConstantSpec();
  si.checkDriveRevisions();
  si.setJointConversions(nominalPeriod);
}

bool ZorvControlTask::_configureBus(int32_t& startSlaves, int32_t& startState) {
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  const uint32_t periodNs = static_cast<uint32_t>(nominalPeriod * 1e9);
  if (si.etherCAT.init(Config::kModeCyclicTorque, periodNs) == -1) {
    etherCATInitialized = false;
    say("ZorvControlTask : EtherCAT Master initializing Failed!!!");
    stop();
    return false;
  }
  ec_master_state_t ms{};
  ecrt_master_state(si.etherCAT.master, &ms);
  if (!ms.link_up) {
    std::printf("SysInterface: Initializing with masterState=%u(0x%X) and numSlaves=%u\n", 0u, 0u, 0u);
    say("SysInterface: Initializing Slaves Failed.");
  } else {
    startState = TOLMHelper::stateSummary(ms);
    startSlaves = static_cast<int32_t>(ms.slaves_responding);
    std::printf("SysInterface: Initializing with masterState=%u(0x%X) and numSlaves=%u\n",
                static_cast<unsigned>(startState), static_cast<unsigned>(startState), ms.slaves_responding);
    if (ms.slaves_responding == static_cast<unsigned>(Config::kSlaveCount))
      si.slavesInitialized = true;
    else
      say("SysInterface: Initializing Slaves Failed.");
  }
  etherCATInitialized = true;
  say("ZorvControlTask : EtherCAT Master initialized!!!");
  return true;
}

void ZorvControlTask::_configureSystemInfo() {
  systemInterface.makeSystemInfo(systemInfo);
  if (shmManager.fits(SD::kSystemInfoOffset, sizeof systemInfo))
    std::memcpy(shmManager.data + SD::kSystemInfoOffset, &systemInfo, sizeof systemInfo);
}

void ZorvControlTask::_configureController() {
  // The controller, the program manager, the force/torque record.
  controller.setPeriod(nominalPeriod);
  controller.initController();
  controller.loadGains();
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  programs.controller = &controller;
  programs.shmemManager = &shmManager;
  programs.directVariableManager.reset(new SD::DirectVariableManager(shmManager));
  ftSensorRecord = shmManager.fits(SD::kFTSensorOffset, sizeof(SD::FTSensorRecord))
                       ? reinterpret_cast<SD::FTSensorRecord*>(shmManager.data + SD::kFTSensorOffset)
                       : nullptr;
}

void ZorvControlTask::_configureBusEvents() {
  eventGenerator->subscribe(this, &ZorvControlTask::_handleEvent);
  subscribed = true;
  // The bus-event service, its resets on the task's own pool.
  if (!pool) pool.reset(new Poco::ThreadPool(1, 4, 60, 0));
  eventHandler.setThreadPool(pool.get());
  eventHandler.startHandler();
}

void ZorvControlTask::_configureToolsAndUserConfig() {
  toolManager->setZorvShmem(&shmManager);
  toolManager->controller = &controller;
  // The default-program slots' infos; the tool set starts empty (the tools
  // file is not read).
  HRI::DefaultProgramManager::getInstance()->loadDefaultProgramList();
  toolManager->clear();

  HRI::UserConfigManager& userConfig = *HRI::UserConfigManager::getInstance();
  userConfig.controller = &controller;
  userConfig.shmemManager = &shmManager;
  userConfig.loadConfig();
  const Json::Value config = userConfig.getUserConfig();
  const Json::Value& onStart = config["onStart"];
  autoServoOn = onStart.isObject() && onStart["autoServoOn"].isBool() && onStart["autoServoOn"].asBool();
  _registerStartProgram(onStart);

  HRI::InterpolationDataReader::setDefaultJointDof(6);
}

void ZorvControlTask::_registerStartProgram(const Json::Value& onStart) {
  const Json::Value& defProg = onStart.isObject() ? onStart["defProgConfig"] : Json::Value::null;
  const int programIndex =
      defProg.isObject() && defProg["onStartProgramIdx"].isInt() ? defProg["onStartProgramIdx"].asInt() : 0;
  if (programIndex < 0) return;
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  HRI::RobotProgram::Program* program = nullptr;
  Json::Value programJson;
  bool loaded = HRI::DefaultProgramManager::getInstance()->loadDefaultProgram(programIndex, program, programJson) &&
                program != nullptr;
  if (!loaded) {
    delete program;
    std::printf("ZorvControlTask: Default program slot %d cannot be loaded\n", programIndex);
    toolManager->clear();
  } else {
    // The manager takes the program.
    programs.registerDefaultProgram(program, programJson, false);
  }
  autoStartDefaultProgram = false;
  if (!loaded) return;
  const int loadType = defProg["onStartLoadType"].isInt() ? defProg["onStartLoadType"].asInt() : 0;
  if (loadType == 1 || loadType == 2) {
    programs.acquireProgramRefRight(false);
    programs.setDefaultProgramAsCurrentProgram();
    programs.releaseProgramRefRight();
    if (loadType == 2) autoStartDefaultProgram = true;
    std::printf("ZorvControlTask: Register DefaultProgram[%d] to current program\n", programIndex);
  } else if (loadType == 0) {
    std::printf("ZorvControlTask: No Register DefaultProgram\n");
  }
}

bool ZorvControlTask::_startWorkersAndThreads() {
  try {
    shortCmdWorker.start();
  } catch (const std::exception&) {
    say("ZorvControlTask: ShortCMD Worker cannot be initialized. Please try again after a few seconds of minutes.");
    shortCmdWorker.stop();
    stop();
    return false;
  }
  // A pendant server that did not open is reported by the worker and is no
  // failure here.
  try {
    if (!druxoWorker.start()) druxoWorker.stop();
  } catch (const Poco::Exception& e) {
    say("ZorvControlTask: Druxo HRI Server cannot be initialized. Please try again after a few seconds of minutes.");
    say(e.message().c_str());
    druxoWorker.stop();
    stop();
    return false;
  } catch (const std::exception&) {
    say("ZorvControlTask: Druxo HRI Server cannot be initialized. Please try again after a few seconds of minutes.");
    druxoWorker.stop();
    stop();
    return false;
  }

  // The direct-control server, then the task's threads.
  dcpServer.controller = &controller;
  dcpServer.shmemManager = &shmManager;
  dcpServer.directVariableManager.reset(new SD::DirectVariableManager(shmManager));
  dcpServer.modbusTCPConnector = HRI::ModbusTCPConnector::getInstance();
  dcpServer.start();
  systemThread.start(systemHandlerRunnable);
  stepGPIOThread.start(stepGPIORunnable);
  return true;
}

void ZorvControlTask::_startupSafetyCheck(int32_t slaves, int32_t state) {
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  // Drive data the controller cannot trust turns a joint's every torque or
  // position by its error: no drive is switched on (the cycle refuses every
  // switch-on), whoever asks.
  if (!si.driveDataTrusted()) {
    std::printf(
        "ZorvControlTask : The drives stay off: %s. The robot is not ready.\n",
        si.driveDataFault.empty() ? "the zero positions or torque constants are not set" : si.driveDataFault.c_str());
    std::fflush(stdout);
  }
  int first = 0;
  if (!si.slavesInitialized) {
    if (smartIOManager->getEmgDI()) {
      // The bus as the start read it (no cycle has run yet).
      autoServoOn = false;
      autoStartDefaultProgram = false;
      _handleEmergencyEvent(kSlavesMissing, slaves, state);
      return;
    }
    first = kStartupBus;
  } else if (!si.zeroPositionsSet) {
    first = kStartupZeroPositions;
  } else if (!si.torqueConstantsValid) {
    first = kStartupTorqueConstants;
  } else if (!si.serialNumberSet) {
    first = kStartupSerialNumber;
  } else {
    return;
  }
  autoServoOn = false;
  autoStartDefaultProgram = false;
  _handleEmergencyEvent(kStartupIncomplete, first, 0);
}

}  // namespace TOLMZorv
