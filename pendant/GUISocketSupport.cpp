#include "pendant/GUISocketSupport.h"

#include <pthread.h>
#include <sched.h>

#include <json/json.h>
#include <jsonrpccpp/common/errors.h>
#include <jsonrpccpp/common/exception.h>

#include <memory>
#include <sstream>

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
  builder["precision"] = 6;
  return Json::writeString(builder, value);
}

std::string internalErrorAnswer(const std::string& message) {
  return "{\"error\":{\"code\":" + std::to_string(jsonrpc::Errors::ERROR_RPC_INTERNAL_ERROR) +
         ",\"message\":" + Json::valueToQuotedString(message.c_str()) + "},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
}

void rethrowAsJsonRpcError() {
  try {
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
    throw jsonrpc::JsonRpcException(jsonrpc::Errors::ERROR_RPC_INTERNAL_ERROR, "unknown exception");
  }
}

bool setFifoPriority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace GUISocketSupport
}  // namespace HRI
}  // namespace TOLMZorv
