/*
 * Plans path length over time for a blended path and reads the path back at a given length.
 * planThroughCorners fills the profile's chain with via points, matches the speeds of neighbouring
 * segments and then sets up the whole chain. segmentAt serves the sampling side, and timeToReach
 * searches the chain for the moment a length is passed.
 */
#include "foundation/paths/PathTiming.h"

#include <cmath>
#include <limits>

namespace TOLMFoundation {
namespace internal {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

double profileEnd(const PathProfile& profile) { return profile.segments[0].t0 + profile.totalTime; }

template <int N>
bool planThroughCorners(PathProfile& profile, const KunzPath<N>& path, const double* waypointPathLengths,
                        const double* velocityScale, int n, double vmax, double amax, double t0) {
  if (n < 2 || path.segments.empty()) return false;
  // From here on a refusal leaves the profile already restarted at t0, whereas the check above
  // leaves it as it was.
  profile.begin(waypointPathLengths[0], 0.0, 0.0, t0);
  // Limits that are not positive and finite cannot be planned.
  if (!(vmax > 0.0 && amax > 0.0 && std::isfinite(vmax) && std::isfinite(amax))) return false;
  for (int k = 0; k + 1 < n; ++k)
    if (!(velocityScale[k] > 0.0 && std::isfinite(velocityScale[k]))) return false;
  double e = kInf;
  int leg = 0;
  const int kappas = static_cast<int>(path.cornerKappas.size());
  for (int k = 1; k < n; ++k) {
    e = std::min(e, velocityScale[k - 1]);
    if (k - 1 >= kappas) continue;
    const double kappa = path.cornerKappas[k - 1];
    if (kappa >= 0.0 && kappa <= 1.0) continue;  // passed without a via point
    // A negative kappa forces a stop. Above 1, the root holds v * v * kappa to vmax * e and the
    // second term respects the next leg: vmax 0.5, e 1, kappa 2 and next scale 0.8 give min(0.5,
    // 0.4) = 0.4.
    const double v = kappa < 0.0 ? 0.0 : std::min(std::sqrt(vmax * e / kappa), vmax * velocityScale[k]);
    profile.setTargetTraj(waypointPathLengths[k], v, 0.0);
    // Limits are set only once segCount shows a segment for this leg; otherwise e is kept and
    // carries over to the next via point.
    if (leg < profile.segCount) {
      profile.segments[leg].setBoundaryCond(vmax * e, -vmax * e, amax * e, -amax * e, 0.0, 0.0);
      ++leg;
      e = kInf;
    }
  }
  const int count = profile.segCount;
  if (count > 0) {
    // Where a leg is too short for its velocity change, lower the via speeds:
    // forward over the target speeds, then backward over the start speeds.
    bool lowered = false;
    for (int i = 0; i < count; ++i) {
      TOLMMotion::TrajSegment& s = profile.segments[i];
      lowered |= s.avoidUnderCritical(0) != 0;
      // Both sides of a via point must carry the same speed, so a lowered target becomes the next
      // segment's start before that one is checked.
      if (i + 1 < count) {
        TOLMMotion::TrajSegment& next = profile.segments[i + 1];
        next.setInitialTraj(next.phasePos[0], s.target.vel, next.phaseAcc[0]);
      }
    }
    if (lowered)
      for (int i = count - 1; i >= 1; --i) {
        // Segment 0 is left out, as it has no predecessor to take over a changed start speed.
        TOLMMotion::TrajSegment& s = profile.segments[i];
        s.avoidUnderCritical(1);
        TOLMMotion::TrajSegment& prev = profile.segments[i - 1];
        prev.setTargetTraj(prev.phasePos[7], s.start.vel, prev.target.acc);
      }
    for (int i = 0; i < count; ++i)
      if (profile.segments[i].failed) profile.failed = true;
  }
  profile.setupTraj(7);
  return count > 0 && !profile.failed;
}

template <int N>
void fillWaypointPathLengths(const KunzPath<N>& path, int n, double* out) {
  out[0] = 0.0;
  const int known = static_cast<int>(path.waypointPositions.size());
  for (int i = 1; i < n; ++i) out[i] = i - 1 < known ? path.waypointPositions[i - 1] : 0.0;
}

template <int N>
KunzPathSegment<N>* segmentAt(KunzPath<N>& path, double s, double& local) {
  KunzPathSegment<N>* seg = path.segments[path.findSegment(s)].segment;
  local = s - seg->position;
  seg->updateParameter(local);
  return seg;
}

// The template bodies live in this source file, so a further dimension needs its own line here to
// link.
template bool planThroughCorners<6>(PathProfile&, const KunzPath<6>&, const double*, const double*, int, double, double,
                                    double);
template void fillWaypointPathLengths<3>(const KunzPath<3>&, int, double*);
template void fillWaypointPathLengths<6>(const KunzPath<6>&, int, double*);
template KunzPathSegment<3>* segmentAt<3>(KunzPath<3>&, double, double&);
template KunzPathSegment<6>* segmentAt<6>(KunzPath<6>&, double, double&);

void setProfileLimits(PathProfile& profile, double vmax, double amax) {
  for (auto& s : profile.segments) s.setBoundaryCond(vmax, -vmax, amax, -amax, 0.0, 0.0);
}

void holdTaskPose(const Eigen::Matrix3d& R, const Eigen::Vector3d& p, CompositeHTransformTaskPosition& pose,
                  CompositeHTransformTaskVelocity& vel, CompositeHTransformTaskVelocity& acc) {
  pose.R = R;
  pose.p = p;
  vel = CompositeHTransformTaskVelocity();
  acc = CompositeHTransformTaskVelocity();
}

void timeToReach(PathProfile& profile, double x, double& duration) {
  double before = 0.0;
  for (int i = 0; i < profile.segCount; ++i) {
    TOLMMotion::TrajSegment& s = profile.segments[i];
    // The incoming duration is used too: the search gets it reduced by the time of the segments
    // already passed. If the first lasts 2 s and the second answers 0.5, the result is 2.5.
    double d = duration - before;
    const int status = s.durationBeforeSetup(x, d);
    if (status == 0) {
      duration = before + d;
      return;
    }
    if (status == 1 || status == 4) return;  // beyond every phase, or no root: keep the value
    before += s.times.sum();
  }
}

}  // namespace internal
}  // namespace TOLMFoundation
