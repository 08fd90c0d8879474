/*
 * Builds variables whose value is text: 5 becomes "5" and 1.5 becomes "1.500000"; a longer result,
 * such as 1e80 as a real, is cut to 63 characters.
 */
#include "io_tools/ProgramVariable.h"

#include <cstdio>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

Variable::Variable(const char* name, int value) : type(VAR_INT) {
  setName(name);
  std::snprintf(this->value, sizeof this->value, "%d", value);
}

Variable::Variable(const char* name, double value) : type(VAR_REAL) {
  setName(name);
  std::snprintf(this->value, sizeof this->value, "%f", value);
}

Variable::Variable(const char* name, int32_t type, const char* value) : type(type) {
  setName(name);
  setValue(value);
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
