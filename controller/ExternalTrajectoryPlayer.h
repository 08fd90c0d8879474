#pragma once
// Players of the sampled trajectories that an outside client hands to the
// controller. The sample buffers are fixed members so that a load never
// allocates and the real-time cycle reads them in place; one player is tens of
// megabytes, so it only ever lives inside the (heap-allocated) controller.
#include <cstdint>

#include "foundation/model/LieGroup.h"

namespace TOLMZorv {

/// Capacity of a player, in samples.
constexpr int EXTERNAL_TRAJECTORY_CAPACITY = 480000;

/// One fixed-rate table of N axes: positions, their rates and second rates.
template <int N>
struct ExternalTrajectoryPlayer {
  int32_t sampleSetSize = N;
  double samplePeriod = 0.0;  ///< s, the control period (set by setPeriod)
  int32_t count = 0;          ///< valid samples
  double startTime = 0.0;     ///< controller time of sample 0, s
  int32_t index = 0;          ///< sample of the last evaluation
  // Left uninitialised on purpose: the buffers are only read below `count`,
  // and not touching them keeps the controller's construction cheap.
  double positions[EXTERNAL_TRAJECTORY_CAPACITY][N];
  double velocities[EXTERNAL_TRAJECTORY_CAPACITY][N];
  double accelerations[EXTERNAL_TRAJECTORY_CAPACITY][N];
  bool endReached = true;
  bool playing = false;
  bool invalid = true;

  /// Marks the player empty and unusable.
  void invalidate() {
    index = 0;
    count = 0;
    startTime = 0.0;
    endReached = true;
    invalid = true;
    playing = false;
  }

  /// Sample index at time t, truncated toward zero (may be negative or beyond
  /// the end: the callers decide what that means).
  long sampleAt(double t) const { return static_cast<long>((t - startTime) / samplePeriod); }
};

/// The orientation player of an external task trajectory: angles (w, v, u)
/// per sample, and the rotation of the first sample.
struct ExternalRotationPlayer : ExternalTrajectoryPlayer<3> {
  LieGroup::Rotation firstRotation = LieGroup::Rotation(Eigen::Matrix3d::Identity());
};

}  // namespace TOLMZorv
