#pragma once
// The direct-control protocol's names: command ids, refusal codes, the
// 200-byte command data record and the 56-byte TCP packet header. One table
// of each for every transport (TCP, ASCII over RS-232).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TOLMZorv {
namespace Service {

/// Command ids of the direct-control table.
enum DcpCommand : int32_t {
  CMD_NOP = 0,
  CMD_STOP_EMERGENCY = 1,
  CMD_REQUEST_SOFT_RESET = 2,
  CMD_SET_SERVO = 3,
  CMD_SET_BRAKE = 4,
  CMD_STOP_SLOW = 5,
  CMD_EXECUTE_MOVE = 6,
  CMD_MOVE_HOME = 7,
  CMD_MOVE_ZERO = 8,
  CMD_JOINT_MOVE_TO = 9,
  CMD_JOINT_MOVE_BY = 10,
  CMD_TASK_MOVE_TO = 11,
  CMD_TASK_MOVE_BY = 12,
  CMD_START_PROGRAM = 14,
  CMD_PAUSE_PROGRAM = 15,
  CMD_RESUME_PROGRAM = 16,
  CMD_STOP_PROGRAM = 17,
  CMD_START_DEFAULT_PROGRAM = 18,
  CMD_REGISTER_DEFAULT_PROGRAM_IDX = 19,
  CMD_GET_DEFAULT_PROGRAM_IDX = 20,
  CMD_IS_CONTROL_TASK_RUNNING = 30,
  CMD_IS_READY = 31,
  CMD_IS_EMERGENCY_STATE = 32,
  CMD_IS_COLLIDED = 33,
  CMD_IS_ERROR_STATE = 34,
  CMD_IS_BUSY = 35,
  CMD_IS_MOVE_FINISHED = 36,
  CMD_IS_HOME = 37,
  CMD_IS_ZERO = 38,
  CMD_IS_IN_RESETTING = 39,
  CMD_IS_DIRECT_TEACHING = 60,
  CMD_IS_TEACHING_STATE = 61,
  CMD_IS_PROGRAM_RUNNING = 62,
  CMD_IS_PROGRAM_PAUSED = 63,
  CMD_IS_PENDANT_CONNECTED = 64,
  CMD_DIRECT_TEACHING_ON = 80,
  CMD_DIRECT_TEACHING_OFF = 81,
  CMD_ADD_JOINT_WAYPOINT = 90,
  CMD_REMOVE_JOINT_WAYPOINT = 91,
  CMD_CLEAR_JOINT_WAYPOINTS = 92,
  CMD_EXECUTE_JOINT_WAYPOINTS = 94,
  CMD_ADD_TASK_WAYPOINT = 95,
  CMD_REMOVE_TASK_WAYPOINT = 96,
  CMD_CLEAR_TASK_WAYPOINTS = 97,
  CMD_EXECUTE_TASK_WAYPOINTS = 99,
  CMD_SET_DEFAULT_TCP = 100,
  CMD_RESET_DEFAULT_TCP = 101,
  CMD_SET_TCP_COMPENSATION = 102,
  CMD_REVOKE_TCP_COMPENSATION = 103,
  CMD_SET_REFERENCE_FRAME = 104,
  CMD_RESET_REFERENCE_FRAME = 105,
  CMD_SET_COLLISION_LEVEL = 106,
  CMD_SET_JOINT_BOUNDARY_LEVEL = 107,
  CMD_SET_TASK_BOUNDARY_LEVEL = 108,
  CMD_SET_JOINT_WAYPOINT_TIME = 111,
  CMD_SET_TASK_WAYPOINT_TIME = 112,
  CMD_SET_JOG_FRAME = 113,
  CMD_SET_JOINT_BLEND_RADIUS = 116,
  CMD_SET_TASK_BLEND_RADIUS = 117,
  CMD_GET_DEFAULT_TCP = 200,
  CMD_GET_TCP_COMPENSATION = 201,
  CMD_GET_REFERENCE_FRAME = 202,
  CMD_GET_COLLISION_LEVEL = 203,
  CMD_GET_JOINT_BOUNDARY_LEVEL = 204,
  CMD_GET_TASK_BOUNDARY_LEVEL = 205,
  CMD_GET_JOINT_WAYPOINT_TIME = 208,
  CMD_GET_TASK_WAYPOINT_TIME = 209,
  CMD_GET_JOG_FRAME = 210,
  CMD_GET_JOINT_BLEND_RADIUS = 213,
  CMD_GET_TASK_BLEND_RADIUS = 214,
  CMD_GET_CONTROL_TIME = 300,
  CMD_GET_CONTROL_MODE = 301,
  CMD_GET_SERVO_STATE = 302,
  CMD_GET_JOINT_POSITION = 320,
  CMD_GET_JOINT_VELOCITY = 321,
  CMD_GET_TASK_POSITION = 322,
  CMD_GET_TASK_VELOCITY = 323,
  CMD_GET_JOINT_TORQUE = 324,
  CMD_GET_LAST_EMERGENCY = 380,
  CMD_GET_SMART_DI = 400,
  CMD_GET_SMART_DIS = 401,
  CMD_SET_SMART_DO = 402,
  CMD_SET_SMART_DOS = 403,
  CMD_GET_SMART_AI = 404,
  CMD_SET_SMART_AO = 405,
  CMD_GET_SMART_DO = 406,
  CMD_GET_SMART_DOS = 407,
  CMD_GET_SMART_AO = 408,
  CMD_GET_FT_SENSOR0_RAW = 420,
  CMD_GET_FT_SENSOR0_VALUE = 421,
  CMD_GET_FT_SENSOR1_RAW = 422,
  CMD_GET_FT_SENSOR1_VALUE = 423,
  CMD_GET_VARIABLE = 460,
  CMD_GET_VARIABLES = 461,
  CMD_SET_VARIABLE = 462,
  CMD_SET_VARIABLES = 463,
  CMD_INIT_PROGRAM = 500,
  CMD_ADD_MOVE_HOME = 501,
  CMD_ADD_JOINT_MOVE_TO = 502,
  CMD_ADD_TASK_MOVE_TO = 503,
  CMD_ADD_WAIT = 504,
  CMD_ADD_DO_SET = 505,
  CMD_ADD_TOOL_COMMAND = 506,
  CMD_END_PROGRAM = 510,
  CMD_CLEAR_PROGRAM = 511,
  CMD_ADD_TASK_MOVE_BY = 512,
  CMD_EXTENDED = 800,
  CMD_EXTENDED_RESERVED = 801,
  CMD_NOP_9997 = 9997,
  CMD_NOP_9998 = 9998,
  CMD_NOP_9999 = 9999,
};

/// Extended ids after command 800.
enum DcpExtendedCommand : int32_t {
  EXT_TRAJ_PACKED = 1,  ///< interpolation data, packed layout
  EXT_TRAJ_TEXT = 2,    ///< interpolation data as text
  EXT_TRAJ_PACKED_FILE = 3,
  EXT_TRAJ_TEXT_FILE = 4,
  EXT_JOINT_WAYPOINTS = 11,
  EXT_TASK_WAYPOINTS = 12,
  EXT_LOAD_PROGRAM = 21,
  EXT_LOAD_AND_RUN_PROGRAM = 22,
};

/// Refusal codes of every transport and command.
enum DcpError : int32_t {
  DCP_OK = 0,
  ERR_ROBOT_NAME = 1,        ///< robot name in the request header does not match
  ERR_SOF = 4,               ///< start-of-frame byte is not 0x34
  ERR_NOT_SERVED = 6,        ///< command 801, or not served over the ASCII table
  ERR_UNKNOWN_COMMAND = 7,   ///< command id not in the table
  ERR_TIMEOUT = 8,           ///< not in time: the request's data, or a Modbus write's confirmation (it may have
                             ///< been carried out); or a trajectory is unreadable
  ERR_SERVICE_REFUSED = 9,   ///< the called service refused
  ERR_ARGUMENT = 11,         ///< an argument is out of its range
  ERR_DATA_SIZE = 12,        ///< the data size differs from what the command demands
  ERR_NUMBER_FORMAT = 13,    ///< a malformed number in ASCII data
  ERR_MOVING = 14,           ///< the robot is moving
  ERR_PROGRAM_RUNNING = 15,  ///< a program is running or paused
  ERR_MOVE_REFUSED = 16,     ///< the controller refused or failed the move
  ERR_NO_DEFAULT_PROGRAM = 17,
  ERR_NO_CURRENT_PROGRAM = 18,
  ERR_PROGRAM_STATE = 19,     ///< the program is not in a state that allows the request
  ERR_EMERGENCY = 20,         ///< the emergency latch is set
  ERR_SERVO_NOT_OFF = 21,     ///< a brake change for a joint whose servo is not off
  ERR_PROGRAM_LOAD = 22,      ///< a program failed to load or to register
  ERR_VARIABLE_ADDRESS = 23,  ///< direct-variable address above 999
  ERR_VALUE_SIZE = 24,        ///< value bytes do not match the type or count
  ERR_VARIABLE_RANGE = 25,    ///< count outside 1..20, or the range ends above 1000
};

/// A refusal code in words, one line each (what a client shows its user).
inline const char* dcpErrorText(int32_t code) {
  switch (code) {
    case DCP_OK: return "done";
    case ERR_ROBOT_NAME: return "the robot name in the request does not match";
    case ERR_SOF: return "the request's start-of-frame byte is not 0x34";
    case ERR_NOT_SERVED: return "not served";
    case ERR_UNKNOWN_COMMAND: return "no such command";
    case ERR_TIMEOUT:
      return "not in time: the request's data did not arrive, or a Modbus write was not confirmed (it may have been "
             "carried out)";
    case ERR_SERVICE_REFUSED: return "the called service refused";
    case ERR_ARGUMENT: return "an argument is out of its range";
    case ERR_DATA_SIZE: return "the data size is not the command's";
    case ERR_NUMBER_FORMAT: return "a malformed number";
    case ERR_MOVING: return "the robot is moving";
    case ERR_PROGRAM_RUNNING: return "a program is running or paused";
    case ERR_MOVE_REFUSED: return "the controller refused the move";
    case ERR_NO_DEFAULT_PROGRAM: return "no default program is registered";
    case ERR_NO_CURRENT_PROGRAM: return "there is no current program";
    case ERR_PROGRAM_STATE: return "the program is not in a state that allows it";
    case ERR_EMERGENCY: return "the emergency stop is latched";
    case ERR_SERVO_NOT_OFF: return "a brake change for a joint whose servo is not off";
    case ERR_PROGRAM_LOAD: return "the program failed to load or to register";
    case ERR_VARIABLE_ADDRESS: return "the variable address is above 999";
    case ERR_VALUE_SIZE: return "the value bytes do not match the type or count";
    case ERR_VARIABLE_RANGE: return "the variable count or range is out of bounds";
  }
  return "an unknown code";
}

/// Request or answer data of one command: little-endian values.
struct DcpData {
  static constexpr int kSize = 200;
  uint8_t byte[kSize];

