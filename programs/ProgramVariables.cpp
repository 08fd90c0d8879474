// Program variables and conditions: lookup, reading an operand's present
// value, writing a variable through to its address, and the comparison rules.
// Values travel as text; comparisons parse them again as their kinds ask.
//
// Threads: the caller's (the run thread for the interpreter, the caller's
// thread for tool commands). Each look at the variable list takes
// `variablesMutex` for the copy of one variable only; the smart IO image, the
// direct variables and the Modbus client are used outside it, as every other
// user does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "framework/DirectVariable.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

Operand invalidOperand() { return Operand(OPERAND_INVALID, ""); }

Operand integerOperand(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  return Operand(OPERAND_INT, text);
}

/// Operators 0, 3 and 5 ask for equality, 1, 2 and 4 for a difference.
bool equalityMeaning(bool equal, int op) {
  switch (op) {
    case OP_EQUAL:
    case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL: return equal;
    case OP_NOT_EQUAL:
    case OP_GREATER:
    case OP_LESS: return !equal;
    default: return false;
  }
}

template <typename T>
bool numericMeaning(T left, T right, int op) {
  switch (op) {
    case OP_EQUAL: return left == right;
    case OP_NOT_EQUAL: return left != right;
    case OP_GREATER: return left > right;
    case OP_GREATER_EQUAL: return left >= right;
    case OP_LESS: return left < right;
    case OP_LESS_EQUAL: return left <= right;
    default: return false;
  }
}

bool realMeaning(const char* left, const char* right, int op) {
  const double d = std::strtod(left, nullptr) - std::strtod(right, nullptr);
  return numericMeaning(d, 0.0, op);
}

/// Byte order of the texts; "greater" is true when the left text sorts first.
bool textMeaning(const char* left, const char* right, int op) {
  const int c = std::strcmp(left, right);
  switch (op) {
    case OP_EQUAL: return c == 0;
    case OP_NOT_EQUAL: return c != 0;
    case OP_GREATER: return c < 0;
    case OP_GREATER_EQUAL: return c <= 0;
    case OP_LESS: return c > 0;
    case OP_LESS_EQUAL: return c >= 0;
    default: return false;
  }
}

long long parseInteger(const char* text) { return std::strtoll(text, nullptr, 10); }

/// Smart DI or AI of an operand's index text; false when the index lies outside
/// the image (nothing is read then).
bool readSmartDI(const char* indexText, int& value) {
  const long index = std::strtol(indexText, nullptr, 10);
  if (index < 0 || index >= SmartIOManager::kDICount) return false;
  value = SmartIOManager::getInstance()->getSmartDI(static_cast<int>(index)) ? 1 : 0;
  return true;
}

bool readSmartAI(const char* indexText, int& value) {
  const long index = std::strtol(indexText, nullptr, 10);
  if (index < 0 || index >= SmartIOManager::kAICount) return false;
  value = static_cast<int>(SmartIOManager::getInstance()->getSmartAI(static_cast<int>(index)));
  return true;
}

}  // namespace

Variable* Program::findVariable(const char* name) {
  if (name == nullptr) return nullptr;
  for (Variable& variable : variables)
    if (std::strcmp(variable.name, name) == 0) return &variable;
  return nullptr;
}

bool Program::readVariable(const char* name, Variable& out) const {
  std::lock_guard<std::mutex> lock(variablesMutex);
  const Variable* variable = const_cast<Program*>(this)->findVariable(name);
  if (variable == nullptr) return false;
  out = *variable;
  return true;
}

Operand Program::getDirectVarOperand(const SharedData::DirectVariable& variable) {
  char text[64];
  switch (variable.type) {
    case SharedData::DV_TYPE_BYTE: return integerOperand(variable.asByte());
    case SharedData::DV_TYPE_WORD: return integerOperand(variable.asWord());
    case SharedData::DV_TYPE_INT: return integerOperand(variable.asInt());
    case SharedData::DV_TYPE_LONG: return integerOperand(variable.asLong());
    case SharedData::DV_TYPE_FLOAT:
      std::snprintf(text, sizeof text, "%f", static_cast<double>(variable.asFloat()));
      return Operand(OPERAND_REAL, text);
    case SharedData::DV_TYPE_DOUBLE:
      std::snprintf(text, sizeof text, "%f", variable.asDouble());
      return Operand(OPERAND_REAL, text);
    default: return invalidOperand();
  }
}

namespace {

/// The present value at a direct-variable or Modbus address as a constant. A
/// Modbus read that fails gives an invalid constant; the direct variables'
/// errors ("Invalid Address", "Cannot Refer Shared Memory") propagate.
Operand readAddress(Program& program, const char* address) {
  if (address[0] == 'M') {
    ModbusTCPConnector* modbus = program.modbus != nullptr ? program.modbus : ModbusTCPConnector::getInstance();
    uint16_t value = 0;
    if (!modbus->readRegister(std::string(address), value, true)) return invalidOperand();
    return integerOperand(value);
  }
  if (!program.directVariableManager) throw std::runtime_error("Cannot Refer Shared Memory");
  return Program::getDirectVarOperand(program.directVariableManager->getVar(address));
}

}  // namespace

Operand Program::convertToConstant(const Operand& operand) {
  switch (operand.type) {
    case OPERAND_VARIABLE: {
      Variable variable;
      if (!readVariable(operand.value, variable)) return invalidOperand();
      if (variable.type == VAR_ADDRESS) return readAddress(*this, variable.name);
      if (variable.type < VAR_TEXT || variable.type > VAR_BOOL) return invalidOperand();
      return Operand(variable.type, variable.value);
    }
    case OPERAND_ADDRESS: return readAddress(*this, operand.value);
    case OPERAND_SMART_DI: {
      int value = 0;
      if (!readSmartDI(operand.value, value)) return invalidOperand();
      return Operand(OPERAND_DIGITAL, value ? "1" : "0");
    }
    case OPERAND_SMART_AI: {
      int value = 0;
      if (!readSmartAI(operand.value, value)) return invalidOperand();
      return integerOperand(value);
    }
    default: return Operand(operand.type, operand.value);
  }
}

