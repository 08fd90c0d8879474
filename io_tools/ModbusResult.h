#pragma once
// What became of one register transfer of the Modbus client
// (io_tools/ModbusTCPConnector.h): one value per outcome, with its meaning.
// The client's log line names the value, so an operator can tell a refused
// write from one that may have been carried out. The direct-control server
// answers a write whose outcome is unknown as not confirmed in time (8), every
// other failure as refused (9); the pendant answers a failed read or write
// with one text each ("Cannot Read Modbus Register" for a read).

namespace TOLMZorv {
namespace HRI {

enum class ModbusResult {
  kOk = 0,          ///< carried out and confirmed by the server
  kInvalidAddress,  ///< not a register 0..999 (or not a name "M000".."M999"); nothing sent
  kRefused,         ///< the server answered with an exception (no such register, ...); not carried out
  kNotConnected,    ///< no connection (closed by disconnect(), or the server unreachable); nothing sent
  kBusy,            ///< the caller's time-out passed before the request could go out; nothing sent
  kTimedOut,        ///< no answer within the caller's time-out; a write may have been carried out
  kBadAnswer,       ///< an answer that does not belong to the request; a write may have been carried out
  kLinkLost,        ///< the connection broke during the transfer; a write may have been carried out
};

inline const char* modbusResultText(ModbusResult r) {
  switch (r) {
    case ModbusResult::kOk: return "done";
    case ModbusResult::kInvalidAddress: return "not a register";
    case ModbusResult::kRefused: return "refused by the server";
    case ModbusResult::kNotConnected: return "not connected";
    case ModbusResult::kBusy: return "not sent in time";
    case ModbusResult::kTimedOut: return "timed out, may have been carried out";
    case ModbusResult::kBadAnswer: return "answer not the request's, may have been carried out";
    case ModbusResult::kLinkLost: return "connection lost, may have been carried out";
  }
  return "unknown";
}

/// Whether the request may have reached the server though unconfirmed: such a
/// write must not be taken as refused (the connection it went on is closed).
inline bool modbusOutcomeUnknown(ModbusResult r) {
  return r == ModbusResult::kTimedOut || r == ModbusResult::kBadAnswer || r == ModbusResult::kLinkLost;
}

}  // namespace HRI
}  // namespace TOLMZorv
