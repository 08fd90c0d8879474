// Shutdown: the host's cleanup, once, on the host's thread after the last
// execute.
#include <Poco/Thread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "control_task/ZorvControlTask.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "framework/EventGenerator.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;

namespace {

constexpr unsigned char kEmergencyLine = 0x80;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void sleepScaled(double seconds) {
  Poco::Thread::sleep(static_cast<long>(TOLMPlatform::Settings::startupDelay(seconds) * 1000.0));
}

}  // namespace

void ZorvControlTask::_unsubscribe() {
  if (!subscribed) return;
  try {
    eventGenerator->unsubscribe(this, &ZorvControlTask::_handleEvent);
    subscribed = false;
  } catch (const std::exception& e) {
    std::printf("ZorvControlTask : Unsubscribing from the event bus failed: %s\n", e.what());
    std::fflush(stdout);
  }
}

bool ZorvControlTask::_stopWithin(const char* what, double seconds, std::function<void()> step) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread thread([done, step = std::move(step), what] {
    try {
      step();
    } catch (const std::exception& e) {
      std::printf("ZorvControlTask : Stopping %s failed: %s\n", what, e.what());
      std::fflush(stdout);
    } catch (...) {
      std::printf("ZorvControlTask : Stopping %s failed: an exception that is not a std::exception\n", what);
      std::fflush(stdout);
    }
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  bool ended;
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    ended = done->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done->done; });
  }
  if (ended) {
    thread.join();
    return true;
  }
  std::printf("ZorvControlTask : %s has not stopped within %.1f s; shutdown goes on without it.\n", what, seconds);
  std::fflush(stdout);
  lingeringStops.push_back({what, std::move(thread)});
  return false;
}

bool ZorvControlTask::_joinPoolWithin(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (pool->used() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    Poco::Thread::sleep(10);
  }
  pool->joinAll();
  return true;
}

void ZorvControlTask::cleanup() {
  say("ZorvControlTask is now cleaning up!");
  // A stop's wind-down that no cycle has finished (the host ended the periods
  // first) ends here: no cycle will carry a slow stop out any more.
  const int stage = windDown.load(std::memory_order_acquire);
  if (stage != kWindDownNone && stage != kWindDownDone) {
    say("ZorvControlTask : The periods ended before the arm was brought to rest: drives off now.");
    windDown.store(kWindDownDone, std::memory_order_release);
    _switchOff();
  }
  if (etherCATInitialized) {
    // 3-5. Stop a motion, tell everyone the control task stops.
    if (controller.moving.load()) controller.stopSlow();
    Events::_Event report;
    report.type = Events::EVENT_TYPE_ROBOT_STATUS;
    report.code = 100;
    report.argInt[0] = 0;
    report.argInt[1] = 0;
    report.time = controller.time.load();
    eventGenerator->publishEvent(report);
    sleepScaled(Config::kStopReportWait);

    // 6-10. Outside-facing services, each given a time limit: a service stuck
    // in its work must not keep the drives on and the bus held.
    say("ZorvControlTask : Disconnect Modbus client.");
    HRI::ModbusTCPConnector::getInstance()->disconnect();
    {
      std::lock_guard<std::mutex> lock(dioHandlerMutex);
      dioHandlerClosed = true;
      // It says so itself when it gives up on a handler stuck in a DI action.
      HRI::UserConfigManager::getInstance()->stopDIOConfigHandler(serviceStopWait);
    }
    _stopWithin("the short-command worker", serviceStopWait, [this] { shortCmdWorker.stop(); });
    _stopWithin("the pendant link worker", serviceStopWait, [this] { druxoWorker.stop(); });
    _stopWithin("the direct-control server", serviceStopWait, [this] { dcpServer.finish(); });

    // 11, 12. Drives off, sent once more.
    controller.stopException();
    for (int j = 0; j < Config::kJointCount; ++j) {
      controller.robot.servo[j] = 0;
      controller.robot.brake[j] = 1;
    }
    _writeActuators();
    sleepScaled(Config::kDrivesOffWait);

    // 13, 14. The bus-event service; the subscription.
    _stopWithin("the bus-event service", serviceStopWait, [this] { eventHandler.stopHandler(); });
    _unsubscribe();

    // 15, 16. The task's threads end once the running flag is clear (the
    // host's stop, or the system thread after the hard reset the stop report
    // causes; a host that ended the periods without stop is taken as having
    // stopped the task). The master is released only after the system
    // thread has ended: it may still use the drives' SDO requests.
    if (running) TOLMFramework::AbstractTask::stop();
    // Joined even when they have just ended (a thread that was never started
    // joins at once): a thread object destroyed unjoined races with the end
    // of its thread.
    if (!systemThread.tryJoin(static_cast<long>(Config::kSystemThreadJoinWait * 1000.0)))
      say("ZorvControlTask : System thread still running after 2.5 s; shutdown goes on without it.");
    if (!stepGPIOThread.tryJoin(static_cast<long>(Config::kGPIOThreadJoinWait * 1000.0)))
      say("ZorvControlTask : Emergency-line thread still running after 1 s; shutdown goes on without it.");

    // 17, 18. Emergency output asserted; the task's one-shot work finished.
    smartIOManager->setEmgDO(true);
    tp_offpin(1, kEmergencyLine);
    sleepScaled(Config::kEmergencyOutputWait);
    if (pool && !_joinPoolWithin(Config::kPoolJoinWait))
      say("ZorvControlTask : One-shot work (a reset) still running after 10 s; shutdown goes on without it.");

    // 19.
    say("Release Master!");
    systemInterface.etherCAT.releaseMaster();
    etherCATInitialized = false;
  }
  // 20-22.
  tp_gpio_init();
  std::memset(shmManager.data, 0, shmManager.size);
  say("ZorvControlTask is cleaned up!");
}

}  // namespace TOLMZorv
