/*
 * Helps the pendant's procedures check number arrays, report the outcome of a reset and run
 * one-shot work in the background. publishResetRequest points a thread-local at its answer while
 * the event is published; noteResetOutcome fills that answer from the same thread, and answerReset
 * words it. One-shot work goes to the given pool, then to a shared pool, then to a detached
 * thread, and OneShotTasks counts it so that waitAll can block until it has ended.
 */
#include "pendant/ProcedureSupport.h"

#include <Poco/Exception.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "pendant/GUISocketSupport.h"
#include "services/events/EventHandlerTypes.h"

namespace TOLMZorv {
namespace HRI {
namespace ProcedureSupport {

bool readNumbers(const Json::Value& params, const char* key, int count, double scale, double* out) {
  if (!params.isObject() || !params.isMember(key)) return false;
  const Json::Value& a = params[key];
  if (!a.isArray() || a.size() != static_cast<Json::ArrayIndex>(count)) return false;
  double values[8];
  if (count > 8) return false;
  for (int i = 0; i < count; ++i) {
    const Json::Value& v = a[static_cast<Json::ArrayIndex>(i)];
    if (!v.isNumeric() || v.isBool()) return false;
    values[i] = v.asDouble() * scale;
    // Tested after scaling, so a finite input that overflows, such as 1e308 times 57.3, is refused
    // as well.
    if (!std::isfinite(values[i])) return false;
  }
  // Copied only once all values have passed, so out is untouched when the result is false.
  for (int i = 0; i < count; ++i) out[i] = values[i];
  return true;
}

std::string invalidParameter(const char* key) { return std::string("Invalid parameter: ") + key; }

namespace {
/// The answer of the reset request this thread is publishing, else null.
/// Initial-exec: a plain load inside a plug-in too (the real-time cycle
/// passes here with every synchronous event it publishes).
__attribute__((tls_model("initial-exec"))) thread_local ResetAnswer* tResetAnswer = nullptr;
}  // namespace

ResetAnswer publishResetRequest(const ZorvController* controller, int code) {
  Events::_Event event;
  event.type = Events::EVENT_TYPE_SYNC;
  event.code = code;
  event.seq = -1;
  event.time = controller ? controller->time.load() : 0.0;
  event.flag = 0;
  ResetAnswer answer;
  // Kept so that a reset request published from inside another one's handler gets its own answer.
  // Both ways out put the old pointer back; otherwise it would point at a dead local.
  ResetAnswer* const outer = tResetAnswer;
  tResetAnswer = &answer;
  try {
    Events::EventGenerator::getInstance()->publishEvent(event);
  } catch (...) {
    tResetAnswer = outer;
    throw;
  }
  tResetAnswer = outer;
  return answer;
}

void noteResetOutcome(const Events::_Event& event) {
  ResetAnswer* const answer = tResetAnswer;
  if (answer == nullptr || event.type != Events::EVENT_TYPE_SYNC) return;
  if (event.code != Service::EVT_RESET_REFUSED && event.code != Service::EVT_RESET_FAILED) return;
  if (answer->failed()) return;  // the first word stands
  answer->code = event.code;
  answer->subCode = event.argInt[0];
  answer->value = event.argInt[1];
}

void answerRefused(Json::Value& result, const char* method) {
  result["message"] = std::string(method) + " failed.";
  const char* why = ZorvController::lastConfigRefusal();
  if (why != nullptr && why[0] != '\0') result["reason"] = why;
}

void answerReset(Json::Value& result, const char* method, const ResetAnswer& answer, const std::string& detail) {
  result["method"] = method;
  if (!answer.failed()) {
    result["message"] = "Success";
    return;
  }
  result["message"] = std::string(method) + " failed.";
  result["reason"] = resetFailureText(answer, detail);
}

std::string resetFailureText(const ResetAnswer& answer, const std::string& detail) {
  if (answer.code == Service::EVT_RESET_FAILED) return "the drives did not come on";
  std::string why = Service::resetRefusalText(answer.subCode, answer.value);
  if (answer.subCode == Service::RESET_REFUSED_ROBOT_SPECS && !detail.empty()) why += ": " + detail;
  return why;
}

void OneShotTasks::begin() {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_count;
}

void OneShotTasks::end() {
  std::lock_guard<std::mutex> lock(_mutex);
  --_count;
  // Notified under the lock, so waitAll cannot return, and its caller cannot destroy this object,
  // while _ended is still in use here.
  _ended.notify_all();
}

void OneShotTasks::waitAll() {
  std::unique_lock<std::mutex> lock(_mutex);
  _ended.wait(lock, [this] { return _count <= 0; });
}

int OneShotTasks::inFlight() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _count;
}

namespace {

// The pool holds at most four threads and is never deleted, so no static destructor takes it from
// running tasks.
Poco::ThreadPool& pendantPool() {
  // Created on first use; threads are made on demand and idle ones retire.
  static Poco::ThreadPool* pool = new Poco::ThreadPool(1, 4, 30, 0);
  return *pool;
}

}  // namespace

bool startOneShot(Poco::ThreadPool* pool, Poco::Runnable& task) {
  Poco::ThreadPool* pools[2] = {pool, &pendantPool()};
  for (Poco::ThreadPool* p : pools) {
    if (!p) continue;
    try {
      p->start(task);
      return true;
    } catch (const Poco::Exception&) {
      // No free thread in this pool: the next one.
    }
  }
  try {
    // The thread holds only a reference, so the task must stay alive until its run has ended.
    std::thread([&task] { task.run(); }).detach();
    return true;
  } catch (const std::exception& e) {
    std::printf("TOLMGUISocket : no thread for a one-shot task: %s\n", e.what());
    std::fflush(stdout);
    return false;
  }
}

namespace {

/// Runs its work, then deletes itself and ends its count, as its last steps.
class OneShotTask : public Poco::Runnable {
 public:
  OneShotTask(const char* name, OneShotTasks& tasks, std::function<void()> work)
      : _name(name), _tasks(tasks), _work(std::move(work)) {}

  void run() override {
    // Taken before the delete below, after which the member _tasks is gone.
    OneShotTasks& tasks = _tasks;
    try {
      _work();
    } catch (const std::exception& e) {
      std::printf("TOLMGUISocket : %s task failed: %s\n", _name, e.what());
      std::fflush(stdout);
    } catch (...) {
      GUISocketSupport::sayNotStdException("TOLMGUISocket", std::string(_name) + " task");
    }
    // Deleting first also destroys what the work captured, so once waitAll returns, nothing of the
    // task is left.
    delete this;
    tasks.end();
  }

 private:
  const char* _name;
  OneShotTasks& _tasks;
  std::function<void()> _work;
};

}  // namespace

bool startOneShot(Poco::ThreadPool* pool, OneShotTasks& tasks, const char* name, std::function<void()> work) {
  OneShotTask* task = new OneShotTask(name, tasks, std::move(work));
  // Counted before the start: a quick task could otherwise call end first, taking the count to -1,
  // and waitAll could return while work is still to come.
  tasks.begin();
  if (startOneShot(pool, *task)) return true;
  // Reached only when run was never called, so the task has not deleted itself and its count is
  // still open.
  delete task;
  tasks.end();
  return false;
}

}  // namespace ProcedureSupport
}  // namespace HRI
}  // namespace TOLMZorv
