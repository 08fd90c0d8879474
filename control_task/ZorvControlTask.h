#pragma once
// The control task: the plug-in task that drives the arm. The host creates it
// by the name "Zorv7ControlTask", sets its rate, calls start, configure once,
// execute once per period on its real-time thread and cleanup at the end.
//
// It owns the controller, the arm's hardware interface, the shared blocks
// "zorvSHM" (16 MiB), "quenVOShm" and "zorvShortCmd", the command front ends
// and services, and two threads of its own: the system thread (staged
// servo-on, start-up services, supervision) and the emergency-line thread.
//
// Files: ZorvControlTask.cpp (object, stop, plug-in), ZorvControlTaskConfigure.cpp
// (start-up), ZorvControlTaskCycle.cpp (the real-time cycle),
// ZorvControlTaskSafety.cpp (checks and reactions), ZorvControlTaskThreads.cpp
// (system and emergency-line threads, bus events), ZorvControlTaskCleanup.cpp
// (shutdown).
//
// Threads.
// - Host thread: constructor, configure, cleanup, destructor.
// - Real-time thread: execute and everything it calls; it never waits, never
//   allocates, and is the only writer of the cycle state, the shared records
//   and the safety state (last published safety event, counters, collision
//   monitor).
// - System thread: writes servo states 2 during the staged servo-on, the drive
//   snapshot's error codes and monitor values, and the control-enabled flag;
//   calls stop after a hard reset.
// - Emergency-line thread: the smart IO manager's emergency-input flag.
// - Event-bus threads: `_handleEvent` only raises `monitorResetRequest`, which
//   the real-time thread applies at its next cycle; the system thread posts
//   its drive-monitor condition (`driveMonitorRequest`) the same way.
// - stop may run on the host thread, in configure or on the system thread; the
//   servo and brake states are atomics of the arm model. The wind-down it
//   starts for a moving arm (`windDown`) is carried on by the cycle.
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_task/hardware/FTSensor.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/identity/ZorvControlTaskConfig.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/CollisionWindow.h"
#include "controller/ZorvController.h"
#include "framework/AbstractTask.h"
#include "framework/Event.h"
#include "framework/EventDelegate.h"
#include "framework/ShmemManager.h"
#include "pendant/DruxoHRIWorker.h"
#include "pendant/ShortCmdHRIWorker.h"
#include "pendant/SystemInterfaceHardware.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/events/ZorvEventHandler.h"

namespace Json {
class Value;
}

namespace TOLMZorv {

namespace Events {
class EventGenerator;
}
namespace HRI {
class SmartIOManager;
class ToolManager;
namespace RobotProgram {
class Program;
}
}  // namespace HRI

class ZorvControlTask : public TOLMFramework::AbstractTask {
 public:
  /// Safety event codes raised by the control task (type-0 events).
  enum SafetyCode : int32_t {
    kEmergencyInput = 0,
    kCollision = 1,
    kPositionLimit = 2,
    kVelocityLimit = 3,
    kDriveFault = 4,
    kTorqueLimit = 5,
    kSlavesMissing = 6,
    kTrackingError = 7,
    kDriveNotEnabled = 10,
    kTeachingMargin = 12,
    kTeachingVelocity = 13,
    kDriveMonitor = 22,
    /// A torque command or controller state that is not a finite number
    /// (first argument the joint or axis, second a NonFiniteValue): reacted
    /// to like a drive fault, also in the first 15 s.
    kNonFinite = 31,
    kStartupIncomplete = 80,
  };
  /// Second argument of kNonFinite: the value that is not a number (the
  /// controller's names of them).
  enum NonFiniteValue : int32_t {
    kNonFiniteTorque = ZorvController::kNonFiniteTorque,
    kNonFiniteDesiredPosition = ZorvController::kNonFiniteDesiredPosition,
    kNonFiniteDesiredVelocity = ZorvController::kNonFiniteDesiredVelocity,
    kNonFiniteTaskPose = ZorvController::kNonFiniteTaskPose,
    kNonFiniteExternalTorque = ZorvController::kNonFiniteExternalTorque,
  };
  /// First arguments of kStartupIncomplete.
  enum StartupFault : int32_t {
    kStartupZeroPositions = 1,
    kStartupTorqueConstants = 13,
    kStartupSerialNumber = 100,
    kStartupBus = 200,
  };