bool Program::updateDirectVariable(Variable* variable) {
  if (variable == nullptr || variable->type != VAR_ADDRESS) return false;
  if (variable->name[0] == 'M') {
    ModbusTCPConnector* client = modbus != nullptr ? modbus : ModbusTCPConnector::getInstance();
    return client->writeRegister(std::string(variable->name), std::string(variable->value), true);
  }
  if (!directVariableManager) throw std::runtime_error("Cannot Refer Shared Memory");
  directVariableManager->setVar(std::string(variable->name), std::string(variable->value));
  return true;
}

bool Program::_checkVariableOperand(const Operand& operand) {
  if (operand.type == OPERAND_INVALID || operand.type == OPERAND_INVALID_2) return false;
  if (operand.type == OPERAND_VARIABLE) {
    std::lock_guard<std::mutex> lock(variablesMutex);
    return findVariable(operand.value) != nullptr;
  }
  return true;
}

bool Program::_checkConditional(Operand left, Operand right, int op) {
  // A program variable stands for an operand of its own type (an address for
  // a type-5 variable); false when it does not exist.
  auto resolveVariable = [this](Operand& operand) {
    Variable variable;
    if (!readVariable(operand.value, variable)) return false;
    operand = Operand(variable.type, variable.type == VAR_ADDRESS ? variable.name : variable.value);
    return true;
  };
  // Each replacement turns a variable into a value or an address and an
  // address into a constant, so a handful of rounds always settles.
  for (int round = 0; round < 8; ++round) {
    if (left.type == right.type) {
      switch (left.type) {
        case OPERAND_TEXT: return textMeaning(left.value, right.value, op);
        case OPERAND_INT: return numericMeaning(parseInteger(left.value), parseInteger(right.value), op);
        case OPERAND_REAL: return realMeaning(left.value, right.value, op);
        case OPERAND_BOOL: return equalityMeaning(std::strcmp(left.value, right.value) == 0, op);
        case OPERAND_ADDRESS:
          left = readAddress(*this, left.value);
          right = readAddress(*this, right.value);
          continue;
        case OPERAND_VARIABLE:
          if (!resolveVariable(left) || !resolveVariable(right)) return false;
          continue;
        case OPERAND_SMART_DI: {
          int a = 0, b = 0;
          if (!readSmartDI(left.value, a) || !readSmartDI(right.value, b)) return false;
          return equalityMeaning(a == b, op);
        }
        case OPERAND_SMART_AI: {
          int a = 0, b = 0;
          if (!readSmartAI(left.value, a) || !readSmartAI(right.value, b)) return false;
          return numericMeaning(a, b, op);
        }
        default:  // digital values, invalid and unknown kinds
          return false;
      }
    }
    // Different kinds: the first rule that applies decides.
    if (left.type == OPERAND_VARIABLE) {
      if (!resolveVariable(left)) return false;
      continue;
    }
    if (right.type == OPERAND_VARIABLE) {
      if (!resolveVariable(right)) return false;
      continue;
    }
    if (left.type == OPERAND_ADDRESS) {
      left = readAddress(*this, left.value);
      continue;
    }
    if (right.type == OPERAND_ADDRESS) {
      right = readAddress(*this, right.value);
      continue;
    }
    if (left.type == OPERAND_TEXT || right.type == OPERAND_TEXT) return textMeaning(left.value, right.value, op);
    if (left.type == OPERAND_BOOL || right.type == OPERAND_BOOL) {
      auto truth = [](const Operand& operand) {
        return operand.type == OPERAND_BOOL ? std::strcmp(operand.value, "true") == 0
                                            : std::strtod(operand.value, nullptr) != 0.0;
      };
      return equalityMeaning(truth(left) == truth(right), op);
    }
    if (left.type == OPERAND_SMART_DI || right.type == OPERAND_SMART_DI) {
      const bool diLeft = left.type == OPERAND_SMART_DI;
      int input = 0;
      if (!readSmartDI(diLeft ? left.value : right.value, input)) return false;
      const long long other = parseInteger(diLeft ? right.value : left.value);
      return equalityMeaning(input == other, op);
    }
    if (left.type == OPERAND_SMART_AI || right.type == OPERAND_SMART_AI) {
      // The input's value stands on the left whichever side it was given on.
      const bool aiLeft = left.type == OPERAND_SMART_AI;
      int input = 0;
      if (!readSmartAI(aiLeft ? left.value : right.value, input)) return false;
      const long long other = parseInteger(aiLeft ? right.value : left.value);
      return numericMeaning(static_cast<long long>(input), other, op);
    }
    return realMeaning(left.value, right.value, op);
  }
  return false;
}

bool Program::_checkDIConditional(const std::vector<DIO>& pattern) {
  std::printf("Program::checkDIConditional(): ");
  for (const DIO& dio : pattern) {
    int input = 0;
    const bool inside = dio.idx >= 0 && dio.idx < SmartIOManager::kDICount;
    if (inside) input = SmartIOManager::getInstance()->getSmartDI(dio.idx) ? 1 : 0;
    std::printf("{%d/%d=%d}, ", dio.idx, dio.value ? 1 : 0, input);
    if (!inside || input != (dio.value ? 1 : 0)) return false;
  }
  std::printf("\n");
  return true;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
