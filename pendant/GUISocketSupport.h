#pragma once
// The parts of the pendant transport that do not depend on the server class:
// the error answers the transport makes itself, the one-line rewrite of long
// answers, the conversion of a procedure's exception into a JSON-RPC error, and
// the line a catch-all prints for an exception that is not a std::exception.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

namespace TOLMZorv {
namespace HRI {
namespace GUISocketSupport {

/// Answers of this length or longer are rewritten on one line.
constexpr size_t kLongAnswer = 16379;

/// An answer of kLongAnswer bytes or more, written again without indentation
/// and with six significant digits for real numbers; shorter answers and
/// answers that do not parse come back unchanged.
std::string shortenLongAnswer(std::string answer);

/// The text jsoncpp's toStyledString writes for `value` (tab indentation, one
/// member or element a line, a line end at the end), written directly into
/// one string without the stream writer's per-object allocations: the pushes
/// write one every push period.
std::string styledText(const Json::Value& value);

/// The JSON-RPC 2.0 error answer the transport sends for a request that could
/// not be answered at all (id null, -32603, the given text).
std::string internalErrorAnswer(const std::string& message);

/// The JSON-RPC 2.0 error answer to a request refused before it was parsed
/// (-32600, the given text), with the id read from `idText` (the id's bytes
/// as the request holds them; null when empty, longer than 256 bytes or not
/// a string or a number).
std::string refusedRequestAnswer(const std::string& idText, const std::string& message);

/// Frames whose text is this long or longer are large: once answered, the
/// pages they took go back to the system (releaseLargeFrame).
constexpr size_t kLargeFrame = 1u << 20;

/// After a large frame: the receive buffer's pages beyond its first
/// kLargeFrame bytes are given back (their contents are not needed again:
/// the next frame is read over them), and so is what the allocator freed.
void releaseLargeFrame(unsigned char* buffer, size_t used);

/// Called inside a catch block around the procedure `procedure`: rethrows the
/// exception in flight as a jsonrpc::JsonRpcException, so the JSON-RPC handler
/// answers the request with an error and its id: a JsonRpcException as it is,
/// a jsoncpp type error as -32602, anything else as -32603, each with its text
/// ("unknown exception" for one that is not a std::exception, which is also
/// printed).
[[noreturn]] void rethrowAsJsonRpcError(const std::string& procedure);

/// Prints "<who> : <what> failed: an exception that is not a std::exception",
/// the line of a catch-all of the pendant link that caught such an exception.
void sayNotStdException(const std::string& who, const std::string& what);

/// The write lock of a socket: held by every writer of a frame for the whole
/// write; answers wait for it without limit, pushes only for their time limit.
/// (A mutex with a condition, because timed locks of the standard mutexes are
/// invisible to the thread checker.)
class FrameWriteLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(_mutex);
    _freed.wait(l, [this] { return !_held; });
    _held = true;
  }
  /// False when the lock was not free within `milliseconds`.
  bool tryLockFor(long milliseconds) {
    std::unique_lock<std::mutex> l(_mutex);
    if (!_freed.wait_for(l, std::chrono::milliseconds(milliseconds), [this] { return !_held; })) return false;
    _held = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(_mutex);
      _held = false;
    }
    _freed.notify_one();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _freed;
  bool _held = false;
};

/// Puts the calling thread on the FIFO real-time policy at `priority`;
/// false (and the thread unchanged) when the system refuses.
bool setFifoPriority(int priority);

}  // namespace GUISocketSupport
}  // namespace HRI
}  // namespace TOLMZorv