  ZorvControlTask();
  ~ZorvControlTask() override;
  ZorvControlTask(const ZorvControlTask&) = delete;
  ZorvControlTask& operator=(const ZorvControlTask&) = delete;

  /// The object holds 16-byte-aligned members: created and destroyed with an
  /// aligned allocation.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

  /// Asks the host to end the task (the host's stop, the system thread's
  /// after a hard reset). An arm at rest: servos off, brakes on, the
  /// controller's exception stop, then the running flag cleared, at once. A
  /// moving arm is first brought to rest under control by the cycles still to
  /// come (the current program's stop or a slow stop), then its drives are
  /// switched off, and the running flag is cleared once they report disabled
  /// (bounds in ZorvControlTaskConfig.h); a stop while that runs, or the
  /// cleanup, switches off at once.
  void stop() override;
  /// The start-up; its result is kept (getConfigureResult).
  void configure() override;
  /// One control cycle; its duration is kept (getLastCycleDuration).
  void execute() override;
  /// The host's periodic thread: its cycles are late when they do not come,
  /// and the commands of the task's clients wait for them.
  void periodsBegin() override { controller.periodsBegin(); }
  /// ... and a fatal signal after them finds no cycle to stop.
  void periodsEnd() override;
  /// The shutdown.
  void cleanup() override;

  /// True when configure brought the task up.
  bool getConfigureResult() const { return configureResult; }
  /// Duration of the last execute, ns.
  uint64_t getLastCycleDuration() const { return cycleDuration; }
  /// Task time, s: cycles so far times the period.
  double taskTime() const { return static_cast<double>(tick.load(std::memory_order_relaxed)) * period; }

  /// Raises a safety condition: reaction, then (unless it repeats within 5 s)
  /// a type-0 event (code, first, second, cmode). Real-time thread, or the
  /// host thread before the first cycle; other threads post their conditions
  /// (postDriveMonitorEvent).
  void _handleEmergencyEvent(int code, int first, int second);
  /// Hands a drive-monitor condition (code 22) from the system thread to the
  /// cycle, which raises it at its next start.
  void postDriveMonitorEvent(int joint, int32_t value);

  /// A value as an event argument: truncated toward zero, saturated to the
  /// 32-bit range, not a number as 0.
  static int32_t eventInt(double value);
  /// Radians (or rad/s) as whole degrees in an event argument.
  static int32_t eventDegrees(double radians);

  // ---- Members (declaration order) ---------------------------------------------

  double nominalPeriod = ControlTaskConfig::kDefaultPeriod;  ///< s, from the host's rate
  std::atomic<int64_t> tick{0};                              ///< cycles completed
  double period = ControlTaskConfig::kDefaultPeriod;         ///< s, the running period

  ZorvController controller;
  TOLMHelper::SystemInterfaceZorv7 systemInterface;

  /// Collision monitor (external-torque window, peaks, detection).
  struct CollisionMonitor {
    static constexpr int kWindow = TOLMControl::CollisionWindow::kRows;
    TOLMControl::CollisionWindow::History history = {};
    double peakMean[6] = {};
    double peakAbs[6] = {};
    double currentMean[6] = {};
    double currentAbs[6] = {};
    int detectedJoint = -1;
    double detectedMean = 0.0;
    double detectedAbs = 0.0;
    bool detectedThisCycle = false;
    bool reported = false;
    int holdOff = 0;  ///< cycles
    /// The controller's motion the window watches (ZorvController::motionSerial).
    uint64_t motion = 0;
  } collision;

