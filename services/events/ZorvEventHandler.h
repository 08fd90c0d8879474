#pragma once
// ZorvEventHandler: the keeper of the robot's published state, the server of
// the shared-memory command block and the reset service, one object inside
// the control task.
//
// - It keeps five records in "zorvSHM" (control_task/records/RobotSharedData.h): the
//   robot status bytes (0x62000), the control status bytes (0x63000), the
//   last emergency (0x61000), the configuration snapshot (0x70000) and the
//   on-start program index (0x72000), plus the last event of each delivery
//   type (0x200000 + 0x200 x type, 320 bytes each). It changes its own copy
//   first and then writes the changed part; a record the block cannot hold is
//   not written (the copy still changes).
// - It subscribes to the event bus (ZorvEventHandlerEvents.cpp): safety events
//   latch the controller's emergency stop and are recorded; reset requests
//   start the resets; control, program, configuration and user-configuration
//   events refresh the records.
// - Its command thread (ZorvEventHandlerCommands.cpp) polls the request bytes
//   of the command block (services/events/SharedMemoryCommand.h) every 10 ms and
//   serves one request per pass, the stops first.
// - Its resets (ZorvEventHandlerReset.cpp) are the only way out of an
//   emergency: the soft reset switches the servos on again (or chooses the
//   over-current reset, the hard reset or a refusal), the hard reset clears
//   the status and raises the request on which the control task stops.
//
// Threads.
// - `_handleEvent` runs on the publisher's thread for types 0 and 1 and on the
//   bus's handler threads for types 2, 4 and 6. On the real-time cycle's
//   thread (the safety events, the singular-configuration stop) it only sets
//   the controller's emergency latch (an atomic, so the latch holds at once)
//   and hands the event over through `_handOver`'s lock-free ring; it
//   takes no lock, allocates nothing and prints nothing. The records of those
//   events are written by the records thread, which looks at the ring every
//   millisecond. Any other thread first records what the cycle handed over
//   (so the records keep the order of the events) and then handles its event
//   in place.
// - The command thread, the records thread, the bus's threads, the reset
//   tasks on the thread pool and the callers of the resets share the record
//   copies under `_recordMutex`, which the real-time cycle never takes. The
//   readers of the records in this class record the handed-over events first.
// - `_handOver`'s lock keeps the handed-over events in order while they are
//   recorded (one recording thread at a time); it is taken before
//   `_recordMutex`, never after it. Only HandOver::round takes it, and under
//   it only records are written: a reset request or report the cycle handed
//   over ends the round and is acted on once the lock is released, so no
//   reset, stop or controller lock ever runs under it.
// - One reset at a time: `_resetScheduled` is taken by the reset decision (or
//   the over-current request) and given back when the reset it started ends.
// - Readers of the block copy whole records or single bytes without a lock
//   and may see a record half written.
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "framework/Event.h"
#include "framework/Queue.h"

namespace Poco {
class ThreadPool;
}
namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class Zorv7;
}
namespace TOLMHelper {
template <class Robot>
class UniversalSystemInterfaceZorv7;
}
namespace TOLMZorv {
class ZorvController;
namespace Events {
class EventGenerator;
}
namespace HRI {
class SmartIOManager;
}

namespace Service {

class ZorvEventHandler {
 public:
  /// The control task's hardware interface.
  using SystemInterface = TOLMHelper::UniversalSystemInterfaceZorv7<Zorv7>;

  /// Offsets of the last-event area: type t at kLastEventOffset + t x kLastEventSpacing.
  static constexpr uint32_t kLastEventOffset = 0x200000;
  static constexpr uint32_t kLastEventSpacing = 0x200;
  /// Period of the command loop, ms.
  static constexpr long kCommandPeriodMs = 10;
  /// Period of the records thread, ms.
  static constexpr long kRecordPeriodMs = 1;
  /// Events of types 0 and 1 the real-time cycle can hand over before the
  /// records thread takes them: a burst beyond this loses its oldest records
  /// (never the latch), and the records thread reports the loss.
  static constexpr int kHandOverCapacity = 64;

