#pragma once
// Sampled trajectories that outside clients compute and the controller plays
// back: fixed-rate tables of positions, velocities and accelerations of the
// joints (rad, rad/s, rad/s^2) or of the six task axes.
//
// The tables are fixed-size members so that the controller copies a whole
// trajectory into its own buffers without allocating in the real-time cycle.
// A container is therefore tens of megabytes: always create it on the heap.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace TOLMMotion {

class AbstractInterpolationData {
 public:
  /// Capacity of every container, in samples.
  static constexpr int MAX_SAMPLES = 480000;
  /// Values of `type`.
  enum DataType : int32_t { JOINT_DATA = 1, TASK_DATA = 2 };

  int32_t type;     // 1 joint data, 2 task data
  double period;    // sample period, s (= 1 / freq)
  int32_t freq;     // sample rate, Hz
  int32_t trajLen;  // number of valid samples

  virtual ~AbstractInterpolationData() = default;
  /// Number of data sets per sample: position, velocity, acceleration.
  virtual int getTrajDataSetNum() const = 0;
  /// Values per data set (axes).
  virtual int getTrajDataSetSize() const = 0;
  /// One value: set 0 position, 1 velocity, 2 acceleration; 0.0 for a set or
  /// axis out of range. The index is not range-checked: keep it below trajLen.
  virtual double getTrajData(int set, int index, int axis) const = 0;

  AbstractInterpolationData(const AbstractInterpolationData&) = delete;
  AbstractInterpolationData& operator=(const AbstractInterpolationData&) = delete;

 protected:
  explicit AbstractInterpolationData(int32_t dataType) : type(dataType), period(0.0), freq(0), trajLen(0) {}

  // Shared by the containers: sets the sampling once the rows are in place.
  bool acceptLength(int rate, int len) {
    if (len < 0 || len > MAX_SAMPLES) return false;
    trajLen = len;
    freq = rate;
    period = 1.0 / rate;
    return true;
  }
};

/// The three sample arrays (position, velocity, acceleration), one row of
/// `Axes` doubles per sample; left uninitialised on construction, only the
/// first trajLen rows are valid.
template <int Axes>
struct SampleTable {
  using Row = double[Axes];
  Row sets[3][AbstractInterpolationData::MAX_SAMPLES];

  double* set(int s) { return s >= 0 && s < 3 ? sets[s][0] : nullptr; }
  const double* set(int s) const { return s >= 0 && s < 3 ? sets[s][0] : nullptr; }
  double value(int s, int index, int axis) const {
    if (s < 0 || s > 2 || axis < 0 || axis >= Axes) return 0.0;
    return sets[s][index][axis];
  }
  void copyRows(const double* q, const double* qdot, const double* qddot, int len) {
    const double* src[3] = {q, qdot, qddot};
    for (int s = 0; s < 3; ++s)
      if (len > 0) std::memcpy(sets[s][0], src[s], sizeof(double) * Axes * static_cast<size_t>(len));
  }
};

/// Joint trajectory of N joints (N = 3, 6 or 7).
template <int N>
class JointInterpolationData : public AbstractInterpolationData {
 public:
  int32_t dsSize;  // = N
  SampleTable<N> data;

  JointInterpolationData() : AbstractInterpolationData(JOINT_DATA), dsSize(N) {}

  int getTrajDataSetNum() const override { return 3; }
  int getTrajDataSetSize() const override { return dsSize; }
  int getDIM() const { return dsSize; }
  /// First row of set 0, 1 or 2; null for any other set.
  double* getTrajDataSet(int set) { return data.set(set); }
  const double* getTrajDataSet(int set) const { return data.set(set); }
  double getTrajData(int set, int index, int axis) const override { return data.value(set, index, axis); }

  /// First row of the position, velocity and acceleration arrays.
  double* qd() { return data.sets[0][0]; }
  double* qdotd() { return data.sets[1][0]; }
  double* qddotd() { return data.sets[2][0]; }
  const double* qd() const { return data.sets[0][0]; }
  const double* qdotd() const { return data.sets[1][0]; }
  const double* qddotd() const { return data.sets[2][0]; }
  /// Sample i, joint j; not range-checked.
  double qd(int i, int j) const { return data.sets[0][i][j]; }
  double qdotd(int i, int j) const { return data.sets[1][i][j]; }
  double qddotd(int i, int j) const { return data.sets[2][i][j]; }

  /// Copies `len` rows of N values from each array (row-major). Refused
  /// (false, nothing changed) when len is negative or above the capacity.
  bool setData(int rate, const double* q, const double* qdot, const double* qddot, int len) {
    if (len < 0 || len > MAX_SAMPLES) return false;
    data.copyRows(q, qdot, qddot, len);
    return acceptLength(rate, len);
  }
  /// Sets the sampling of rows already written in place through qd() etc.
  bool setLength(int rate, int len) { return acceptLength(rate, len); }
};

/// Task trajectory: six values per row, in the order the controller's
/// external task playback reads them.
class TaskInterpolationData : public AbstractInterpolationData {
 public:
  SampleTable<6> data;

  TaskInterpolationData() : AbstractInterpolationData(TASK_DATA) {}

  int getTrajDataSetNum() const override { return 3; }
  int getTrajDataSetSize() const override { return 6; }
  double* getTrajDataSet(int set) { return data.set(set); }
  const double* getTrajDataSet(int set) const { return data.set(set); }
  double getTrajData(int set, int index, int axis) const override { return data.value(set, index, axis); }

  bool setData(int rate, const double* x, const double* xdot, const double* xddot, int len) {
    if (len < 0 || len > MAX_SAMPLES) return false;
    data.copyRows(x, xdot, xddot, len);
    return acceptLength(rate, len);
  }
  bool setLength(int rate, int len) { return acceptLength(rate, len); }
};

}  // namespace TOLMMotion
