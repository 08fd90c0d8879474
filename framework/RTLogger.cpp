/*
 * Splits logging into a quick half and a slow half. Callers copy their text into the queue, while
 * the writer calls back into _drain(), the code here that pops items and formats them to the
 * output stream. The test thread at the end drives the same path with timed bursts, and must
 * finish before its logger is stopped.
 */
#include "framework/RTLogger.h"

#include <pthread.h>
#include <sched.h>

#include <Poco/Timestamp.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/Settings.h"

namespace TOLMZorv {
namespace Utils {

RTLogger::RTLogger(const std::string& loggerName, const std::string& filePath, bool startThread)
    : path(filePath),
      name(loggerName),
      _writer(
          1, 127, 99, [this] { return _drain(); }, [this] { out->flush(); }) {
  auto file = std::make_shared<std::ofstream>(filePath, std::ios::out | std::ios::trunc);
  // A failed open is only reported: the stream stays in its failed state, so items are still
  // popped but their output is discarded.
  if (!file->is_open())
    std::fprintf(stderr, "%s : cannot open \"%s\" for writing\n", loggerName.c_str(), filePath.c_str());
  stream = file;
  out = file.get();
  // Comes last because the writer's callbacks dereference out, which is null until the line above.
  if (startThread) start();
}

RTLogger::~RTLogger() {
  stop();
  if (auto* file = dynamic_cast<std::ofstream*>(out)) file->close();
}

void RTLogger::doLogging(const char* text) { logAt(Poco::Timestamp().epochMicroseconds(), text); }

void RTLogger::logAt(int64_t timestampMicros, const char* text) {
  LogItem item;
  item.timestamp = timestampMicros;
  // The bound keeps the final byte zero: of a 9000-character text the first 8191 are kept. A null
  // text is queued as an empty one.
  if (text) std::memcpy(item.text, text, strnlen(text, kTextSize - 1));  // the rest stays zero
  queue.push(item);
}

int RTLogger::_drain() {
  int written = 0;
  // The bound ends a pass after 8192 items even if callers keep refilling the queue.
  for (int i = 0; i < kQueueCapacity && queue.pop(_popped); ++i) {
    *out << (_popped.timestamp + kTimeOffsetMicros) << '\t' << name << '\t' << _popped.text << '\n';
    out->flush();
    ++written;
  }
  return written;
}

void RTLogger::flush() { _writer.writeAll(); }

// ---- RtThreadTest ---------------------------------------------------------------

RtThreadTest::RtThreadTest()
    : _logger(std::make_unique<RTLogger>(
          "RtThreadTest", TOLMPlatform::Settings::path("/home/user/release/TasksDeployment/TestLog/RtThreadTest.txt"),
          true)) {}

RtThreadTest::~RtThreadTest() {
  // Our own thread first, so that everything it logged is written.
  stop();
  _logger->stop();
}

void RtThreadTest::start() {
  if (_thread.isRunning() || running) return;
  if (_threadUsed) _thread.join();
  // Set before the thread starts, because run() skips its timed loops while this is false.
  running = true;
  _thread.start(*this);
  _threadUsed = true;
  try {
    _thread.setOSPriority(99, SCHED_FIFO);
  } catch (const Poco::Exception&) {
    std::printf("RtThreadTest : FIFO priority 99 not permitted; using default scheduling\n");
  }
}

void RtThreadTest::stop() {
  running = false;
  // Joined even when it has already finished, so its thread object is released.
  if (_threadUsed) _thread.join();
  _threadUsed = false;
}

void RtThreadTest::run() {
  auto printPolicy = [](const char* what) {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::printf("%s Thread's Policy=%d, Prio=%d\n", what, policy, param.sched_priority);
  };
  auto log = [this](const char* text) {
    if (_logger->enabled) _logger->doLogging(text);
  };
  // start() sets the priority once the thread is already running; the pause leaves time for that
  // before the policy is printed.
  Poco::Thread::sleep(100);
  printPolicy("Starting");
  struct Phase {
    const char* title;
    void (*pause)();
  } phases[] = {
      {"Test for Thread::sleep(1)", [] { Poco::Thread::sleep(1); }},
      {"Test for Thread::yield()", [] { Poco::Thread::yield(); }},
      {"Test for std::this_thread::sleep_for(std::chrono::microseconds(250)",
       [] { std::this_thread::sleep_for(std::chrono::microseconds(250)); }},
      {"Test for no sleep", [] {}},
  };
  bool first = true;
  for (const auto& phase : phases) {
    if (!first) log("");
    first = false;
    log(phase.title);
    // After stop() the remaining phases still log their titles, but no test lines. A full run
    // queues 4 * 500 test lines, 4 titles and 4 blanks, 2008 items, which fits the ring even
    // undrained.
    for (int i = 0; i < 500 && running; ++i) {
      log("Test Run...!");
      phase.pause();
    }
  }
  log("");
  printPolicy("Stopping");
}

}  // namespace Utils
}  // namespace TOLMZorv