  /// What one pass of the command loop did.
  enum class PassResult {
    Idle,         ///< no request was set; sleep before the next pass
    Served,       ///< served one request; sleep before the next pass
    ServedAgain,  ///< served a stop or a soft reset; the next pass follows at once
    Finished,     ///< the handler is inactive (or was hard-reset): the thread ends
  };

  /// Keeps the three references, fetches the event bus and the smart IO
  /// manager, binds the runnables and gives the copies their construction
  /// values. Nothing runs.
  ZorvEventHandler(ZorvController& controller, SystemInterface& systemInterface,
                   TOLMFramework::ShmemManager& shmemManager);
  /// Prints "SharedMemoryCommandHandler : Terminated". Call stopHandler first;
  /// a reset task still running on the pool is waited for.
  virtual ~ZorvEventHandler();
  ZorvEventHandler(const ZorvEventHandler&) = delete;
  ZorvEventHandler& operator=(const ZorvEventHandler&) = delete;

  /// Clears a hard reset of an earlier start, subscribes to the bus, fills
  /// and writes the records, sets the active flag, starts the command thread
  /// and sets robot status byte 0.
  void startHandler();
  /// Clears the active flag, joins the command thread, clears robot status
  /// byte 0 and unsubscribes.
  void stopHandler();
  /// True once a hard reset was carried out, until the handler starts again.
  bool getHardResetRequested() const { return _bHardResetRequested.load(); }

  /// The pool the resets run on (the default pool unless set). Set before
  /// startHandler.
  void setThreadPool(Poco::ThreadPool* pool);

  // ---- bus subscriber (ZorvEventHandlerEvents.cpp) --------------------------
  /// Handles one event of any delivery type; never throws. On the real-time
  /// thread it latches and hands the event over (see Threads above). A
  /// failure on a publisher's thread (types 0 and 1) that is not a
  /// std::exception is kept and printed by the next command pass instead of
  /// on that thread.
  void _handleEvent(const void* sender, Events::_Event& event);
  /// Records the events the real-time cycle handed over and nobody recorded
  /// yet, oldest first; a reset request or report among them is acted on
  /// between two rounds, with the hand-over lock released. Any thread but the
  /// cycle's; the records thread calls it every kRecordPeriodMs, the readers
  /// of the records before they read.
  /// With `roundInProgressToo` it also waits for a round another thread has
  /// begun (the ring may be empty while that round still records): only for
  /// the copies a caller reads while it holds nothing a round may need (the
  /// controller's lock, say, that a publisher of events may hold).
  void recordHandedOverEvents(bool roundInProgressToo = false);

  // ---- shared-memory commands (ZorvEventHandlerCommands.cpp) ----------------
  /// The command thread's body: passes until the handler is inactive.
  void _runHanldeSharedMemoryCommands();
  /// One pass: prints the event failures kept for it (see _handleEvent), then
  /// serves the first request set, in priority order. Throws
  /// std::runtime_error "Invalid Address" when the block does not hold the
  /// request bytes.
  PassResult _handleSharedMemoryCommandsOnce();

  // ---- resets (ZorvEventHandlerReset.cpp) ------------------------------------
  /// The soft-reset decision; with `withThread` the reset it chooses runs on
  /// the thread pool, otherwise in this thread. False when no reset was
  /// started: refused (event 96, with a line saying why), or one runs already.
  bool _resetSoft(bool withThread);
  /// The line of a refused reset: event 96's reason, and for a robot-spec
  /// code the hardware interface's account of it.
  void _sayResetRefused(int32_t subCode, int32_t value);
  /// Switches the servos on again and clears the emergency (event 92) or
  /// records the failure (event 94).
  void _runSoftReset();
  /// The over-current reset: servos off, the drive tool per joint, servos on.
  void _runSpecialReset();
  /// Clears the status, publishes 93 and raises the hard-reset request.
  void _resetHard();

