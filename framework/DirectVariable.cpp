/*
 * Gives typed access to numbered variables in a shared memory block. The constructor binds the
 * areas; after that a text address is parsed by _locate into a type and a pointer, while a numeric
 * index goes straight to _slot, which does the bounds check for both. Values then travel as raw
 * bits through loadBits and storeBits, with conversion to the target type done beforehand by
 * _storeInteger or _storeFloating. Failures surface as std::runtime_error, except that varPtr
 * returns null for malformed text.
 */
#include "framework/DirectVariable.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace TOLMZorv {
namespace SharedData {

// Before C++17 a static constexpr array indexed at run time needs this definition outside the
// class.
constexpr uint32_t DirectVariableManager::kAreaOffset[6];
constexpr uint32_t DirectVariableManager::kWidth[6];

namespace {
// A letter's position is its type code (B is 0, D is 5), so the order must match
// DirectVariableType, kAreaOffset and kWidth.
const char kLetters[] = "BWILFD";

[[noreturn]] void invalidAddress() { throw std::runtime_error("Invalid Address"); }
[[noreturn]] void notBound() { throw std::runtime_error("Cannot Refer Shared Memory"); }

// One access of the variable's width; the areas are aligned to their width.
uint64_t loadBits(const unsigned char* p, int width) {
  // Narrow loads are zero-extended: a 16-bit -1 comes back as 0xFFFF. Relaxed order makes each
  // access whole but orders nothing between different variables.
  switch (width) {
    case 1: return __atomic_load_n(p, __ATOMIC_RELAXED);
    case 2: return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_RELAXED);
    case 4: return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
    default: return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_RELAXED);
  }
}
// Only the low bytes of bits are stored: 0x1234 with width 1 writes 0x34.
void storeBits(unsigned char* p, int width, uint64_t bits) {
  switch (width) {
    case 1: __atomic_store_n(p, static_cast<uint8_t>(bits), __ATOMIC_RELAXED); break;
    case 2: __atomic_store_n(reinterpret_cast<uint16_t*>(p), static_cast<uint16_t>(bits), __ATOMIC_RELAXED); break;
    case 4: __atomic_store_n(reinterpret_cast<uint32_t*>(p), static_cast<uint32_t>(bits), __ATOMIC_RELAXED); break;
    default: __atomic_store_n(reinterpret_cast<uint64_t*>(p), bits, __ATOMIC_RELAXED); break;
  }
}

uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint64_t doubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// C++ leaves a floating value outside the target's range undefined; a robot
// program storing 1e10 into a 16-bit variable gets the nearest limit instead.
template <typename I>
I saturatingTruncate(double v) {
  // NaN must be caught first: it fails both comparisons below and would reach the undefined cast.
  if (std::isnan(v)) return 0;
  // Truncating before the range test keeps values that only a fraction puts outside: 255.7 becomes
  // 255 and -0.9 becomes 0 for an 8-bit target.
  const double t = std::trunc(v);
  // Limits as doubles: max()+1 is exact for every integer width here.
  const double upper = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  const double lower = static_cast<double>(std::numeric_limits<I>::min());
  // The test is >= because upper is already one past the maximum: 32768 for int16_t, so 1e10 gives
  // 32767. For int64_t it is exactly 2^63.
  if (t >= upper) return std::numeric_limits<I>::max();
  if (t < lower) return std::numeric_limits<I>::min();
  return static_cast<I>(t);
}

float toFloat(double v) {
  // Only finite values are caught here, 1e39 giving infinity and -1e39 negative infinity;
  // infinities and NaN pass through the plain cast.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(v > 0 ? 1 : -1));
  return static_cast<float>(v);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass below uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // vsnprintf's length leaves out the terminator; the extra byte holds it and the returned string
  // drops it.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, again);
  va_end(again);
  return std::string(buf.data(), static_cast<size_t>(n));
}
}  // namespace

// ---- DirectVariable ---------------------------------------------------------------

