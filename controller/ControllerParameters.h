#pragma once
// The controller's tuning as plain records: gains, collision thresholds and
// level; the home position, tool properties and mount angles are the records
// of the robot-spec files (foundation/model/RobotSpecFiles.h). The records are what
// ControllerParameterFiles reads and writes; the controller keeps its working
// copies in them. Every table has six entries (joints 0 to 5, or task-law axes
// u, v, w, x, y, z); the setters refuse an index outside the table and a value
// that is not a finite number, so a bad request from a client never reaches an
// array bound or a control law.
#include <array>
#include <cmath>

#include "foundation/model/RobotSpecFiles.h"

namespace TOLMZorv {

/// Entries of every parameter table (joints, or task-law axes).
constexpr int kParameterRows = 6;

/// True when every value of the tables is a finite number.
template <class... Tables>
bool allFinite(const Tables&... tables) {
  bool finite = true;
  auto check = [&finite](const auto& table) {
    for (double v : table) finite = finite && std::isfinite(v);
  };
  (check(tables), ...);
  return finite;
}

/// True for an index the parameter tables hold (0 to 5).
constexpr bool isParameterIndex(long i) { return i >= 0 && i < kParameterRows; }

/// Task-law axis (u, v, w, x, y, z = 0..5) of a row of the task gain file or of
/// an impedance index, both counted x, y, z, u, v, w: linear rows come first in
/// the files, angular axes come first in the task law.
constexpr int taskLawAxis(int xyzuvwIndex) { return (xyzuvwIndex + 3) % kParameterRows; }

/// The joint gain set the controller ships with (and starts with until a gain
/// file is loaded): kp 1/s², kv 1/s, invL2sqr N·m·s/rad, every joint.
constexpr double kShippedJointKp = 100.0;
constexpr double kShippedJointKv = 20.0;
constexpr double kShippedJointInvL2sqr = 1.0;

/// One set of control gains: stiffness kp, damping kv and the inverse-L2
/// weighting, per joint (joint order) or per task-law axis (u, v, w, x, y, z).
struct GainSet {
  std::array<double, kParameterRows> kp{};
  std::array<double, kParameterRows> kv{};
  std::array<double, kParameterRows> invL2sqr{};

  /// Entry i = the three values; false, changing nothing, for an index outside
  /// 0 to 5 or a value that is not finite.
  bool set(int i, double kpValue, double kvValue, double invL2sqrValue) {
    if (!isParameterIndex(i) || !std::isfinite(kpValue) || !std::isfinite(kvValue) || !std::isfinite(invL2sqrValue))
      return false;
    kp[i] = kpValue;
    kv[i] = kvValue;
    invL2sqr[i] = invL2sqrValue;
    return true;
  }
  /// Entry i; false, writing nothing, for an index outside 0 to 5.
  bool get(int i, double& kpValue, double& kvValue, double& invL2sqrValue) const {
    if (!isParameterIndex(i)) return false;
    kpValue = kp[i];
    kvValue = kv[i];
    invL2sqrValue = invL2sqr[i];
    return true;
  }
  bool isFinite() const { return allFinite(kp, kv, invL2sqr); }
};

/// Task impedance gains, stored in task-law axis order (u, v, w, x, y, z); the
/// accessors count the axes x, y, z, u, v, w as the clients and the file do.
struct ImpedanceGains {
  std::array<double, kParameterRows> mass{};  // kg (linear) / kg·m² (angular)
  std::array<double, kParameterRows> damping{};
  std::array<double, kParameterRows> stiffness{};
  std::array<double, kParameterRows> invL2sqr{};

  /// Axis `xyzuvw` (0 = x ... 5 = w) = the four values; false, changing
  /// nothing, for an index outside 0 to 5 or a value that is not finite.
  bool set(int xyzuvw, double massValue, double dampingValue, double stiffnessValue, double invL2sqrValue) {
    if (!isParameterIndex(xyzuvw) || !std::isfinite(massValue) || !std::isfinite(dampingValue) ||
        !std::isfinite(stiffnessValue) || !std::isfinite(invL2sqrValue))
      return false;
    const int a = taskLawAxis(xyzuvw);
    mass[a] = massValue;
    damping[a] = dampingValue;
    stiffness[a] = stiffnessValue;
    invL2sqr[a] = invL2sqrValue;
    return true;
  }
  bool get(int xyzuvw, double& massValue, double& dampingValue, double& stiffnessValue, double& invL2sqrValue) const {
    if (!isParameterIndex(xyzuvw)) return false;
    const int a = taskLawAxis(xyzuvw);
    massValue = mass[a];
    dampingValue = damping[a];
    stiffnessValue = stiffness[a];
    invL2sqrValue = invL2sqr[a];
    return true;
  }
  bool isFinite() const { return allFinite(mass, damping, stiffness, invL2sqr); }
};

/// Columns of a collision-threshold row, in the order of the file's
/// attributes and of the update arguments. Each pair gives the threshold
/// base + level · tangent.
enum CollisionThresholdColumn : int {
  kJointTorqueBase = 0,        // N·m
  kJointTorqueTangent,         // N·m
  kTaskTorqueBase,             // N·m
  kTaskTorqueTangent,          // N·m
  kTaskConstVelTorqueBase,     // N·m
  kTaskConstVelTorqueTangent,  // N·m
  kErrorBase,                  // rad
  kErrorTangent,               // rad
  kCollisionThresholdColumns
};

/// Collision thresholds, one row per joint, columns as CollisionThresholdColumn.
struct CollisionThresholds {
  using Row = std::array<double, kCollisionThresholdColumns>;
  std::array<Row, kParameterRows> rows{};

  /// Row `joint` = the eight values; false, changing nothing, for an index
  /// outside 0 to 5 or a value that is not finite.
  bool setRow(int joint, const double values[kCollisionThresholdColumns]) {
    if (!isParameterIndex(joint) || !finiteRow(values)) return false;
    for (int c = 0; c < kCollisionThresholdColumns; ++c) rows[joint][c] = values[c];
    return true;
  }
  bool getRow(int joint, double values[kCollisionThresholdColumns]) const {
    if (!isParameterIndex(joint)) return false;
    for (int c = 0; c < kCollisionThresholdColumns; ++c) values[c] = rows[joint][c];
    return true;
  }
  /// All 48 values (row = joint); false, changing nothing, when any is not finite.
  bool setAll(const double table[kParameterRows][kCollisionThresholdColumns]) {
    for (int j = 0; j < kParameterRows; ++j)
      if (!finiteRow(table[j])) return false;
    for (int j = 0; j < kParameterRows; ++j) setRow(j, table[j]);
    return true;
  }
  bool isFinite() const {
    for (const Row& r : rows)
      if (!allFinite(r)) return false;
    return true;
  }

 private:
  static bool finiteRow(const double values[kCollisionThresholdColumns]) {
    for (int c = 0; c < kCollisionThresholdColumns; ++c)
      if (!std::isfinite(values[c])) return false;
    return true;
  }
};

/// Collision sensitivity levels: 1 (most sensitive) to 6 (detection off).
constexpr int kCollisionLevelMin = 1;
constexpr int kCollisionLevelOff = 6;

/// A requested or stored level brought into 1 to 6 (0 or below gives 1).
constexpr int clampCollisionLevel(long level) {
  return level < kCollisionLevelMin ? kCollisionLevelMin
                                    : (level > kCollisionLevelOff ? kCollisionLevelOff : static_cast<int>(level));
}

}  // namespace TOLMZorv