  // ---- copies of the records (taken under the record lock, after the
  //      handed-over events are recorded) --------------------------------------
  SharedData::RobotStatusRecord robotStatus();
  SharedData::ControlStatusRecord controlStatus();
  SharedData::RobotEmergencySharedData emergency();
  SharedData::RobotConfigRecord configSnapshot();
  int32_t onStartProgramIndex();
  bool isActive() const { return _bActive.load(); }

 private:
  /// Tests and fuzz targets reach the private state through it.
  friend class ZorvEventHandlerProbe;

  // ---- records ----------------------------------------------------------------
  // The *Locked writers expect `_recordMutex` held.
  void _writeRobotStatusByteLocked(size_t index);
  void _writeRobotStatusLocked();
  void _writeControlStatusLocked();
  void _writeControlStatusByteLocked(size_t index);
  void _writeEmergencyLocked();
  void _writeConfigLocked(size_t offset, size_t length);
  void _writeOnStartIndexLocked();
  void _writeBlockLocked(uint32_t offset, const void* bytes, size_t length);
  void _setControlByte(size_t index, uint8_t value, bool write);
  uint8_t _controlByte(size_t index);
  void _setRobotStatusByte(size_t index, uint8_t value);
  /// Fills the snapshot from the controller (every field but the mount angles).
  void _fillConfigSnapshot();
  /// Reads one subject of the configuration into the snapshot and writes it.
  void _refreshConfigSubject(int subject);
  /// "onStart"."defProgConfig"."onStartProgramIdx" of the user configuration;
  /// -1 when it is missing or not an integer.
  static int32_t _userConfigOnStartIndex();

  // ---- event handling ---------------------------------------------------------
  /// The real-time side: the latch, then the event into `_handOver`.
  void _handOverEvent(const Events::_Event& event);
  /// The handling of one event off the real-time thread.
  void _handleHere(Events::_Event& event);
  /// The records thread's body: records the handed-over events every
  /// kRecordPeriodMs until stopHandler.
  void _runRecordHandedOver();
  /// The reset requests and reports among the safety events: what they ask
  /// for beyond their records. False (nothing done) for every other code.
  bool _actOnResetEvent(const Events::_Event& event);
  /// The records of a safety event (latch, control status, emergency); none
  /// for the reset requests and reports. `handedOver`: the event came from
  /// the real-time cycle, which latched it already.
  void _recordSafetyEvent(const Events::_Event& event, bool handedOver);
  void _handleRobotStatusEvent(const Events::_Event& event);
  void _handleProgramStateEvent(const Events::_Event& event);
  void _handleControlEvent(const Events::_Event& event);
  void _handleGeneralEvent(const Events::_Event& event);
  void _copyLastEvent(const Events::_Event& event);
  /// Keeps a failure of `_handleEvent` on the publisher's thread (no print,
  /// no allocation, no lock) for `_printRecordedEventFailures`.
  void _recordEventFailure(const Events::_Event& event);
  /// Prints the failures kept since the last call: the last one, and how many
  /// there were when more than one. The command pass and stopHandler call it.
  void _printRecordedEventFailures();

