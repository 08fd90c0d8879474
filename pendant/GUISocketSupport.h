#pragma once
// The parts of the pendant transport that do not depend on the server class:
// the error answers the transport makes itself, the one-line rewrite of long
// answers and the conversion of a procedure's exception into a JSON-RPC error.
#include <string>

namespace TOLMZorv {
namespace HRI {
namespace GUISocketSupport {

/// Answers of this length or longer are rewritten on one line.
constexpr size_t kLongAnswer = 16379;

/// An answer of kLongAnswer bytes or more, written again without indentation
/// and with six significant digits for real numbers; shorter answers and
/// answers that do not parse come back unchanged.
std::string shortenLongAnswer(std::string answer);

/// The JSON-RPC 2.0 error answer the transport sends for a request that could
/// not be answered at all (id null, -32603, the given text).
std::string internalErrorAnswer(const std::string& message);

/// Called inside a catch block around a procedure: rethrows the exception in
/// flight as a jsonrpc::JsonRpcException, so the JSON-RPC handler answers the
/// request with an error and its id: a JsonRpcException as it is, a jsoncpp
/// type error as -32602, anything else as -32603, each with its text.
[[noreturn]] void rethrowAsJsonRpcError();

/// Puts the calling thread on the FIFO real-time policy at `priority`;
/// false (and the thread unchanged) when the system refuses.
bool setFifoPriority(int priority);

}  // namespace GUISocketSupport
}  // namespace HRI
}  // namespace TOLMZorv
