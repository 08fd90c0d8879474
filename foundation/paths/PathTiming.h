#pragma once
// Pieces shared by the path-length interpolators and the constant-velocity
// path check: starting a path-length profile, planning it through the corners
// of a blended path, finding when it passes a path length, and the
// exponential-coordinate orientation with its body rates.
#include <Eigen/Core>

#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/model/LieGroup.h"
#include "foundation/motion/MultiSegmentTraj.h"
#include "foundation/motion/QuinticPolynomialInterpolator.h"
#include "foundation/motion/RotationInterpolator.h"
#include "foundation/motion/SoftMotionTraj.h"
#include "foundation/paths/KunzPath.h"

namespace TOLMFoundation {

/// Path-length profile of every path-length interpolator.
using PathProfile = TOLMMotion::MultiSegmentTraj<500, TOLMMotion::TrajSegment>;
/// Rest-to-rest quintic timing of one rotation step.
using QuinticSegment = internal::_QuinticPolynomialInterpolator;

namespace internal {

/// Absolute end time of a planned chain.
double profileEnd(const PathProfile& profile);

/// Plans `profile` from time t0 through the corners of `path`: a via point at
/// every waypoint whose corner is sharp (stop) or tightly curved (limited
/// speed); each leg limited to vmax and amax times the smallest velocity scale
/// since the previous via point. Returns true when the plan succeeded; false
/// also for fewer than two waypoints or an empty path.
template <int N>
bool planThroughCorners(PathProfile& profile, const KunzPath<N>& path, const double* waypointPathLengths,
                        const double* velocityScale, int n, double vmax, double amax, double t0);

/// Path length of each waypoint: 0, then the path's waypoint positions.
template <int N>
void fillWaypointPathLengths(const KunzPath<N>& path, int n, double* out);

/// The chain entry covering path length s, with its parameter advanced to the
/// local length (returned in `local`), ready to be read.
template <int N>
KunzPathSegment<N>* segmentAt(KunzPath<N>& path, double s, double& local);

/// Velocity and acceleration limits of every segment of a chain (jerk follows).
void setProfileLimits(PathProfile& profile, double vmax, double amax);

/// Outputs of a task interpolator that is not planned: the hold pose at rest.
void holdTaskPose(const Eigen::Matrix3d& R, const Eigen::Vector3d& p, CompositeHTransformTaskPosition& pose,
                  CompositeHTransformTaskVelocity& vel, CompositeHTransformTaskVelocity& acc);

/// Time after the chain's start at which it passes path length x, searched
/// over the segments in order; `duration` keeps its value when no segment
/// answers.
void timeToReach(PathProfile& profile, double x, double& duration);

}  // namespace internal
}  // namespace TOLMFoundation
