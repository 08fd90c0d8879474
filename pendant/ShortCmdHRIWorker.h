#pragma once
// Turns one-byte short commands into robot actions. The simulation client's
// key presses reach the control task through the block "zorvShortCmd"; its
// real-time cycle hands a pending key to setCommand, and this worker's
// thread takes it within 100 ms: keys 0 and 1 are ignored, 'D' toggles the
// demo mode, every other key goes to the key map of the mode in force
// (_handleKey).
//
// Threads. setCommand is called by the real-time cycle: it stores one byte
// and nothing else. The worker's thread (default priority) takes and clears
// the byte every 100 ms, so of several keys handed over within one interval
// only the last is acted on, and a key handed over while paused waits for
// resume. start and stop are called by the control task's configuration and
// clean-up thread.
#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>

#include "pendant/HRIWorker.h"

namespace TOLMZorv {
class ZorvController;

namespace HRI {
namespace RobotProgram {
class CommandProgram;
}

class ShortCmdHRIWorker : public HRIWorker, public Poco::Runnable {
 public:
  /// The key that toggles the demo mode, in either mode.
  static constexpr uint8_t kDemoKey = 'D';
  /// Period of the worker's thread, ms.
  static constexpr long kPollMs = 100;

  explicit ShortCmdHRIWorker(ZorvController* controller);
  /// Stops a running worker.
  ~ShortCmdHRIWorker() override;
  ShortCmdHRIWorker(const ShortCmdHRIWorker&) = delete;
  ShortCmdHRIWorker& operator=(const ShortCmdHRIWorker&) = delete;

  /// Starts the worker's thread; false when it already runs.
  bool start() override;
  /// Ends and joins the worker's thread when it runs; true. Safe when it
  /// never started.
  bool stop() override;
  /// While running: keys wait until resume.
  void pause() override;
  void resume() override;

  /// Real-time cycle: hands over one key (a key not yet taken is replaced).
  void setCommand(uint8_t key) { _command.store(key, std::memory_order_relaxed); }
  /// Whether a key handed over is still waiting for the worker.
  bool keyPending() const { return _command.load(std::memory_order_relaxed) != 0; }
  /// Keys taken and carried out so far (the ignored key 1 included).
  uint64_t keysHandled() const { return _keysHandled.load(std::memory_order_acquire); }
  /// -1 while the demo mode is off; otherwise the demo code, which is then
  /// set back to -1.
  int getDemoCode();

  /// The worker's thread.
  void run() override;

  bool isRunning() const { return _running.load(); }
  bool isDemoMode() const { return _demoMode.load(); }

 protected:
  /// One key of the map in force (neither 0, 1 nor the demo key).
  void _handleKey(uint8_t key);
  /// One key taken from the cycle: printed, then carried out.
  void _carryOut(uint8_t key);
  /// The keys of the command program, under the program reference right.
  void _handleProgramKey(uint8_t key);
  /// The command program ready for teaching: made when there is none, made
  /// in place of an idle pendant program; null (after `refusal`, or the
  /// running pendant program's message) when it cannot be had or runs.
  RobotProgram::CommandProgram* _prepareCommandProgram(const char* refusal);
  /// Demo key '0': the registered default program made current and started.
  void _runDefaultProgram();
  /// Escape: the hard-reset request, and the thread ends.
  void _escape();
  /// Servo-mode digit: joint on (switch-on requested) or off.
  void _switchServo(int joint);
  /// A type-0 request with `code` and the controller's time.
  void _publishRequest(int code);

  ZorvController* _controller;
  std::atomic<bool> _running{false};
  std::atomic<bool> _paused{false};
  /// Set by the Escape key: every later run of the thread ends at once.
  std::atomic<bool> _stoppedByEscape{false};
  Poco::Thread _thread;
  bool _threadStarted = false;
  std::atomic<uint8_t> _command{0};
  std::atomic<uint64_t> _keysHandled{0};
  /// False: keys '0' to '6' select joints; true: '1' to '6' switch a servo.
  std::atomic<bool> _digitKeyServoMode{false};
  std::atomic<bool> _demoMode{false};
  std::atomic<int32_t> _demoCode{-1};
  Poco::Event _wake;
};

}  // namespace HRI
}  // namespace TOLMZorv
