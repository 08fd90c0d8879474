/*
 * Builds and reshapes the JSON text the pendant transport sends, and holds its helpers for memory,
 * exceptions and thread priority. Long answers are parsed and written again on one line.
 * styledText walks a value with StyledWriter and turns to jsoncpp's own writer when that one gives
 * up. The functions keep no state between calls; StyledWriter's flags last for one write.
 */
#include "pendant/GUISocketSupport.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <json/json.h>
#include <jsonrpccpp/common/errors.h>
#include <jsonrpccpp/common/exception.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "programs/ProgramMemory.h"

namespace TOLMZorv {
namespace HRI {
namespace GUISocketSupport {

std::string shortenLongAnswer(std::string answer) {
  if (answer.size() < kLongAnswer) return answer;
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(answer, value, true)) return answer;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["dropNullPlaceholders"] = false;
  // Six significant digits: 1234.5678 becomes 1234.57, which shortens long tables of reals at the
  // cost of precision.
  builder["precision"] = 6;
  return Json::writeString(builder, value);
}

namespace {

// The rules of jsoncpp's styled stream writer with its default settings, for
// values without comments: objects and non-empty arrays open on a line of
// their own and hold one member or element a line, a member's name is
// followed by " : ", empty containers are written "{}" and "[]" in place.
class StyledWriter {
 public:
  explicit StyledWriter(std::string& out) : _out(out) {}

  /// False when a text held a zero byte (the caller falls back).
  bool write(const Json::Value& root) {
    _value(root);
    return _ok;
  }

 private:
  void _newLine() {
    _out += '\n';
    _out += _indent;
  }
  // Puts a bracket on a line of its own, unless _indented says the position is already set. For
  // {"a":[1]} the "{" has no tab, the name and the "[" below it have one, the 1 has two, the "]"
  // one and the "}" none.
  void _withIndent(const char* text) {
    if (!_indented) _newLine();
    _out += text;
    _indented = false;
  }
  void _quoted(const char* begin, const char* end) {
    // valueToQuotedString gets a C string here and would stop at a zero byte, so such a text is
    // only flagged and styledText drops the whole output afterwards.
    if (std::memchr(begin, 0, static_cast<size_t>(end - begin))) _ok = false;
    _out += Json::valueToQuotedString(begin);
  }
  void _value(const Json::Value& v) {
    switch (v.type()) {
      case Json::nullValue: _out += "null"; break;
      case Json::intValue: _out += Json::valueToString(v.asLargestInt()); break;
      case Json::uintValue: _out += Json::valueToString(v.asLargestUInt()); break;
      case Json::realValue: _out += Json::valueToString(v.asDouble()); break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        v.getString(&begin, &end);
        _quoted(begin, end);
        break;
      }
      case Json::booleanValue: _out += v.asBool() ? "true" : "false"; break;
      case Json::arrayValue: {
        const Json::ArrayIndex size = v.size();
        if (size == 0) {
          _out += "[]";
          break;
        }
        _withIndent("[");
        _indent += '\t';
        for (Json::ArrayIndex i = 0; i < size; ++i) {
          if (!_indented) _newLine();
          _indented = true;
          _value(v[i]);
          _indented = false;
          if (i + 1 < size) _out += ',';
        }
        _indent.pop_back();
        _withIndent("]");
        break;
      }
      case Json::objectValue: {
        if (v.empty()) {
          _out += "{}";
          break;
        }
        _withIndent("{");
        _indent += '\t';
        for (auto it = v.begin(); it != v.end();) {
          const char* end = nullptr;
          const char* name = it.memberName(&end);
          if (!_indented) _newLine();
          _quoted(name, end);
          // Cleared after the name, so a container value moves to the next line, unlike an array
          // element, which opens where its line starts.
          _indented = false;
          _out += " : ";
          _value(*it);
          if (++it != v.end()) _out += ',';
        }
        _indent.pop_back();
        _withIndent("}");
        break;
      }
    }
  }

  std::string& _out;
  std::string _indent;
  // Starts true so that the root's opening bracket comes without a line break before it.
  bool _indented = true;
  bool _ok = true;
};

}  // namespace

std::string styledText(const Json::Value& value) {
  std::string out;
  out.reserve(4096);
  if (value.hasComment(Json::commentBefore) || !StyledWriter(out).write(value)) return value.toStyledString();
  out += '\n';
  return out;
}

std::string internalErrorAnswer(const std::string& message) {
  return "{\"error\":{\"code\":" + std::to_string(jsonrpc::Errors::ERROR_RPC_INTERNAL_ERROR) +
         ",\"message\":" + Json::valueToQuotedString(message.c_str()) + "},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
}

std::string refusedRequestAnswer(const std::string& idText, const std::string& message) {
  Json::Value id;
  // The id stays null unless its text parses to a string or a number: 17 is echoed, [17] is not,
  // and more than 256 bytes are not even parsed.
  if (!idText.empty() && idText.size() <= 256) {
    Json::Value parsed;
    if (Json::Reader().parse(idText, parsed, false) && (parsed.isString() || parsed.isNumeric())) id = parsed;
  }
  Json::Value answer;
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"]["code"] = jsonrpc::Errors::ERROR_RPC_INVALID_REQUEST;
  answer["error"]["message"] = message;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, answer) + "\n";
}

void releaseLargeFrame(unsigned char* buffer, size_t used) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // begin is rounded up and end down, so only pages wholly inside the used part are dropped. With
  // 4096-byte pages, an aligned buffer and used = 1,060,000, begin is at offset 1,048,576 and end
  // at 1,056,768: two pages go. A short frame leaves end at or below begin and skips the call.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kLargeFrame + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + used) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  RobotProgram::releaseFreedMemory();
}

void rethrowAsJsonRpcError(const std::string& procedure) {
  try {
    // Lets the handlers below sort the exception by type, the specific types before
    // std::exception, their base. With no exception in flight this statement ends the process
    // through std::terminate.
    throw;
  } catch (const jsonrpc::JsonRpcException&) {
    throw;
  } catch (const Json::LogicError& e) {
    // jsoncpp refuses a conversion (a string read as a number, a member of an
    // array): the request's parameters do not fit the procedure.
    throw jsonrpc::JsonRpcException(jsonrpc::Errors::ERROR_RPC_INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    throw jsonrpc::JsonRpcException(jsonrpc::Errors::ERROR_RPC_INTERNAL_ERROR, e.what());
  } catch (...) {
    sayNotStdException("AbstractGUISocket", "procedure " + procedure);
    throw jsonrpc::JsonRpcException(jsonrpc::Errors::ERROR_RPC_INTERNAL_ERROR, "unknown exception");
  }
}

void sayNotStdException(const std::string& who, const std::string& what) {
  std::printf("%s : %s failed: an exception that is not a std::exception\n", who.c_str(), what.c_str());
  std::fflush(stdout);
}

bool setFifoPriority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace GUISocketSupport
}  // namespace HRI
}  // namespace TOLMZorv
