#pragma once
// Value tables and value records of the robot programs: command type codes,
// program modes, the kinds of variables and operands and the comparison
// operators. The numbers appear in program JSON, in events and in the
// direct-control protocol, so they never change.
//
// Every program value is carried as text (zero-terminated, at most 63
// characters): integers in decimal, reals with six decimals ("%f"), booleans
// as "true" or "false". The variable record, its kinds and copyText are
// shared with the tools (io_tools/ProgramVariable.h).
#include <cstdint>
#include <cstring>
#include <string>

#include "io_tools/ProgramVariable.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// Values of `Command::type`.
enum CommandType : int32_t {
  CMD_NONE = 0,           ///< no action
  CMD_END = 1,            ///< end of program
  CMD_DECLARATION = 2,    ///< declares the program variables (first top-level command only)
  CMD_ASSIGNMENT = 3,     ///< assigns program variables
  CMD_ASSIGNMENT_DO = 4,  ///< sets digital outputs
  CMD_ASSIGNMENT_AO = 5,  ///< sets analog outputs
  CMD_SUB_PROGRAM = 10,   ///< runs another program's interpreter in line
  CMD_LOOP = 20,
  CMD_BREAK = 21,     ///< leaves the innermost enclosing loop
  CMD_WAIT = 22,      ///< waits a duration
  CMD_WAIT_FOR = 23,  ///< waits for a variable condition
  CMD_IF = 24,
  CMD_ELIF = 25,
  CMD_ELSE = 26,
  CMD_COND_COMPOSITION = 27,  ///< one IF / ELIF / ELSE chain, made by Program::addCommand
  CMD_WAIT_FOR_DIS = 28,      ///< waits for a digital-input pattern
  CMD_IF_SMARTDI = 29,
  CMD_ELIF_SMARTDI = 30,
  CMD_TOOL = 40,         ///< runs a tool command
  CMD_MOVE_HOME = 100,   ///< joint move to the home position
  CMD_MOVE_ZERO = 101,   ///< joint move to the zero position
  CMD_MOVE_JOINT = 102,  ///< joint move along a named move's waypoints
  CMD_MOVE_TASK = 103,   ///< task move along a named move's waypoints
  CMD_GROUP = 200,       ///< runs its children once
  CMD_PICK = 201,
  CMD_PLACE = 202,
  CMD_PALLET_PICK = 203,
  CMD_PALLET_PLACE = 204,
  CMD_QUENVO_COUNT = 300,       ///< monitoring count report (slot kind 1)
  CMD_QUENVO_MONITORING = 301,  ///< monitoring value report (slot kind 2)
  CMD_SETTINGS = 999,           ///< program settings item; builds no command
};

/// Values of `ProgramManager::programMode`.
enum ProgramMode : int {
  PROGRAM_MODE_NONE = 0,
  PROGRAM_MODE_COMMAND = 1,  ///< the command program taught by short commands
  PROGRAM_MODE_PENDANT = 2,  ///< built from program JSON
  PROGRAM_MODE_COLLISION_TUNING = 100,
};

/// Values of `Operand::type`. Kinds 0 to 4 are constants; 5, 10, 11 and 12
/// refer to a value read when it is needed.
enum OperandKind : int32_t {
  OPERAND_INVALID_2 = -2,
  OPERAND_INVALID = -1,
  OPERAND_TEXT = 0,
  OPERAND_INT = 1,
  OPERAND_REAL = 2,
  OPERAND_BOOL = 3,
  OPERAND_DIGITAL = 4,    ///< 0 or 1
  OPERAND_ADDRESS = 5,    ///< direct variable or Modbus register name
  OPERAND_VARIABLE = 10,  ///< program variable name
  OPERAND_SMART_DI = 11,  ///< smart digital input index
  OPERAND_SMART_AI = 12,  ///< smart analog input index
};

/// Comparison operators of conditions ("left op right").
enum ComparisonOperator : int32_t {
  OP_EQUAL = 0,
  OP_NOT_EQUAL = 1,
  OP_GREATER = 2,
  OP_GREATER_EQUAL = 3,
  OP_LESS = 4,
  OP_LESS_EQUAL = 5,
  OP_ELSE = 6,  ///< the ELSE branch's operator; false for every comparison
};

/// An operand of a condition: its kind and its text (constant, name or index).
struct Operand {
  int32_t type = OPERAND_INVALID;
  char value[64] = {};

  Operand() = default;
  Operand(int32_t type, const char* value) : type(type) { copyText(this->value, value); }

  /// Integer constant (type 1, "%d").
  static Operand createConstant(int value);
  void setValue(const char* text) { copyText(value, text); }
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
