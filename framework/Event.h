#pragma once
// The event record of the process-wide event bus. It is copied whole into
// shared memory, so its layout is that of the 32-bit control box: 4-byte
// packing (doubles on 4-byte boundaries), 320 bytes, little-endian.
#include <cstddef>
#include <cstdint>

namespace TOLMZorv {
namespace Events {

/// Delivery types: 0 and 1 are delivered at once in the publisher's thread,
/// 2 to 6 through the queue of their type and its handler thread.
enum EventType : int32_t {
  EVENT_TYPE_SYNC = 0,
  EVENT_TYPE_SYNC_1 = 1,
  EVENT_TYPE_ROBOT_STATUS = 2,
  EVENT_TYPE_CONTROL_STATUS = 3,  // queued, never delivered
  EVENT_TYPE_CONTROL = 4,
  EVENT_TYPE_PROGRAM = 5,
  EVENT_TYPE_GENERAL = 6,
};

#pragma pack(push, 4)
struct _Event {
  int32_t type = -1;              ///< delivery type 0..6; -1: not delivered
  int32_t code = -1;              ///< event code of the publisher; -1: not delivered
  int32_t argInt[3] = {0, 0, 0};  ///< [0] sub-code, [1] value
  double argFloat[3] = {0.0, 0.0, 0.0};
  int32_t seq = -1;  ///< stamped by publishEvent, 1..2147483647
  int32_t reserved = 0;
  double time = -1.0;  ///< seconds (the controller's time where it has one)
  uint8_t flag = 0;
  char text[256] = {};  ///< NUL-terminated, at most 255 characters
  uint8_t filler[3] = {0, 0, 0};
};
#pragma pack(pop)

static_assert(sizeof(_Event) == 320, "event record size");
static_assert(offsetof(_Event, type) == 0 && offsetof(_Event, code) == 4, "event record layout");
static_assert(offsetof(_Event, argInt) == 8 && offsetof(_Event, argFloat) == 20, "event record layout");
static_assert(offsetof(_Event, seq) == 44 && offsetof(_Event, reserved) == 48, "event record layout");
static_assert(offsetof(_Event, time) == 52 && offsetof(_Event, flag) == 60, "event record layout");
static_assert(offsetof(_Event, text) == 61 && offsetof(_Event, filler) == 317, "event record layout");

}  // namespace Events
}  // namespace TOLMZorv
