#pragma once
// Blended path: straight legs between waypoints with each interior corner
// replaced by a blend (circular arc or quintic Bezier), parameterised by path
// length. Built once per move in the commanding thread, then sampled in the
// real-time cycle. Segments live by value in fixed arrays inside the path, so
// a path is large (hundreds of kilobytes): keep it on the heap, inside its
// owner, and never copy it.
#include <Eigen/Core>
#include <utility>
#include <vector>

#include "foundation/paths/KunzPathSegment.h"

namespace TOLMFoundation {

/// One entry of a path's chain.
template <int N>
struct RefKunzPathSegment {
  enum Kind { LINEAR = 1, CIRCULAR = 2, BEZIER = 3 };
  KunzPathSegment<N>* segment = nullptr;
  int kind = 0;   // 1 straight, 2 circular arc, 3 Bezier blend
  int index = 0;  // slot in that kind's array
};

/// Limits shared by the paths and their interpolators.
struct PathLimits {
  static constexpr int MAX_WAYPOINTS = 500;
  static constexpr int SEGMENT_SLOTS = 501;  // per segment kind
};

template <int N>
class KunzPath {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = Eigen::Matrix<double, N, 1>;
  using Ref = RefKunzPathSegment<N>;
  static constexpr int BLEND_CIRCULAR = 2;  // any other blend type builds Bezier blends

  double length = 0.0;
  /// Per waypoint after the first: path length at which it is passed (middle
  /// of its blend, or the corner itself; the total length for the last one).
  std::vector<double> waypointPositions;
  /// Per waypoint after the first: the blend's kappa, or -1 where the path does
  /// not blend (the motion must stop there); then one more -1.
  std::vector<double> cornerKappas;
  /// Per waypoint after the first: (blend start + 1e-6, blend end - 1e-6), or
  /// (s, s) at an unblended waypoint.
  std::vector<std::pair<double, double>> blendRanges;
  /// (path length, segment end), filled only when requested by setPath.
  std::vector<std::pair<double, bool>> switchingPoints;
  std::vector<Ref> segments;

  LinearPathSegment<N> linearSegments[PathLimits::SEGMENT_SLOTS];
  CircularPathSegment<N> circularSegments[PathLimits::SEGMENT_SLOTS];
  BezierCircularPathSegment<N> bezierSegments[PathLimits::SEGMENT_SLOTS];
  int linearCount = 0;
  int circularCount = 0;
  int bezierCount = 0;

  KunzPath();
  ~KunzPath();
  KunzPath(const KunzPath&) = delete;
  KunzPath& operator=(const KunzPath&) = delete;

  /// Empties the path (vectors cleared, counts and length 0).
  void reset();

  /// Copy a segment into the next free slot of its kind and chain it; false
  /// (nothing changed) when that kind's slots are all in use.
  bool pushSegment(const LinearPathSegment<N>& s);
  bool pushSegment(const CircularPathSegment<N>& s);
  bool pushSegment(const BezierCircularPathSegment<N>& s);

  /// Builds the path through n points (the path is reset first). radii[i] is
  /// the blend size at waypoint i (only interior ones are read); blendType 2
  /// builds arcs, any other Bezier blends with the given sampling period.
  /// Returns false, leaving the path empty, for more than 500 points; fewer
  /// than 2 points give an empty path.
  bool setPath(const Vector* points, int n, int blendType, double period, const double* radii,
               bool withSwitchingPoints);

  /// Index of the chain entry that covers path length s: the last entry whose
  /// position is <= s (the first when s is below all, the last beyond the
  /// end); a zero-length entry is passed over when the next one starts at the
  /// same position. The chain must not be empty.
  int findSegment(double s) const;
};

/// Chain of straight segments from the zero vector to each rotation step's
/// rotation vector, addressed by step index.
template <int N>
class RotationPath {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = Eigen::Matrix<double, N, 1>;

  double length = 0.0;
  std::vector<double> waypointPositions;  // length of each step (rad), not a running sum
  std::vector<RefKunzPathSegment<N>> segments;
  LinearPathSegment<N> linearSegments[PathLimits::SEGMENT_SLOTS];
  int linearCount = 0;

  RotationPath();
  ~RotationPath();
  RotationPath(const RotationPath&) = delete;
  RotationPath& operator=(const RotationPath&) = delete;

  void reset();
  bool pushSegment(const LinearPathSegment<N>& s);
  /// One segment per rotation vector (reset first); false, leaving the path
  /// empty, for more than 500 steps.
  bool setPath(const Vector* rotationVectors, int n);
};

extern template class KunzPath<3>;
extern template class KunzPath<6>;
extern template class RotationPath<3>;

}  // namespace TOLMFoundation