  // ---- commands -----------------------------------------------------------------
  /// Serves one request through the command table; ACK_REFUSED for a code
  /// that is not a command.
  uint8_t _serveCommand(uint16_t code);
  bool _readInt(uint32_t offset, int32_t& value) const;
  bool _readDouble(uint32_t offset, double& value) const;
  bool _readDoubles(uint32_t offset, double (&values)[6]) const;
  /// Copies a text field of `size` bytes with its last byte set to NUL.
  void _readText(uint32_t offset, uint32_t size, char* out) const;
  // The rows of the command table: each gets the code it serves and answers
  // the acknowledge.
  uint8_t _cmdStopEmergency(uint16_t code);
  uint8_t _cmdStopSafe(uint16_t code);
  uint8_t _cmdStop(uint16_t code);
  uint8_t _cmdHardReset(uint16_t code);
  /// The soft reset and the automatic reset.
  uint8_t _cmdSoftReset(uint16_t code);
  uint8_t _cmdSetCollisionHandling(uint16_t code);
  uint8_t _cmdSetCollisionLevel(uint16_t code);
  uint8_t _cmdSetJogFrame(uint16_t code);
  uint8_t _cmdSetHomePosition(uint16_t code);
  uint8_t _cmdSetHomeAsCurrent(uint16_t code);
  uint8_t _cmdSetDefaultTCP(uint16_t code);
  uint8_t _cmdApplyTCPCompensation(uint16_t code);
  uint8_t _cmdRevokeTCPCompensation(uint16_t code);
  uint8_t _cmdSetReferenceFrame(uint16_t code);
  /// Joint or task, by the code (also the two below).
  uint8_t _cmdSetWaypointTime(uint16_t code);
  uint8_t _cmdSetBoundaryLevel(uint16_t code);
  uint8_t _cmdSetBlendRadius(uint16_t code);
  uint8_t _cmdDirectTeachingOn(uint16_t code);
  uint8_t _cmdDirectTeachingOff(uint16_t code);
  uint8_t _cmdJointMoveHome(uint16_t code);
  uint8_t _cmdJointMoveZero(uint16_t code);
  /// To or by, by the code (also the task move).
  uint8_t _cmdJointMove(uint16_t code);
  uint8_t _cmdTaskMove(uint16_t code);
  /// Joint or task move to a waypoint of the default program, by the code.
  uint8_t _cmdMoveToWaypoint(uint16_t code);
  uint8_t _cmdExecuteMoveCommand(uint16_t code);
  uint8_t _cmdRegisterDefaultProgram(uint16_t code);
  uint8_t _cmdStartDefaultProgram(uint16_t code);
  /// Start, stop, pause or resume the current program, by the code.
  uint8_t _cmdProgramControl(uint16_t code);

  // ---- resets ---------------------------------------------------------------------
  /// Whether a reset is scheduled or runs (the one-at-a-time guard).
  bool _resetBusy() const;
  bool _takeResetSlot();
  void _releaseResetSlot();
  /// Starts `runnable` on the pool; false (slot released) when it cannot.
  bool _startResetTask(Poco::Runnable& runnable, const char* what);
  void _runSoftResetTask();
  void _runSpecialResetTask();
  /// Joints 6 to 1, each that is off asked to switch on, 500 ms apart, then
  /// a wait of 1 s. False, ended early, when a switch-on is refused or a
  /// joint already asked for or on has gone off again (a safety reaction or
  /// the cycle's guard switched it off).
  bool _switchOnInStages();
  /// The reset's end, all or nothing: every joint on after stages that held,
  /// the emergency cleared and event 92; otherwise every joint off with its
  /// brake holding, the failure recorded and event 94.
  void _switchServosOnAndFinish(bool recoverRange, bool stagesHeld);
  /// Every joint off, its brake holding.
  void _switchAllOff();
  int32_t _robotSpecsErrorCode() const;
  void _readDriveErrorCodes(uint16_t (&errorCode)[6], uint16_t (&statusWord)[6]);
  /// Runs the drive over-current tool for joints 6 down to 1; false when
  /// neither of its two places holds it.
  bool _runOverCurrentTool();
  void _publishResetEvent(int32_t code, int32_t sub, int32_t value, int32_t third, double time, uint8_t flag);
  /// The resets' waits: scaled by the delay setting.
  void _sleepMs(double ms) const;
  /// A wait that belongs to the bus (the drives' answer time): not scaled.
  void _sleepBusMs(long ms) const;
  // The controller's servo and brake states (atomics the real-time cycle
  // reads and completes, 2 -> 1).
  int _servo(int joint) const;
  void _setServo(int joint, int state);
  void _setBrake(int joint, int state);