DirectVariable DirectVariable::fromByte(uint8_t v) { return {v, DV_TYPE_BYTE}; }
// Going through uint16_t keeps the upper bits zero: -1 is held as 0xFFFF, not as 64 one bits.
// fromInt does the same with 32 bits.
DirectVariable DirectVariable::fromWord(int16_t v) { return {static_cast<uint16_t>(v), DV_TYPE_WORD}; }
DirectVariable DirectVariable::fromInt(int32_t v) { return {static_cast<uint32_t>(v), DV_TYPE_INT}; }
DirectVariable DirectVariable::fromLong(int64_t v) { return {static_cast<uint64_t>(v), DV_TYPE_LONG}; }
DirectVariable DirectVariable::fromFloat(float v) { return {floatBits(v), DV_TYPE_FLOAT}; }
DirectVariable DirectVariable::fromDouble(double v) { return {doubleBits(v), DV_TYPE_DOUBLE}; }
float DirectVariable::asFloat() const {
  const uint32_t b = static_cast<uint32_t>(value);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
double DirectVariable::asDouble() const {
  double d;
  std::memcpy(&d, &value, 8);
  return d;
}

// ---- DirectVariableManager --------------------------------------------------------

DirectVariableManager::DirectVariableManager(TOLMFramework::ShmemManager& shmem) : _shmem(shmem) {
  for (int t = 0; t < 6; ++t) {
    // Offsets and end positions both rise from area to area, so once one does not fit no later one
    // can. Areas not reached stay null, which _slot reports.
    if (!_shmem.fits(kAreaOffset[t], uint64_t(kWidth[t]) * kVariablesPerArea)) break;
    _areas[t] = _shmem.data + kAreaOffset[t];
  }
}

int DirectVariableManager::checkStrAddrValid(const std::string& address) {
  if (address.size() != 4) return -1;
  const char* letter = std::strchr(kLetters, address[0]);
  // strchr also finds the terminating zero, so a zero character would otherwise pass as a seventh
  // type.
  if (address[0] == '\0' || !letter) return -1;
  for (int i = 1; i < 4; ++i)
    if (address[i] < '0' || address[i] > '9') return -1;
  return static_cast<int>(letter - kLetters);
}

unsigned char* DirectVariableManager::_slot(int type, int index) {
  // Tested before the index, so an unbound area is reported as such even when the index is bad
  // too.
  if (!_areas[type]) notBound();
  // The unsigned cast turns negative indices into huge ones, so one comparison covers both ends.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kVariablesPerArea)) invalidAddress();
  return _areas[type] + static_cast<size_t>(index) * kWidth[type];
}

DirectVariableManager::Location DirectVariableManager::_locate(const std::string& address) {
  const int type = checkStrAddrValid(address);
  if (type < 0) invalidAddress();
  // Example: "I042" gives type 2 and index 42, hence offset 0x781000 + 42 * 4 = 0x7810A8.
  const int index = (address[1] - '0') * 100 + (address[2] - '0') * 10 + (address[3] - '0');
  return {type, _slot(type, index)};
}

// These accessors return references into the block, so the caller reads and writes directly,
// without loadBits and storeBits.
uint8_t& DirectVariableManager::byteVar(int index) { return *_slot(DV_TYPE_BYTE, index); }
int16_t& DirectVariableManager::wordVar(int index) { return *reinterpret_cast<int16_t*>(_slot(DV_TYPE_WORD, index)); }
int32_t& DirectVariableManager::dwordVar(int index) { return intVar(index); }
int32_t& DirectVariableManager::intVar(int index) { return *reinterpret_cast<int32_t*>(_slot(DV_TYPE_INT, index)); }
int64_t& DirectVariableManager::lwordVar(int index) { return longVar(index); }
int64_t& DirectVariableManager::longVar(int index) { return *reinterpret_cast<int64_t*>(_slot(DV_TYPE_LONG, index)); }
float& DirectVariableManager::floatVar(int index) { return *reinterpret_cast<float*>(_slot(DV_TYPE_FLOAT, index)); }
double& DirectVariableManager::dfloatVar(int index) { return doubleVar(index); }
double& DirectVariableManager::doubleVar(int index) { return *reinterpret_cast<double*>(_slot(DV_TYPE_DOUBLE, index)); }

void* DirectVariableManager::varPtr(const std::string& address) {
  // Null is for malformed text only; a well-formed address in an unbound area still throws from
  // _locate.
  if (checkStrAddrValid(address) < 0) return nullptr;
  return _locate(address).ptr;
}

DirectVariable DirectVariableManager::getVar(const std::string& address) {
  const Location at = _locate(address);
  return {loadBits(at.ptr, kWidth[at.type]), at.type};
}

// %f prints six decimals, so 0.1234567 stored in a D variable reads back as "0.123457".
std::string DirectVariableManager::getVarAsStringValue(const std::string& address) {
  const DirectVariable v = getVar(address);
  switch (v.type) {
    case DV_TYPE_BYTE: return format("%u", static_cast<unsigned>(v.asByte()));
    case DV_TYPE_WORD: return format("%d", static_cast<int>(v.asWord()));
    case DV_TYPE_INT: return format("%d", v.asInt());
    case DV_TYPE_LONG: return format("%lld", static_cast<long long>(v.asLong()));
    case DV_TYPE_FLOAT: return format("%f", static_cast<double>(v.asFloat()));
    default: return format("%f", v.asDouble());
  }
}

void DirectVariableManager::_storeInteger(const Location& at, int64_t value) {
  switch (at.type) {
    case DV_TYPE_FLOAT: storeBits(at.ptr, 4, floatBits(static_cast<float>(value))); break;
    case DV_TYPE_DOUBLE: storeBits(at.ptr, 8, doubleBits(static_cast<double>(value))); break;
    // Integer areas keep the low bits and wrap: 300 stored into B becomes 44, and 40000 into W
    // reads back as -25536.
    default: storeBits(at.ptr, kWidth[at.type], static_cast<uint64_t>(value)); break;
  }
}

// Unlike integers, floating values saturate: 300.0 stored into B becomes 255, not 44.
void DirectVariableManager::_storeFloating(const Location& at, double value) {
  switch (at.type) {
    case DV_TYPE_BYTE: storeBits(at.ptr, 1, saturatingTruncate<uint8_t>(value)); break;
    case DV_TYPE_WORD: storeBits(at.ptr, 2, static_cast<uint16_t>(saturatingTruncate<int16_t>(value))); break;
    case DV_TYPE_INT: storeBits(at.ptr, 4, static_cast<uint32_t>(saturatingTruncate<int32_t>(value))); break;
    case DV_TYPE_LONG: storeBits(at.ptr, 8, static_cast<uint64_t>(saturatingTruncate<int64_t>(value))); break;
    case DV_TYPE_FLOAT: storeBits(at.ptr, 4, floatBits(toFloat(value))); break;
    default: storeBits(at.ptr, 8, doubleBits(value)); break;
  }
}

void DirectVariableManager::setVar(const std::string& address, uint8_t value) {
  _storeInteger(_locate(address), value);
}
void DirectVariableManager::setVar(const std::string& address, short value) { _storeInteger(_locate(address), value); }
void DirectVariableManager::setVar(const std::string& address, int value) { _storeInteger(_locate(address), value); }
void DirectVariableManager::setVar(const std::string& address, long long value) {
  _storeInteger(_locate(address), value);
}
void DirectVariableManager::setVar(const std::string& address, float value) { _storeFloating(_locate(address), value); }
void DirectVariableManager::setVar(const std::string& address, double value) {
  _storeFloating(_locate(address), value);
}

void DirectVariableManager::setVar(const std::string& address, const std::string& text) {
  const Location at = _locate(address);
  switch (at.type) {
    case DV_TYPE_BYTE:
    case DV_TYPE_WORD:
    case DV_TYPE_INT: {
      // As on the 32-bit control box, where strtol saturates at 32 bits.
      long v = std::strtol(text.c_str(), nullptr, 10);
      // Where long has 64 bits, strtol can return more than 32 bits. "3000000000" is clamped to
      // 2147483647 here, and then B and W keep its low bits, giving 255 and -1.
      if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
      if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
      _storeInteger(at, v);
      break;
    }
    case DV_TYPE_LONG: _storeInteger(at, std::strtoll(text.c_str(), nullptr, 10)); break;
    default: _storeFloating(at, std::strtod(text.c_str(), nullptr)); break;
  }
}

void DirectVariableManager::setVarByPtr(const std::string& address, const void* source) {
  const Location at = _locate(address);
  // The address is resolved first, so a bad one throws even with a null source; a null source
  // otherwise leaves the variable as it is.
  if (!source) return;
  uint64_t bits = 0;
  // source must provide the full width of the variable's type but needs no alignment. The bytes
  // land in the low end of bits on a little-endian machine, where storeBits takes them from.
  std::memcpy(&bits, source, kWidth[at.type]);
  storeBits(at.ptr, kWidth[at.type], bits);
}

void DirectVariableManager::setVar(const DirectVariable& variable, int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kVariablesPerArea)) invalidAddress();
  // Must come before _slot, which uses the type as an array index. A default-constructed variable
  // has type -1 and is rejected here.
  if (variable.type < 0 || variable.type > 5) throw std::runtime_error("Invalid Address Type");
  unsigned char* p = _slot(variable.type, index);
  storeBits(p, kWidth[variable.type], variable.value);
}

}  // namespace SharedData
}  // namespace TOLMZorv
