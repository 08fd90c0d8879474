#pragma once
// Small pieces shared by the pendant's motion, program, key and tuning
// procedures and by the short-command worker: reading numeric arrays from a
// request, publishing reset requests, and running one-shot tasks off the
// receive thread.
//
// Threads: readNumbers and publishResetRequest run in the caller's thread (a
// reset request's subscribers run in it too, before it returns). OneShotTasks
// is used by the receive thread (begin) and by pool threads (end); its
// destructor waits for the tasks in flight.
#include <json/json.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace Poco {
class Runnable;
class ThreadPool;
}  // namespace Poco

namespace TOLMZorv {
class ZorvController;

namespace HRI {
namespace ProcedureSupport {

/// Degrees to radians at the pendant boundary.
constexpr double kDegToRad = 0.017453292519943295;

/// Codes of the reset requests (type-0 events) the event handler carries out.
enum ResetRequest : int {
  kSoftResetRequest = 90,
  kHardResetRequest = 91,
  kOvercurrentResetRequest = 95,
};

/// params[key] as exactly `count` finite numbers, each times `scale`, into
/// `out`; false (and `out` untouched) for a missing key, another type, a
/// shorter or longer array, or an entry that is not a finite number. The
/// pendant's arrays are never read past their end nor padded with zeros: a
/// short target would move the arm somewhere nobody asked for.
bool readNumbers(const Json::Value& params, const char* key, int count, double scale, double* out);

/// The refusal text of readNumbers.
std::string invalidParameter(const char* key);

/// Publishes a reset request: a type-0 event with `code`, zero arguments,
/// sequence -1 (the bus numbers it), the controller's time and no text. Its
/// subscribers (the event handler's reset service) run before it returns.
void publishResetRequest(const ZorvController* controller, int code);

/// One-shot tasks of one owner. begin() before a task is handed to a pool,
/// end() as the task's last step; the destructor waits until every task
/// begun has ended, so no task outlives what it points to.
class OneShotTasks {
 public:
  OneShotTasks() = default;
  ~OneShotTasks() { waitAll(); }
  OneShotTasks(const OneShotTasks&) = delete;
  OneShotTasks& operator=(const OneShotTasks&) = delete;

  void begin();
  void end();
  void waitAll();
  int inFlight();

 private:
  std::mutex _mutex;
  std::condition_variable _ended;
  int _count = 0;
};

/// Starts `task` on `pool` when one is given (the control task's own pool),
/// else on the pendant link's own small pool (Poco's default pool is shared
/// by every plug-in of the process), else, when neither has a free thread,
/// on a thread of its own. False only when no thread could be had.
bool startOneShot(Poco::ThreadPool* pool, Poco::Runnable& task);

/// Runs `work` once as a one-shot task of `tasks`, started as startOneShot
/// starts a task: counted in `tasks` until it has run, and what it throws is
/// printed ("TOLMGUISocket : <name> task failed: ...") and goes no further.
/// False, with nothing counted or left behind, only when no thread could be
/// had.
bool startOneShot(Poco::ThreadPool* pool, OneShotTasks& tasks, const char* name, std::function<void()> work);

}  // namespace ProcedureSupport
}  // namespace HRI
}  // namespace TOLMZorv
