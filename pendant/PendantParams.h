#pragma once
// Reading the pendant's numeric parameters. A procedure that needs a fixed
// number of numbers ("pos", "rot", "com", "qHome", "points", "thresholds")
// checks the whole value before it changes anything, and answers
// "Invalid parameter: <key>" when the value does not hold them.
#include <json/json.h>

#include <cstdint>
#include <string>

namespace TOLMZorv {
namespace HRI {
namespace PendantParams {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr const char* kSuccess = "Success";
constexpr const char* kOutOfBounds = "Array Out of Bounds";

/// A JSON number (integer or real; not a boolean, text or null).
inline bool isNumber(const Json::Value& v) {
  return v.isInt() || v.isUInt() || v.isInt64() || v.isUInt64() || v.isDouble();
}

/// `v` is an array of exactly n numbers: out[i] = v[i] * scale.
inline bool readNumbers(const Json::Value& v, int n, double* out, double scale = 1.0) {
  if (!v.isArray() || v.size() != static_cast<Json::ArrayIndex>(n)) return false;
  for (int i = 0; i < n; ++i)
    if (!isNumber(v[i])) return false;
  for (int i = 0; i < n; ++i) out[i] = v[i].asDouble() * scale;
  return true;
}

/// `v` is an array of exactly `rows` arrays of exactly `cols` numbers.
inline bool readTable(const Json::Value& v, int rows, int cols, double* out) {
  if (!v.isArray() || v.size() != static_cast<Json::ArrayIndex>(rows)) return false;
  for (int r = 0; r < rows; ++r)
    if (!readNumbers(v[r], cols, out + r * cols)) return false;
  return true;
}

/// An integral JSON number that fits 64 bits.
inline bool readInteger(const Json::Value& v, int64_t& out) {
  if (!v.isIntegral() || !(v.isInt64() || v.isUInt64())) return false;
  out = v.isInt64() ? v.asInt64() : static_cast<int64_t>(v.asUInt64());
  return true;
}

/// An integral index (as a signed number); values beyond 32 bits are kept so
/// that a range test refuses them.
inline int64_t indexOf(const Json::Value& v) {
  int64_t i = 0;
  return readInteger(v, i) ? i : -1;
}

/// An integral number as int, saturated at the int range; 0 for anything else
/// (the declared parameters are integral already).
inline int clampedInt(const Json::Value& v) {
  int64_t i = 0;
  if (!readInteger(v, i)) return v.isUInt64() ? INT32_MAX : 0;
  return i > INT32_MAX ? INT32_MAX : (i < INT32_MIN ? INT32_MIN : static_cast<int>(i));
}

inline bool inRange(int64_t i, int64_t count) { return i >= 0 && i < count; }

inline Json::Value array(const double* v, int n, double scale = 1.0) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < n; ++i) a.append(v[i] * scale);
  return a;
}

/// {"pos": x, y, z, "rot": three angles in degrees} of a pose in m and rad.
inline Json::Value poseObject(const double* pose) {
  Json::Value o(Json::objectValue);
  o["pos"] = array(pose, 3);
  o["rot"] = array(pose + 3, 3, kRadToDeg);
  return o;
}

inline void invalid(Json::Value& result, const char* key) {
  result["message"] = std::string("Invalid parameter: ") + key;
}

}  // namespace PendantParams
}  // namespace HRI
}  // namespace TOLMZorv
