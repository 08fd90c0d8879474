#pragma once
// The message a program sends to the remote-monitoring service over the POSIX
// message queue "/mq_quenVO" (name under the shared-memory prefix): one fixed
// 264-byte record, little-endian, sent byte for byte with priority 1; the
// bytes behind each text are zero. The service reads it in another process,
// so the layout is pinned.
#include <cstddef>
#include <cstdint>

namespace TOLMZorv {
namespace HRI {

#pragma pack(push, 4)
struct QuenvoIPCMessage {
  /// Values of `msgType`.
  enum Type : int32_t {
    KPI_COUNT = 1,           ///< "kpi<slot>", data "1"
    KPI_VALUE = 2,           ///< "kpi<slot>", data the slot's present value
    KPI_CONFIG = 100,        ///< "kpi_config", one slot's configuration
    IP_ADDRESS = 101,        ///< "ip_address", the program's monitoring address
    ROBOT_SERIAL = 102,      ///< "robot_sn"
    SOFTWARE_VERSION = 200,  ///< "zorv_sw_ver"
  };

  int32_t msgType = 0;  ///< greater than 0 for a message that can be sent
  int32_t dataLen = 0;  ///< length of the text in mData (with its zero for types 1 and 2)
  char msgName[128] = {};
  char mData[128] = {};
};
#pragma pack(pop)

static_assert(sizeof(QuenvoIPCMessage) == 264, "QuenvoIPCMessage size");
static_assert(offsetof(QuenvoIPCMessage, dataLen) == 4, "QuenvoIPCMessage layout");
static_assert(offsetof(QuenvoIPCMessage, msgName) == 8, "QuenvoIPCMessage layout");
static_assert(offsetof(QuenvoIPCMessage, mData) == 136, "QuenvoIPCMessage layout");

/// The queue's attributes as the service expects them: depth 100, messages of
/// at most 1024 bytes. A kernel whose limit is lower gets a queue of its limit.
constexpr const char* kQuenvoQueueName = "/mq_quenVO";
constexpr long kQuenvoQueueDepth = 100;
constexpr long kQuenvoQueueMessageSize = 1024;
constexpr unsigned kQuenvoMessagePriority = 1;

/// Status bytes of the service in "zorvSHM" (read when the data is larger than
/// 0x68185 bytes): reporter running, connected to its server.
constexpr uint32_t kQuenvoReporterStateOffset = 0x68000;
constexpr uint32_t kQuenvoServerStateOffset = 0x68001;
constexpr uint32_t kQuenvoStatusAreaSize = 0x68186;

}  // namespace HRI
}  // namespace TOLMZorv
