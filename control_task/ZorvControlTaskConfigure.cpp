// Start-up: the host's configure, once, on the host's thread.
#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "control_task/TOLMnct6106d.h"
#include "control_task/ZorvControlTask.h"
#include "foundation/InterpolationDataReader.h"
#include "framework/EventGenerator.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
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

/// The master's application-layer state as one number: 8 when any slave is
/// in OP, else 4 SAFE-OP, 2 PRE-OP, 1; 0 with the link down.
int32_t stateSummary(const ec_master_state_t& s) {
  if (!s.link_up) return 0;
  if (s.al_states & 8) return 8;
  if (s.al_states & 4) return 4;
  if (s.al_states & 2) return 2;
  return 1;
}

}  // namespace

void ZorvControlTask::configure() { configureResult = _configure(); }

bool ZorvControlTask::_configure() {
  HRI::SmartIOManager& io = *smartIOManager;
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;

  // No move is accepted before the cycle finds the robot ready.
  controller.motionPermitted.store(false, std::memory_order_release);

  // 1. Period.
  const int rate = getRTRate();
  if (rate >= 1) nominalPeriod = 1.0 / rate;
  period = nominalPeriod;
  std::printf("ZorvControlTask : Initializing Task with Rate=%dHz (dT=%f)\n", rate, period);
  // 2, 3. A clean block, bound to the smart IO image.
  std::memset(shmManager.data, 0, shmManager.size);
  io.setShmemManager(&shmManager);
  say("ZorvControlTask : Waiting Power On ...");

  // 5. Emergency lines: input port 0 bit 7, output port 1 bit 7 released.
  tp_gpio_init();
  tp_gpio_setdirin(0, kEmergencyLine);
  tp_gpio_setdirout(1, kEmergencyLine);
  io.setEmgDO(false);
  tp_onpin(1, kEmergencyLine);
  io.setEmgDI((tp_readport(0) & kEmergencyLine) == 0);

  // 6. The drives' power-up time.
  Poco::Thread::sleep(static_cast<long>(TOLMPlatform::Settings::startupDelay(Config::kPowerOnWait) * 1000.0));

  // 7-12. Joint table, firmware texts, identity and calibration.
  si.setJointLimits();
  si.readFirmwareVersions();
  si.readEndtoolData();
  if (!si.serialNumberSet) si.readSerialNumberSpec();
  if (!si.zeroPositionsSet) si.readZeroPositionSpec();
  si.readTorqueConstantSpec();
  si.checkDriveRevisions();
  // 13. Conversions, mode of operation 10, no servo-on request.
  si.setJointConversions(nominalPeriod);

  // 14. The bus.
  const uint32_t periodNs = static_cast<uint32_t>(nominalPeriod * 1e9);
  if (si.etherCAT.init(Config::kModeCyclicTorque, periodNs) == -1) {
    etherCATInitialized = false;
    say("ZorvControlTask : EtherCAT Master initializing Failed!!!");
    stop();
    return false;
  }
  ec_master_state_t ms{};
  ecrt_master_state(si.etherCAT.master, &ms);
  int32_t startSlaves = 0, startState = 0;
  if (!ms.link_up) {
    std::printf("SysInterface: Initializing with masterState=%u(0x%X) and numSlaves=%u\n", 0u, 0u, 0u);
    say("SysInterface: Initializing Slaves Failed.");
  } else {
    startState = stateSummary(ms);
    startSlaves = static_cast<int32_t>(ms.slaves_responding);
    std::printf("SysInterface: Initializing with masterState=%u(0x%X) and numSlaves=%u\n",
                static_cast<unsigned>(startState), static_cast<unsigned>(startState), ms.slaves_responding);
    if (ms.slaves_responding == static_cast<unsigned>(Config::kSlaveCount))
      si.slavesInitialized = true;
    else
      say("SysInterface: Initializing Slaves Failed.");
  }
  // 15.
  etherCATInitialized = true;
  say("ZorvControlTask : EtherCAT Master initialized!!!");

  // 16. System information.
  si.makeSystemInfo(systemInfo);
  if (shmManager.fits(SD::kSystemInfoOffset, sizeof systemInfo))
    std::memcpy(shmManager.data + SD::kSystemInfoOffset, &systemInfo, sizeof systemInfo);

  // 17. Controller.
  controller.setPeriod(nominalPeriod);
  controller.initController();
  controller.loadGains();

  // 18. Program manager.
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  programs.controller = &controller;
  programs.shmemManager = &shmManager;
  programs.directVariableManager.reset(new SD::DirectVariableManager(shmManager));

  // 19. Force/torque record.
  ftSensorRecord = shmManager.fits(SD::kFTSensorOffset, sizeof(SD::FTSensorRecord))
                       ? reinterpret_cast<SD::FTSensorRecord*>(shmManager.data + SD::kFTSensorOffset)
                       : nullptr;

  // 20. Bus events.
  eventGenerator->subscribe(this, &ZorvControlTask::_handleEvent);
  subscribed = true;

  // 21. The bus-event service, its resets on the task's own pool.
  if (!pool) pool.reset(new Poco::ThreadPool(1, 4, 60, 0));
  eventHandler.setThreadPool(pool.get());
  eventHandler.startHandler();

  // 22. Tools.
  toolManager->setZorvShmem(&shmManager);
  toolManager->controller = &controller;
  // 23. The default-program slots' infos.
  HRI::DefaultProgramManager::getInstance()->loadDefaultProgramList();
  // 24. The tool set starts empty (the tools file is not read).
  toolManager->clear();

  // 25, 26. User configuration.
  HRI::UserConfigManager& userConfig = *HRI::UserConfigManager::getInstance();
  userConfig.controller = &controller;
  userConfig.shmemManager = &shmManager;
  userConfig.loadConfig();
  const Json::Value config = userConfig.getUserConfig();
  const Json::Value& onStart = config["onStart"];
  autoServoOn = onStart.isObject() && onStart["autoServoOn"].isBool() && onStart["autoServoOn"].asBool();

  // 27. Default program of the configuration.
  const Json::Value& defProg = onStart.isObject() ? onStart["defProgConfig"] : Json::Value::null;
  const int programIndex =
      defProg.isObject() && defProg["onStartProgramIdx"].isInt() ? defProg["onStartProgramIdx"].asInt() : 0;
  if (programIndex >= 0) {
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
    if (loaded) {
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
  }

  // 28.
  HRI::InterpolationDataReader::setDefaultJointDof(6);

  // 29. Start-up safety check.
  _startupSafetyCheck(startSlaves, startState);

  // 30. Short-command worker.
  try {
    shortCmdWorker.start();
  } catch (const std::exception&) {
    say("ZorvControlTask: ShortCMD Worker cannot be initialized. Please try again after a few seconds of minutes.");
    shortCmdWorker.stop();
    stop();
    return false;
  }
  // 31. Pendant worker; a server that did not open is reported by the worker
  // and is no failure here.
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

  // 32. Direct-control server.
  dcpServer.controller = &controller;
  dcpServer.shmemManager = &shmManager;
  dcpServer.directVariableManager.reset(new SD::DirectVariableManager(shmManager));
  dcpServer.modbusTCPConnector = HRI::ModbusTCPConnector::getInstance();
  dcpServer.start();

  // 33. The task's threads.
  systemThread.start(systemHandlerRunnable);
  stepGPIOThread.start(stepGPIORunnable);

  say("ZorvControlTask is configured!");
  return true;
}

void ZorvControlTask::_startupSafetyCheck(int32_t slaves, int32_t state) {
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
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