  // ---- members, in the order of the handler's record ---------------------------
  std::atomic<bool> _bActive{false};
  std::atomic<bool> _bHardResetRequested{false};
  ZorvController& _controller;
  SystemInterface& _systemInterface;
  TOLMFramework::ShmemManager& _shmemManager;
  Events::EventGenerator* _eventGenerator;
  HRI::SmartIOManager* _smartIOManager;
  Poco::RunnableAdapter<ZorvEventHandler> _commandRunnable;
  Poco::RunnableAdapter<ZorvEventHandler> _softResetRunnable;
  Poco::RunnableAdapter<ZorvEventHandler> _specialResetRunnable;
  Poco::Thread _commandThread;
  SharedData::RobotConfigRecord _configSnapshot;
  SharedData::RobotStatusRecord _robotStatus;
  SharedData::ControlStatusRecord _controlStatus;
  SharedData::RobotEmergencySharedData _emergency;
  int32_t _onStartProgramIndex = -1;

  // ---- implementation state ---------------------------------------------------
  mutable std::mutex _recordMutex;
  /// The cycle's events on their way to the records. It reaches nothing of
  /// the handler: a round under its lock can only write the records it is
  /// given a writer for.
  class HandOver {
   public:
    /// Producer: the real-time thread, without a lock.
    void push(const Events::_Event& event);
    /// Whether a round has something to record: events in the ring, or with
    /// `roundInProgressToo` also a round begun that has not finished them.
    bool waiting(bool roundInProgressToo) const;
    /// One round under the lock: records the events in order through
    /// `record` until it meets a reset request or report, which it hands back
    /// in `request` (true) for the caller to act on after the lock is
    /// released; false when the ring is empty. Reports the events lost to an
    /// overflow and, apart, those whose push gave up.
    template <class Record>
    bool round(Record&& record, Events::_Event& request);
    size_t size() const { return _ring.size(); }

   private:
    friend class ZorvEventHandlerProbe;
    Utils::Queue<Events::_Event, kHandOverCapacity> _ring;
    /// Events handed over so far (after their push), and those recorded or
    /// known lost (under `_mutex`): the difference beyond what the ring gave
    /// back is the number lost to an overflow.
    std::atomic<uint64_t> _count{0};
    /// Pushes that gave their event up (their place in the ring was still
    /// being written by another producer), not in `_count`; and those a round
    /// reported (written under `_mutex`).
    std::atomic<uint64_t> _givenUp{0};
    std::atomic<uint64_t> _givenUpReported{0};
    /// Handed-over events whose records are complete (set at the end of each
    /// round, under `_mutex`): a reader that sees fewer than handed over
    /// waits for the round in progress instead of reading around it.
    std::atomic<uint64_t> _done{0};
    std::mutex _mutex;
  };
  HandOver _handOver;
  Poco::RunnableAdapter<ZorvEventHandler> _recordRunnable;
  Poco::Thread _recordThread;
  std::atomic<bool> _recordThreadRuns{false};
  bool _recordThreadStarted = false;
  std::atomic<bool> _resetScheduled{false};
  Poco::ThreadPool* _threadPool;
  /// Reset tasks handed to the pool and not yet ended (the destructor waits).
  std::mutex _taskMutex;
  std::condition_variable _taskEnded;
  int _runningTasks = 0;
  bool _subscribed = false;
  bool _threadStarted = false;
  /// Failures kept by `_recordEventFailure` and not printed yet, and the type
  /// (high half) and code (low half) of the last one.
  std::atomic<uint32_t> _unreportedEventFailures{0};
  std::atomic<uint64_t> _lastFailedEvent{0};
  /// When set (by tests, before the handler starts), every wait of the resets
  /// calls it with the robot's wait in ms instead of sleeping: the test plays
  /// the control cycle in lock-step with the reset.
  std::function<void(double ms)> _waitHook;
};

}  // namespace Service
}  // namespace TOLMZorv
