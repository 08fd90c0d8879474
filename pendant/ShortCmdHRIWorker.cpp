#include "pendant/ShortCmdHRIWorker.h"

#include <cstdio>
#include <exception>

#include "io_tools/ToolManager.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {
void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}
}  // namespace

ShortCmdHRIWorker::ShortCmdHRIWorker(ZorvController* controller) : _controller(controller) {}

ShortCmdHRIWorker::~ShortCmdHRIWorker() {
  if (_running) stop();
  if (_threadStarted) _thread.join();
}

bool ShortCmdHRIWorker::start() {
  if (_running) return false;
  _paused = false;
  _running = true;
  _wake.reset();
  // A thread that ended by itself (Escape) is collected before the next one.
  if (_threadStarted) _thread.join();
  _thread.start(*this);
  _threadStarted = true;
  return true;
}

bool ShortCmdHRIWorker::stop() {
  if (!_running) return true;
  _running = false;
  _paused = false;
  _wake.set();
  if (_threadStarted) {
    _thread.join();
    _threadStarted = false;
  }
  return true;
}

void ShortCmdHRIWorker::pause() {
  if (_running) _paused = true;
}

void ShortCmdHRIWorker::resume() {
  if (_running) _paused = false;
}

int ShortCmdHRIWorker::getDemoCode() {
  if (!_demoMode) return -1;
  return _demoCode.exchange(-1);
}

void ShortCmdHRIWorker::run() {
  say("ShortCmdHRIWorker : Begin!");
  try {
    ProgramManager::getInstance();
    ToolManager::getInstance();
    for (;;) {
      if (_stoppedByEscape || !_running) break;
      if (_paused) {
        _wake.tryWait(kPollMs);
        continue;
      }
      _wake.tryWait(kPollMs);
      if (_stoppedByEscape || !_running) break;
      const uint8_t key = _command.exchange(0, std::memory_order_relaxed);
      if (key == 0 || key == 1) continue;
      std::printf("ShortCmdHRIWorker : Short CMD = 0x%x\n", key);
      std::fflush(stdout);
      if (key == kDemoKey) {
        const bool on = !_demoMode.load();
        _demoMode = on;
        std::printf("ShortCmdHRIWorker : Demo mode %s\n", on ? "On" : "Off");
        std::fflush(stdout);
        continue;
      }
      _handleKey(key);
    }
  } catch (const std::exception& e) {
    std::printf("ShortCmdHRIWorker : Stopped by an error: %s\n", e.what());
  } catch (...) {
    std::printf("ShortCmdHRIWorker : Stopped by an error.\n");
  }
  say("ShortCmdHRIWorker : Stopped!");
}

void ShortCmdHRIWorker::_handleKey(uint8_t key) {
  // The normal and demo key maps come with the short-command key map; until
  // then a key is taken and reported, and nothing moves.
  if (_demoMode) _demoCode = -1;
}

}  // namespace HRI
}  // namespace TOLMZorv
