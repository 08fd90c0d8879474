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
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Poco {
class Runnable;
class ThreadPool;
}  // namespace Poco

namespace TOLMZorv {
class ZorvController;
namespace Events {
struct _Event;
}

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

/// What the reset service made of a reset request by the time the request
/// returns: the decision runs in the requesting thread, and a reset that
/// cannot switch the drives on is refused there (event 96, its sub-code and
/// value). A reset it starts runs on (and reports 92 or 94 from) the pool.
struct ResetAnswer {
  int32_t code = 0;  ///< 0: taken; 96: refused, 94: failed
  int32_t subCode = 0;
  int32_t value = 0;
  bool failed() const { return code != 0; }
};

/// Publishes a reset request: a type-0 event with `code`, zero arguments,
/// sequence -1 (the bus numbers it), the controller's time and no text. Its
/// subscribers (the event handler's reset service) run before it returns;
/// what they answered on this thread is returned.
ResetAnswer publishResetRequest(const ZorvController* controller, int code);

/// Every synchronous event the pendant's bus subscriber sees comes here: a
/// refusal (96) or failure (94) published on a thread that is waiting for
/// its own reset request is kept for that request's answer. Real-time safe
/// (a thread-local check, nothing else on any other thread).
void noteResetOutcome(const Events::_Event& event);

/// "<method> failed." for a change the controller refused, with its reason
/// beside the message in "reason" (a value outside its bound, one that could
/// not be saved and so is not in force, a moving arm).
void answerRefused(Json::Value& result, const char* method);

/// The answer of a reset request: "Success" when the reset service took it,
/// "<method> failed." with "reason" when it refused or failed it at once.
/// `detail`: the hardware interface's account of a robot-spec fault.
void answerReset(Json::Value& result, const char* method, const ResetAnswer& answer, const std::string& detail);

/// Why a reset failed, in words: event 96's reason, and behind a robot-spec
/// code what `detail` says (the hardware interface's account, may be "").
std::string resetFailureText(const ResetAnswer& answer, const std::string& detail);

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
