#pragma once
// Typed global variables shared through "zorvSHM": 1000 each of
//   B 8-bit unsigned at 0x780000, W 16-bit signed at 0x780400,
//   I 32-bit signed at 0x781000, L 64-bit signed at 0x782000,
//   F float at 0x784000,          D double at 0x785000
// (offsets in the block's data, little-endian, variable n at offset + n * width),
// named by a letter and three digits: "B000" .. "D999".
//
// Other processes read and write the same variables without a lock; every read
// and write here is one access of the variable's width, so a 64-bit value is
// never seen half written.
#include <cstdint>
#include <string>

#include "framework/ShmemManager.h"

namespace TOLMZorv {
namespace SharedData {

/// Type codes of the six areas.
enum DirectVariableType : int32_t {
  DV_TYPE_BYTE = 0,    // B
  DV_TYPE_WORD = 1,    // W
  DV_TYPE_INT = 2,     // I
  DV_TYPE_LONG = 3,    // L
  DV_TYPE_FLOAT = 4,   // F
  DV_TYPE_DOUBLE = 5,  // D
};

/// A variable's raw bits in its own type (narrower types in the low bytes,
/// the rest zero) and its type code.
struct DirectVariable {
  uint64_t value = 0;
  int32_t type = -1;

  static DirectVariable fromByte(uint8_t v);
  static DirectVariable fromWord(int16_t v);
  static DirectVariable fromInt(int32_t v);
  static DirectVariable fromLong(int64_t v);
  static DirectVariable fromFloat(float v);
  static DirectVariable fromDouble(double v);
  uint8_t asByte() const { return static_cast<uint8_t>(value); }
  int16_t asWord() const { return static_cast<int16_t>(static_cast<uint16_t>(value)); }
  int32_t asInt() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
  int64_t asLong() const { return static_cast<int64_t>(value); }
  float asFloat() const;
  double asDouble() const;
};

class DirectVariableManager {
 public:
  static constexpr int kVariablesPerArea = 1000;
  static constexpr uint32_t kAreaOffset[6] = {0x780000, 0x780400, 0x781000, 0x782000, 0x784000, 0x785000};
  static constexpr uint32_t kWidth[6] = {1, 2, 4, 8, 4, 8};

  /// Binds every area that fits into the block; the block is not changed.
  explicit DirectVariableManager(TOLMFramework::ShmemManager& shmem);
  ~DirectVariableManager() = default;
  DirectVariableManager(const DirectVariableManager&) = delete;
  DirectVariableManager& operator=(const DirectVariableManager&) = delete;

  // References into the block. Throw std::runtime_error "Cannot Refer Shared
  // Memory" when the area is not bound, "Invalid Address" for an index outside
  // 0..999.
  uint8_t& byteVar(int index);
  int16_t& wordVar(int index);
  int32_t& dwordVar(int index);
  int32_t& intVar(int index);
  int64_t& lwordVar(int index);
  int64_t& longVar(int index);
  float& floatVar(int index);
  double& dfloatVar(int index);
  double& doubleVar(int index);

  /// The variable's address in the block; null for a text that is no address.
  void* varPtr(const std::string& address);
  DirectVariable getVar(const std::string& address);
  /// B "%u", W and I "%d", L "%lld", F and D "%f".
  std::string getVarAsStringValue(const std::string& address);

  // Store a value converted to the variable's type. Integers keep their low
  // bits (signed values sign-extended, unsigned zero-extended); a floating value
  // stored into an integer is truncated toward zero and saturates at the
  // type's limits, NaN giving 0; a double beyond float range stored into F
  // becomes an infinity of its sign.
  void setVar(const std::string& address, uint8_t value);
  void setVar(const std::string& address, short value);
  void setVar(const std::string& address, int value);
  void setVar(const std::string& address, long long value);
  void setVar(const std::string& address, float value);
  void setVar(const std::string& address, double value);
  /// Parses the text for the variable's type: B, W, I strtol (low bits kept),
  /// L strtoll, F and D strtod; no number stores 0, trailing text is ignored.
  void setVar(const std::string& address, const std::string& text);
  void setVar(const std::string& address, const char* text) { setVar(address, std::string(text ? text : "")); }
  /// Copies the variable's width in bytes from `source`, unconverted.
  void setVarByPtr(const std::string& address, const void* source);
  /// Stores the value's low bytes into variable `index` of the area its type
  /// names; "Invalid Address" for an index above 999, "Invalid Address Type"
  /// for a type code outside 0..5.
  void setVar(const DirectVariable& variable, int index);

  bool _checkStrAddrValid(const std::string& address) const { return checkStrAddrValid(address) >= 0; }
  /// The type code of an address text, or -1 when it is not "[BWILFD][0-9]{3}".
  static int checkStrAddrValid(const std::string& address);

 private:
  struct Location {
    int type;
    unsigned char* ptr;
  };
  Location _locate(const std::string& address);
  unsigned char* _slot(int type, int index);
  void _storeInteger(const Location& at, int64_t value);
  void _storeFloating(const Location& at, double value);

  TOLMFramework::ShmemManager& _shmem;
  unsigned char* _areas[6] = {};
};

}  // namespace SharedData
}  // namespace TOLMZorv