  /// The last published safety event and the task time (s) of its publication.
  Events::_Event lastSafetyEvent;
  double lastSafetyEventTime = 0.0;
  int32_t velocityViolationCount = 0;

  // IO exchange values of the cycle.
  uint8_t digitalOutBytes[3] = {};  ///< DO 0..7, 8..15, 16..19
  uint16_t analogOutWords[2] = {};  ///< AO 0, 1
  uint8_t endToolOutByte = 0;       ///< end-tool DO 0..3

  bool readyReported = false;
  bool etherCATInitialized = false;
  /// Set by the system thread when start-up is done; the emergency checks wait for it.
  std::atomic<bool> controlEnabled{false};
  std::atomic<bool> autoServoOn{true};
  std::atomic<bool> autoStartDefaultProgram{false};
  /// The system thread's start of the DI/DO mapping handler and the
  /// shutdown's stop of it take turns under this mutex; once the shutdown
  /// has stopped it (`dioHandlerClosed`), a late system thread starts none.
  std::mutex dioHandlerMutex;
  bool dioHandlerClosed = false;

  /// The drive snapshot as the rest of the task reads it (copied every cycle).
  TOLMHelper::DriveSnapshot driveSnapshotCopy;
  /// Command torques of the cycle, N·m.
  double outputValues[6] = {};
  /// Bus state of this cycle.
  int32_t slavesResponding = 0;
  int32_t masterStateSummary = 0;
  /// "zorvShortCmd": byte 0 key, byte 1 pending flag.
  volatile uint8_t* shortCommand = nullptr;

  // Timing, ns.
  uint64_t cycleStart = 0, cycleDuration = 0, cycleWorst = 0;
  uint64_t computeStart = 0, computeDuration = 0, computeWorst = 0;
  uint64_t ecatAccumulator = 0, ecatDuration = 0, ecatWorst = 0;
  uint64_t readStamp = 0, writeStamp = 0;

  Poco::RunnableAdapter<ZorvControlTask> systemHandlerRunnable;
  Poco::RunnableAdapter<ZorvControlTask> stepGPIORunnable;
  Poco::Thread systemThread;
  Poco::Thread stepGPIOThread;

  SharedData::RobotRTSharedData rtData{};
  SharedData::RobotControlSharedData controlData{};
  SharedData::RobotSystemInfoRecord systemInfo{};
  SharedData::RobotMotorSharedData motorData{};
  SharedData::FTSensorRecord* ftSensorRecord = nullptr;
  SharedData::ControlStatusRecord* controlStatus = nullptr;
  SharedData::RobotStatusRecord* robotStatus = nullptr;

  TOLMFramework::ShmemManager shmManager;
  TOLMFramework::ShmemManager quenvoShmManager;
  HRI::ShortCmdHRIWorker shortCmdWorker;
  /// The pendant link's view of `systemInterface`.
  HRI::SystemInterfaceHardware pendantHardware;
  HRI::DruxoHRIWorker druxoWorker;
  HRI::ToolManager* toolManager = nullptr;
  HRI::SmartIOManager* smartIOManager = nullptr;
  Events::EventGenerator* eventGenerator = nullptr;
  Service::ZorvEventHandler eventHandler;
  Service::DedicatedTCPServer dcpServer;
  TOLMTool::FTSensor ftSensors[2];

