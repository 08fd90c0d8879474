#pragma once
// The DI/DO mapping handler: every 50 ms it samples the 32 smart digital
// inputs; when a DI mapping's pattern has just become complete through a
// change of one of its own inputs it carries out the mapping's robot action
// (default programs, run, stop, pause, resume, reset requests, stops, home
// and zero moves, direct teaching, named moves) under the program reference
// right and writes the mapping's success or failure outputs. In every pass it
// evaluates each DO mapping's robot condition (control status, robot status,
// servo and brake states) and writes its true or false outputs. It reloads
// its copies of the lists when the user-configuration event announces a
// change of "diConfig" or "doConfig".
//
// Two changes of the inputs within one period are seen as one, so a pulse
// shorter than 50 ms can be missed.
//
// Threads. The handler's thread runs `run` (default priority). The bus's
// general-event thread calls handleConfigEvent, which only raises
// `updateRequested`; the stopping thread clears `running`. Both are atomics;
// the list copies are the loop's own. The smart IO image, the status bytes and
// the controller's servo and brake states are read as single values without a
// lock, like every other user of them. A DI action holds the program reference
// right for its duration; resuming a program there runs the "Init" tool
// commands, whose variable commands proceed on that holding. The programs are
// reached through their port (io_tools/ProgramPort.h); without one the
// actions on programs are refused with a line and the others carried out.
#include <Poco/Runnable.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "io_tools/DIOConfigInfo.h"
#include "io_tools/UserConfigManager.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace Events {
struct _Event;
}
namespace HRI {

class SmartIOManager;
class ProgramPort;

class UserConfigManager::DIOConfigHandler : public Poco::Runnable {
 public:
  /// Codes of the DI actions (`DIConfigInfo::mapId`).
  enum DIAction : int {
    kRegisterSlotFirst = 0,  ///< 0..9: register the slot as the default and on-start program
    kRegisterSlotLast = 9,
    kStartDefault = 10,  ///< make the registered default program current and start it
    kStart = 11,
    kStop = 12,
    kPause = 13,
    kResume = 14,
    kSoftReset = 60,  ///< publish the soft-reset request (type 0, code 90)
    kHardReset = 61,  ///< publish the hard-reset request (type 0, code 91)
    kStopSlow = 62,
    kStopEmergency = 63,
    kMoveHome = 64,
    kMoveZero = 65,
    kTeachingOn = 70,
    kTeachingOff = 71,
    kNamedMoveFirst = 200,  ///< 200..299: run "move-%02d" of the registered default program
    kNamedMoveLast = 299,
  };
  /// The period of the loop.
  static constexpr std::chrono::milliseconds kPeriod{50};

  /// The loop's own state: its copies of the mapping lists and the previous
  /// DI word.
  struct LoopState {
    std::vector<DIConfigInfo> diConfigList;
    std::vector<DOConfigInfo> doConfigList;
    uint32_t previousDIBits = 0;
  };

  /// Takes the smart IO manager, copies the manager's controller and block
  /// and subscribes to the bus.
  explicit DIOConfigHandler(UserConfigManager& manager);
  /// Clears `running` and removes the subscription.
  ~DIOConfigHandler() override;
  DIOConfigHandler(const DIOConfigHandler&) = delete;
  DIOConfigHandler& operator=(const DIOConfigHandler&) = delete;

  DIOConfigHandler* startHandler();
  /// The loop ends after its current pass.
  DIOConfigHandler* stopHandler();
  DIOConfigHandler* requestUpdate();

  /// Sub-codes 0, 2 and 3 of the user-configuration event (type 6, code 120)
  /// ask for a reload; everything else is ignored.
  void handleConfigEvent(const void* sender, Events::_Event& event);

  /// The thread body.
  void run() override;

  /// True when the pattern holds in `current` and one of its own inputs
  /// changed since `previous` (bit i = DI i); false for an empty pattern.
  static bool _compareDI(const std::vector<DIO>& pattern, uint32_t previous, uint32_t current);
  /// Carries out or refuses the mapping's action under the reference right
  /// and writes its success or failure outputs; true when carried out.
  bool _handleDI(const DIConfigInfo& mapping);
  /// Writes the true or false outputs of the mapping's condition; false (and
  /// nothing written) for a code that is not a condition.
  bool _handleDO(const DOConfigInfo& mapping);
  void _setDO(const std::vector<DIO>& outputs);

  /// Fresh copies of the manager's lists, without entries outside the image.
  void _reload(LoopState& state);
  /// One pass of the loop (without its sleep).
  void _pass(LoopState& state);
  /// The end of the thread's body: marks the handler ended; a handler its
  /// stopper has given up on is destroyed here.
  void _threadEnded();
  /// Waits at most `limit` for the thread's end; when it has not ended the
  /// handler is handed to its thread (which destroys it) and false returned.
  bool _waitForEndOrAbandon(std::chrono::duration<double> limit);
  /// Handler threads not yet ended, abandoned ones included.
  static std::atomic<int> threadsAlive;
  /// Passes completed since the thread started.
  uint64_t passCount() const { return passes.load(); }
  /// Waits until `count` passes have completed or `timeout` has passed.
  bool waitForPasses(uint64_t count, std::chrono::milliseconds timeout);

  UserConfigManager& manager;
  SmartIOManager* smartIO;
  ZorvController* controller;
  TOLMFramework::ShmemManager* shmemManager;
  uint8_t robotStatus[9] = {};
  uint8_t controlStatus[11] = {};
  std::atomic<bool> running{false};
  std::atomic<bool> updateRequested{false};
  /// The code of the DI action being carried out, -1 between actions.
  std::atomic<int> actionInProgress{-1};

 private:
  /// 1 carried out, 0 refused, -1 not an action; `programs` is the port the
  /// caller holds the reference right through (null: none installed).
  int _carryOut(int code, ProgramPort* programs);
  uint32_t _readDIBits() const;

  std::atomic<uint64_t> passes{0};
  std::mutex wakeMutex;
  std::condition_variable wake;
  bool ended = false;      ///< the thread's body has returned (under wakeMutex)
  bool abandoned = false;  ///< the thread owns the handler (under wakeMutex)
};

}  // namespace HRI
}  // namespace TOLMZorv
