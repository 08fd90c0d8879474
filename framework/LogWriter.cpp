/*
 * Drains a logger's queue on a background thread through the `_drain` callback. start and stop
 * swap `_running` atomically, so a repeated call returns at once. `_mutex` keeps the thread's
 * passes and writeAll from draining at the same time.
 */
#include "framework/LogWriter.h"

namespace TOLMZorv {
namespace Utils {

LogWriter::LogWriter(long periodMs, int flushAfterLines, int flushAfterWakeups, std::function<int()> drain,
                     std::function<void()> flushStream)
    : _periodMs(periodMs),
      _flushAfterLines(flushAfterLines),
      _flushAfterWakeups(flushAfterWakeups),
      _drain(std::move(drain)),
      _flushStream(std::move(flushStream)),
      _runnable(*this, &LogWriter::_run) {}

void LogWriter::start() {
  if (_running.exchange(true)) return;
  // Clears a signal left by an earlier stop, which would end the first wait at once.
  _wake.reset();
  _thread.start(_runnable);
}

void LogWriter::stop() {
  if (!_running.exchange(false)) return;
  _wake.set();
  _thread.join();
  // Picks up lines queued after the thread's last pass.
  writeAll();
}

void LogWriter::writeAll() {
  Poco::FastMutex::ScopedLock lock(_mutex);
  // Bounded: producers that never pause must not keep the caller here forever.
  for (int pass = 0; pass < 8 && _drain() > 0; ++pass) {
  }
  _flushStream();
}

void LogWriter::_run() {
  int written = 0;
  int wakeups = 0;
  while (_running) {
    _wake.tryWait(_periodMs);
    ++wakeups;
    Poco::FastMutex::ScopedLock lock(_mutex);
    written += _drain();
    // Strictly greater: with a limit of 10 wake-ups the 11th flushes, even if nothing was written.
    if (written > _flushAfterLines || wakeups > _flushAfterWakeups) {
      _flushStream();
      written = 0;
      wakeups = 0;
    }
  }
}

}  // namespace Utils
}  // namespace TOLMZorv