  /// Bits of `monitorResetRequest`.
  enum MonitorReset : int { kResetLastEvent = 1, kResetCounters = 2 };
  /// Requests from the event-bus threads that the cycle applies.
  std::atomic<int> monitorResetRequest{0};
  /// A drive-monitor condition posted by the system thread: valid bit, joint
  /// in bits 32-39, value in the low 32 bits; taken by the cycle.
  static constexpr uint64_t kMonitorRequestValid = 1ull << 63;
  std::atomic<uint64_t> driveMonitorRequest{0};
  /// Bit j: joint j's drive is asked to switch on and reports a fault, as of
  /// the last cycle; read by the system thread.
  std::atomic<unsigned> faultedDrives{0};
  /// Passes of the system thread's supervision loop, and of those the passes
  /// that ended in an exception (printed; the loop goes on).
  std::atomic<uint64_t> supervisionPasses{0};
  std::atomic<uint64_t> supervisionFailures{0};
  /// Cycles whose torque command was not a number (zero torque was sent,
  /// with the drives switched off by the kNonFinite reaction); the system
  /// thread reports growth.
  std::atomic<uint64_t> nonFiniteCommands{0};
  /// Switch-on requests (servo state 2) the cycle refused because the
  /// controller's command or state was not a number, or because the drive
  /// data cannot be trusted, and the controller's code of the value that was
  /// not (ZorvController::nonFiniteFound) or kUntrustedDriveData at the last
  /// one; the system thread prints them.
  std::atomic<uint64_t> refusedSwitchOns{0};
  std::atomic<int> switchOnRefusal{0};
  /// `switchOnRefusal` of a switch-on refused because the zero positions or
  /// torque constants cannot be trusted (no controller code is negative).
  static constexpr int kUntrustedDriveData = -1;
  /// Bit j: joint j's drive is asked to switch on and reports enabled (status
  /// low byte 0x37), as of the last cycle; read by the system thread.
  std::atomic<unsigned> enabledDrives{0};
  /// The staged servo-on: for each joint the task time (s) after which its
  /// stage was due when the system thread switched it on; NaN while it has
  /// not switched that joint.
  std::atomic<double> servoOnStageTime[ControlTaskConfig::kJointCount];
  /// Stages of the staged servo-on still to come (the system thread goes on
  /// with them in its supervision while a block holds them).
  std::atomic<bool> servoOnStagesPending{false};
  /// The automatic start of the default program waits for the emergency
  /// input and the latch to clear (taken up by the supervision).
  std::atomic<bool> autoStartPending{false};
  /// The stop of a moving arm (see stop), stage by stage; the cycle carries
  /// it out.
  enum WindDown : int {
    kWindDownNone = 0,
    kWindDownStarting = 1,   ///< stop is asking for the slow stop
    kWindDownRequested = 2,  ///< asked for; the cycle takes it up
    kWindDownStopping = 3,   ///< the cycle waits for the arm to rest
    kWindDownDrivesOff = 4,  ///< servos off; the cycle waits for the drives
    kWindDownDone = 5,       ///< running flag cleared
  };
  std::atomic<int> windDown{kWindDownNone};
  /// Wall-time limit (s) of each service's stop in the shutdown.
  double serviceStopWait = ControlTaskConfig::kServiceStopWait;

