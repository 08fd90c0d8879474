#pragma once
// A robot program's variable as the tools see it: a tool command's variable
// list names program variables and their new values, written into the running
// program (see ProgramPort.h) or, without one, into the direct variables and
// Modbus registers. The programs (programs/ProgramTypes.h) use the same record.
//
// Every program value is carried as text (zero-terminated, at most 63
// characters): integers in decimal, reals with six decimals ("%f"), booleans
// as "true" or "false".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// Values of `Variable::type`.
enum VariableType : int32_t {
  VAR_INVALID = -1,
  VAR_TEXT = 0,
  VAR_INT = 1,
  VAR_REAL = 2,
  VAR_BOOL = 3,
  VAR_ADDRESS = 5,  ///< mirrors a direct variable or a Modbus register named by `name`
};

/// Longest text of a name or value, without its terminating zero.
constexpr int kMaxTextLength = 63;

/// Copies at most size - 1 bytes of `text` into `dst` and terminates it.
inline void copyText(char* dst, size_t size, const char* text) {
  size_t n = 0;
  if (text != nullptr)
    while (n + 1 < size && text[n] != '\0') ++n;
  if (n) std::memcpy(dst, text, n);
  dst[n] = '\0';
}
template <size_t N>
inline void copyText(char (&dst)[N], const char* text) {
  copyText(dst, N, text);
}
template <size_t N>
inline void copyText(char (&dst)[N], const std::string& text) {
  copyText(dst, N, text.c_str());
}

/// A program variable: name, kind and value as text.
struct Variable {
  char name[64] = {};
  int32_t type = VAR_INVALID;
  char value[64] = {};

  Variable() = default;
  /// Integer variable (type 1, "%d").
  Variable(const char* name, int value);
  /// Real variable (type 2, "%f").
  Variable(const char* name, double value);
  Variable(const char* name, int32_t type, const char* value);

  bool valid() const { return type != VAR_INVALID; }
  void setName(const char* text) { copyText(name, text); }
  void setValue(const char* text) { copyText(value, text); }
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