  void clear() { std::memset(byte, 0, sizeof byte); }
  template <class T>
  T get(int offset) const {
    T v;
    std::memcpy(&v, byte + offset, sizeof v);
    return v;
  }
  template <class T>
  void put(int offset, T v) {
    std::memcpy(byte + offset, &v, sizeof v);
  }
};
static_assert(sizeof(DcpData) == 200, "command data record size");

/// The 56-byte header of every TCP request and answer (little-endian, no padding).
#pragma pack(push, 1)
struct DcpHeader {
  char robotName[20];
  char version[12];
  uint8_t stepInfo;
  uint8_t sof;
  int32_t invokeId;
  int32_t dataSize;
  uint32_t status;
  uint8_t reserved[6];
  int32_t cmdId;
};
#pragma pack(pop)
static_assert(sizeof(DcpHeader) == 56, "header size");
static_assert(offsetof(DcpHeader, stepInfo) == 32 && offsetof(DcpHeader, sof) == 33, "header layout");
static_assert(offsetof(DcpHeader, invokeId) == 34 && offsetof(DcpHeader, dataSize) == 38, "header layout");
static_assert(offsetof(DcpHeader, status) == 42 && offsetof(DcpHeader, reserved) == 46, "header layout");
static_assert(offsetof(DcpHeader, cmdId) == 52, "header layout");

constexpr const char* kDcpRobotName = "TOLM-Zorv7";  ///< with its NUL: 11 bytes checked
constexpr const char* kDcpVersion = "2.3.0";
constexpr uint8_t kDcpRequestSof = 0x34;
constexpr uint8_t kDcpAnswerSof = 0x12;
constexpr uint8_t kDcpAnswerStepInfo = 2;
constexpr int32_t kDcpErrorCommand = 9999;

/// The largest extended block: a packed trajectory of 480,000 samples (a
/// 20-byte head and 144 bytes per sample).
constexpr int32_t kDcpMaxExtendedSize = 20 + 480000 * 144;

}  // namespace Service
}  // namespace TOLMZorv