 private:
  /// Benchmarks reach the checks through it.
  friend struct SafetyProbe;
  /// The program's stop without waiting for its run thread (the real-time
  /// thread's safety reactions, and stop while the host's periods go on).
  static void _stopProgramWithoutWaiting(HRI::RobotProgram::Program& program, ZorvController& controller);
  // Start-up (ZorvControlTaskConfigure.cpp): `_configure` runs these steps in
  // order; a step that returns false has stopped the task, and the start-up
  // ends there.
  bool _configure();
  void _configurePeriodAndBlock();
  /// The emergency lines, then the drives' power-up wait.
  void _configureEmergencyLines();
  /// The arm's identity, calibration and drive conversions.
  void _configureIdentity();
  /// Starts the bus; `slaves` and `state` are the bus as the start read it.
  bool _configureBus(int32_t& slaves, int32_t& state);
  void _configureSystemInfo();
  /// The controller, the program manager and the force/torque record.
  void _configureController();
  /// The subscription and the bus-event service.
  void _configureBusEvents();
  /// Tools, the user configuration and its default program.
  void _configureToolsAndUserConfig();
  void _registerStartProgram(const Json::Value& onStart);
  void _startupSafetyCheck(int32_t slaves, int32_t state);
  /// The pendant workers, the direct-control server, the task's threads.
  bool _startWorkersAndThreads();
  // The cycle (ZorvControlTaskCycle.cpp).
  uint64_t _execute();
  void _readSensors();
  void _updateSystemData();
  void _updateSensingData();
  void _processIOs();
  void _updateControlData();
  void _writeActuators();
  // Safety (ZorvControlTaskSafety.cpp).
  void _checkRobotReady();
  void _checkEmergency();
  void _detectCollision();
  void _checkSystem();
  /// The controller stopped the arm for a load beyond what a joint's drive
  /// holds: a running program stops with it, and the safety event names the
  /// joint and the torque it lacked.
  void _reportOverload();
  void _applyMonitorResets();
  /// The next step of a stop's wind-down (see stop); before the output exchange.
  void _stepWindDown();
  /// Servos off, brakes on, the controller's exception stop, running flag cleared.
  void _switchOff();
  void _publishControlEvent(int code, int sub);
  // Threads and bus events (ZorvControlTaskThreads.cpp).
  void _runSystemHandler();
  /// The staged servo-on, looked at by the system thread every poll: last
  /// joint first, one joint per second of task time; a block (emergency input
  /// or latch) holds the stages, which go on one second apart from the moment
  /// it clears.
  struct ServoOnStages {
    bool active = false;   ///< stages (or the final second) still to come
    int stage = 0;         ///< the next stage switches joint 5 - stage
    double due = 0.0;      ///< task time, s, after which the next stage runs
    bool blocked = false;  ///< held by the emergency input or the latch
    unsigned asked = 0;    ///< joints (bit j) the stages passed, on or asked to switch on
  };
  /// The staged servo-on cannot end with every joint on: every joint off,
  /// its brake holding, and a line saying why (all or nothing, as a reset).
  void _failServoOnStages(ServoOnStages& stages, const char* why);
  void _stepServoOn(ServoOnStages& stages);
  /// The automatic start of the current program (under the reference right).
  void _startDefaultProgram();
  /// One pass of the supervision: false after a hard reset (the loop ends).
  bool _superviseOnce();
  /// The line after a starved cycle stopped the arm: which command held the
  /// controller's lock, and on which thread.
  void _reportStarvedCycle();
  /// The drives' error codes (0x603F) while a drive faults, and the three
  /// monitor values per drive; a request still busy is not started again.
  void _readDriveErrorCodes();
  void _readDriveMonitors();
  /// The staged servo-on and the automatic start wait while this holds: the
  /// emergency input is active or the emergency latch is set.
  bool _startupBlocked() const;
  void _runStepGPIO();
  void _handleEvent(const void* sender, Events::_Event& event);
  /// Sleeps `seconds` of wall time (scaled by the delay scale) in short sleeps,
  /// returning early when the task stops running.
  bool _sleepWhileRunning(double seconds);
  // Shutdown (ZorvControlTaskCleanup.cpp).
  void _unsubscribe();
  /// Runs one stop of the shutdown on a thread of its own and waits at most
  /// `seconds` for it; when it has not ended by then, says so, keeps the
  /// thread for the destructor and returns false.
  bool _stopWithin(const char* what, double seconds, std::function<void()> step);
  /// Waits at most `seconds` for the task's one-shot work to finish; false
  /// when some is still running.
  bool _joinPoolWithin(double seconds);
  /// Stops that outlived their time limit; the destructor waits for them.
  struct LingeringStop {
    std::string what;
    std::thread thread;
  };
  std::vector<LingeringStop> lingeringStops;

  /// Binds a block through the base and returns its handle (null on failure).
  shmem* _bind(const char* name, uint32_t size);

  /// Task time (s) until which the present wind-down stage may last (cycle only).
  double windDownUntil = 0.0;
  bool configureResult = false;
  bool subscribed = false;
  /// The pool of this task's one-shot work (soft resets and the like), joined
  /// at shutdown without waiting for other plug-ins' work.
  std::unique_ptr<Poco::ThreadPool> pool;
};

}  // namespace TOLMZorv
