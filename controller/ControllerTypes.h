#pragma once
// Value tables of the robot controller: control modes, command results and the
// codes of the events it publishes. Callers compare against these names, never
// against bare numbers; the numbers themselves are part of the event records
// that other programs read from shared memory, so they never change.

namespace TOLMZorv {

/// Values of `ZorvController::cmode`.
enum ControlMode : int {
  CMODE_HOLD = 0,             ///< idle: joint-space law on the held position
  CMODE_JOINT_PATH = 1,       ///< blended joint path move
  CMODE_TASK_PATH = 2,        ///< blended task path move
  CMODE_DIRECT_TEACHING = 3,  ///< hand guiding under gravity compensation
  CMODE_TASK_IMPEDANCE = 4,   ///< task impedance control
  CMODE_SLOW_STOP = 5,        ///< velocity ramp to rest
  CMODE_SAFE_STOP = 6,        ///< gravity-compensation phase of a safe stop
  CMODE_JOINT_JOG = 7,
  CMODE_TASK_JOG = 8,
  CMODE_JOINT_TIMED = 9,      ///< time-based joint waypoint move
  CMODE_TASK_TIMED = 10,      ///< time-based task waypoint move
  CMODE_JOINT_RECOVERY = 11,  ///< joint range recovery
  CMODE_TASK_CONST_VEL = 15,  ///< constant-velocity task move
  CMODE_EXT_JOINT = 61,       ///< external joint trajectory
  CMODE_EXT_TASK = 62,        ///< external task trajectory
};

/// Result of every controller command.
enum CommandResult : int {
  CMD_ACCEPTED = 0,
  CMD_SERVO_OFF = 1,         ///< not all six servo states are on
  CMD_ALREADY_STOPPING = 2,  ///< a slow or safe stop is running
  CMD_INVALID_ARGUMENT = 3,  ///< no data, or a key or type outside the accepted set
  CMD_EMPTY_WAYPOINTS = 4,
  CMD_INVALID_WAYPOINT = 5,  ///< waypoint type or frame not accepted
  CMD_PLANNING_FAILED = 8,   ///< trajectory or path generation failed
  CMD_NO_JOINT_SELECTED = 9,
  CMD_NO_AXIS_SELECTED = 10,
  CMD_ALREADY_DONE = 11,  ///< already stopped, or already in that mode
  CMD_MOVING = 12,
  CMD_EMERGENCY_LATCHED = 13,
  CMD_EXT_NOT_USABLE = 15,  ///< sample period or data type of an external trajectory
};

/// Event codes the controller publishes (field `code` of the event record).
enum ControllerEventCode : int {
  EVT_SINGULAR = 14,          ///< type 0: task motion slow-stopped near a singularity
  EVT_CYCLE_STARVED = 30,     ///< type 0: commands held the cycle's state for too many ticks in a row
                              ///< (sub-code the count); servos off, emergency latched
  EVT_CONFIG_APPLIED = 101,   ///< type 2, sub-code ConfigEventSubject
  EVT_CONFIG_REFUSED = 102,   ///< type 2, sub-code ConfigEventSubject
  EVT_JOINT_MOVE = 301,       ///< type 4: modes 1 and 9
  EVT_TASK_MOVE = 302,        ///< type 4: modes 2, 10, 15
  EVT_JOG = 303,              ///< type 4: modes 7 and 8
  EVT_JOINT_RECOVERY = 306,   ///< type 4: mode 11
  EVT_EXT_JOINT = 331,        ///< type 4: mode 61
  EVT_EXT_TASK = 332,         ///< type 4: mode 62
  EVT_MODE_CHANGED = 340,     ///< type 4, sub-code new mode, value old mode
  EVT_EMERGENCY_OTHER = 398,  ///< type 4: emergency stop while moving in another mode
};

/// Delivery types of the controller's events.
enum ControllerEventType : int {
  EVT_TYPE_SYNC = 0,
  EVT_TYPE_ROBOT_STATUS = 2,
  EVT_TYPE_CONTROL = 4,
};

/// Sub-code of the motion events 301 to 332.
enum MotionEventPhase : int {
  PHASE_STARTED = 0,
  PHASE_FINISHED = 1,      ///< target reached, after settling
  PHASE_STOPPING = 2,      ///< a slow stop started (no time stamp)
  PHASE_SLOW_STOPPED = 3,  ///< value: index of the waypoint or sample headed for
  PHASE_CANCELLED = 4,     ///< replaced by a new command, or a jog ended by a slow stop
  PHASE_REFUSED = 5,       ///< value: the CommandResult
  PHASE_EMERGENCY_STOPPED = 6,
};

/// Sub-code of the configuration events 101 and 102.
enum ConfigEventSubject : int {
  CFG_WAYPOINT_TIME = 0,
  CFG_MOTION_LIMITS = 1,
  CFG_BLEND_RADIUS = 2,
  CFG_TCP = 3,
  CFG_REFERENCE_FRAME = 4,
  CFG_GAINS = 5,
  CFG_COLLISION = 6,
  CFG_TOOL_PROPERTIES = 7,
  CFG_HOME_POSITION = 8,
  CFG_MOUNT_ANGLE = 9,
};

/// Values of `ZorvController::targetKind`, read by the event handler.
enum TargetKind : int {
  TARGET_OTHER = 0,  ///< cancelled move, exception stop, range recovery
  TARGET_JOINT = 1,
  TARGET_TASK = 2,
  TARGET_JOG = 3,
  TARGET_HOME = 4,
  TARGET_ZERO = 5,
  TARGET_STOP = 9,  ///< slow or safe stop
  TARGET_EMERGENCY = 10,
};

/// Code of the motion events of a control mode (started, finished, cancelled),
/// or -1 when the mode has none.
inline int motionEventCode(int mode) {
  switch (mode) {
    case CMODE_JOINT_PATH:
    case CMODE_JOINT_TIMED: return EVT_JOINT_MOVE;
    case CMODE_TASK_PATH:
    case CMODE_TASK_TIMED:
    case CMODE_TASK_CONST_VEL: return EVT_TASK_MOVE;
    case CMODE_JOINT_JOG:
    case CMODE_TASK_JOG: return EVT_JOG;
    case CMODE_JOINT_RECOVERY: return EVT_JOINT_RECOVERY;
    case CMODE_EXT_JOINT: return EVT_EXT_JOINT;
    case CMODE_EXT_TASK: return EVT_EXT_TASK;
    default: return -1;
  }
}

/// True for the modes that run a plan the cycle samples and reports.
inline bool isPlannedMotionMode(int mode) {
  return mode == CMODE_JOINT_PATH || mode == CMODE_TASK_PATH || mode == CMODE_JOINT_JOG || mode == CMODE_TASK_JOG ||
         mode == CMODE_JOINT_TIMED || mode == CMODE_TASK_TIMED || mode == CMODE_JOINT_RECOVERY ||
         mode == CMODE_TASK_CONST_VEL || mode == CMODE_EXT_JOINT || mode == CMODE_EXT_TASK;
}

}  // namespace TOLMZorv
