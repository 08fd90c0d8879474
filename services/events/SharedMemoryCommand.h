#pragma once
// The shared-memory command block of "zorvSHM": programs outside the system
// write a command's arguments, raise its request byte and later read its
// acknowledge byte; ZorvEventHandler's command thread serves the requests.
//
// Layout (offsets from the start of the block's data, little-endian):
//   0x400000 + code   u8  request: non-zero asks for the command; the handler
//                         sets it to 0 once it has served it
//   0x420000 + code   u8  acknowledge: 1 done, 0 refused; the handler writes
//                         it and never clears it
//   0x440004 ...      int32 arguments, 0x500000 ... double arguments,
//   0x600000 ...      text arguments (see the constants below)
// An outside program writes the arguments before it raises the request and
// reads the acknowledge after the request byte went back to 0. The block has
// no lock; every access checks that the block holds the bytes.
#include <cstdint>

namespace TOLMZorv {
namespace Service {
namespace SharedMemoryCommand {

constexpr uint32_t kRequestOffset = 0x400000;
constexpr uint32_t kAcknowledgeOffset = 0x420000;

/// Command codes: the index of the request and acknowledge bytes.
enum Code : uint16_t {
  CMD_SET_JOG_FRAME = 0x001,             ///< int32 jog frame: 0 base, 1 tool
  CMD_SET_JOINT_WAYPOINT_TIME = 0x002,   ///< double s, at least 0.5
  CMD_SET_JOINT_BLEND_RADIUS = 0x005,    ///< double rad
  CMD_SET_JOINT_BOUNDARY_LEVEL = 0x006,  ///< int32 level
  CMD_SET_TASK_WAYPOINT_TIME = 0x009,    ///< double s, at least 0.5
  CMD_SET_TASK_BLEND_RADIUS = 0x00C,     ///< double m
  CMD_SET_TASK_BOUNDARY_LEVEL = 0x00D,   ///< int32 level
  CMD_SET_HOME_POSITION = 0x011,         ///< double[6] rad
  CMD_SET_HOME_AS_CURRENT = 0x013,
  CMD_SET_DEFAULT_TCP = 0x015,         ///< double[6] x, y, z (m), u, v, w (rad)
  CMD_APPLY_TCP_COMPENSATION = 0x016,  ///< double[6]
  CMD_REVOKE_TCP_COMPENSATION = 0x017,
  CMD_SET_REFERENCE_FRAME = 0x018,     ///< double[6] direct frame
  CMD_SET_COLLISION_HANDLING = 0x019,  ///< accepted, changes nothing
  CMD_SET_COLLISION_LEVEL = 0x020,     ///< int32 sensitivity level
  CMD_STOP = 0x100,                    ///< slow stop
  CMD_STOP_EMERGENCY = 0x101,
  CMD_SOFT_RESET = 0x102,
  CMD_HARD_RESET = 0x103,           ///< ends the command thread
  CMD_RESET_AUTOMATICALLY = 0x104,  ///< as the soft reset
  CMD_STOP_SAFE = 0x105,
  CMD_JOINT_MOVE_HOME = 0x110,
  CMD_JOINT_MOVE_ZERO = 0x111,
  CMD_JOINT_MOVE_TO = 0x112,           ///< double[6] rad
  CMD_JOINT_MOVE_BY = 0x113,           ///< double[6] rad
  CMD_JOINT_MOVE_TO_WAYPOINT = 0x115,  ///< text: waypoint of the default program
  CMD_TASK_MOVE_TO = 0x121,            ///< double[6] x, y, z (m), u, v, w (rad)
  CMD_TASK_MOVE_BY = 0x124,            ///< double[6]
  CMD_TASK_MOVE_TO_WAYPOINT = 0x128,   ///< text: waypoint of the default program
  CMD_EXECUTE_MOVE_COMMAND = 0x140,    ///< text: move command of the default program
  CMD_DIRECT_TEACHING_ON = 0x160,
  CMD_DIRECT_TEACHING_OFF = 0x161,
  CMD_START_PROGRAM = 0x200,
  CMD_STOP_PROGRAM = 0x201,
  CMD_PAUSE_PROGRAM = 0x202,
  CMD_RESUME_PROGRAM = 0x203,
  CMD_START_DEFAULT_PROGRAM = 0x204,
  CMD_REGISTER_DEFAULT_PROGRAM = 0x205,  ///< int32 slot 0..9, -1 none
};

/// Number of commands.
constexpr int kCommandCount = 38;
/// One past the highest code: the request and acknowledge areas' length.
constexpr uint32_t kCodeSpan = 0x206;

/// The commands in the order the handler looks at them: the stops first.
constexpr uint16_t kPriorityOrder[kCommandCount] = {
    CMD_STOP_EMERGENCY,
    CMD_STOP_SAFE,
    CMD_STOP,
    CMD_HARD_RESET,
    CMD_SOFT_RESET,
    CMD_RESET_AUTOMATICALLY,
    CMD_SET_COLLISION_HANDLING,
    CMD_SET_COLLISION_LEVEL,
    CMD_SET_JOG_FRAME,
    CMD_SET_HOME_POSITION,
    CMD_SET_HOME_AS_CURRENT,
    CMD_SET_DEFAULT_TCP,
    CMD_APPLY_TCP_COMPENSATION,
    CMD_REVOKE_TCP_COMPENSATION,
    CMD_SET_REFERENCE_FRAME,
    CMD_SET_JOINT_WAYPOINT_TIME,
    CMD_SET_JOINT_BOUNDARY_LEVEL,
    CMD_SET_JOINT_BLEND_RADIUS,
    CMD_SET_TASK_WAYPOINT_TIME,
    CMD_SET_TASK_BOUNDARY_LEVEL,
    CMD_SET_TASK_BLEND_RADIUS,
    CMD_DIRECT_TEACHING_ON,
    CMD_DIRECT_TEACHING_OFF,
    CMD_JOINT_MOVE_HOME,
    CMD_JOINT_MOVE_ZERO,
    CMD_JOINT_MOVE_TO,
    CMD_JOINT_MOVE_BY,
    CMD_TASK_MOVE_TO,
    CMD_TASK_MOVE_BY,
    CMD_EXECUTE_MOVE_COMMAND,
    CMD_JOINT_MOVE_TO_WAYPOINT,
    CMD_TASK_MOVE_TO_WAYPOINT,
    CMD_REGISTER_DEFAULT_PROGRAM,
    CMD_START_DEFAULT_PROGRAM,
    CMD_START_PROGRAM,
    CMD_STOP_PROGRAM,
    CMD_PAUSE_PROGRAM,
    CMD_RESUME_PROGRAM,
};

// ---- Argument fields ------------------------------------------------------------
constexpr uint32_t kArgJogFrame = 0x440004;            ///< int32, 0x001
constexpr uint32_t kArgJointBoundaryLevel = 0x440014;  ///< int32, 0x006
constexpr uint32_t kArgTaskBoundaryLevel = 0x440020;   ///< int32, 0x00D
constexpr uint32_t kArgCollisionLevel = 0x441030;      ///< int32, 0x020
constexpr uint32_t kArgDefaultProgramSlot = 0x442000;  ///< int32, 0x205
constexpr uint32_t kArgJointWaypointTime = 0x500000;   ///< double, 0x002
constexpr uint32_t kArgTaskWaypointTime = 0x500008;    ///< double, 0x009
constexpr uint32_t kArgJointTarget = 0x500200;         ///< double[6], 0x112
constexpr uint32_t kArgJointOffset = 0x500250;         ///< double[6], 0x113
constexpr uint32_t kArgTaskTarget = 0x5002A0;          ///< double[6], 0x121
constexpr uint32_t kArgTaskOffset = 0x500300;          ///< double[6], 0x124
constexpr uint32_t kArgHomePosition = 0x500360;        ///< double[6], 0x011
constexpr uint32_t kArgDefaultTCP = 0x500400;          ///< double[6], 0x015
constexpr uint32_t kArgTCPCompensation = 0x500430;     ///< double[6], 0x016
constexpr uint32_t kArgReferenceFrame = 0x500460;      ///< double[6], 0x018
constexpr uint32_t kArgJointBlendRadius = 0x500490;    ///< double, 0x005
constexpr uint32_t kArgTaskBlendRadius = 0x500498;     ///< double, 0x00C
constexpr uint32_t kArgJointWaypointName = 0x600000;   ///< char[64], 0x115
constexpr uint32_t kArgTaskWaypointName = 0x600100;    ///< char[64], 0x128
constexpr uint32_t kArgMoveCommandName = 0x600200;     ///< char[256], 0x140
constexpr uint32_t kWaypointNameSize = 64;
constexpr uint32_t kMoveCommandNameSize = 256;
/// One past the last byte of the command block.
constexpr uint32_t kBlockEnd = 0x600300;

/// Acknowledge values.
enum Acknowledge : uint8_t {
  ACK_REFUSED = 0,
  ACK_DONE = 1,
};

}  // namespace SharedMemoryCommand
}  // namespace Service
}  // namespace TOLMZorv
