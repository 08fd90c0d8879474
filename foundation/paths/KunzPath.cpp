/*
 * Builds a path as a chain of straight legs and corner blends, and finds the entry that covers a
 * given path length. Segments are copied into fixed slot arrays inside the path and the chain
 * points at those slots, so the path object must stay in place while its chain is used. setPath
 * walks the waypoints once, carrying the point where the next leg starts and the length so far.
 * RotationPath reuses the slots and chain for independent turns, addressed by index instead of
 * length.
 */
#include "foundation/paths/KunzPath.h"

#include <algorithm>
#include <cmath>

namespace TOLMFoundation {

namespace {

// The reference points at the stored copy, not at the caller's segment, which is often a local
// that dies after the build step.
template <class Seg, int N>
bool push(std::vector<RefKunzPathSegment<N>>& chain, Seg* slots, int& count, int kind, const Seg& s) {
  if (count >= PathLimits::SEGMENT_SLOTS) return false;
  slots[count] = s;
  RefKunzPathSegment<N> ref;
  ref.segment = &slots[count];
  ref.kind = kind;
  ref.index = count;
  chain.push_back(ref);
  ++count;
  return true;
}

// Gives every segment the path length at which it starts and returns the end of the chain: lengths
// 0.3, 0.2 and 0.5 from 0 give positions 0, 0.3 and 0.5, and 1.0 is returned.
template <class Chain>
double sumPositions(Chain& chain, double from) {
  double d = from;
  for (auto& ref : chain) {
    ref.segment->position = d;
    d += ref.segment->length;
  }
  return d;
}

}  // namespace

// ------------------------------------------------------------------ KunzPath

template <int N>
KunzPath<N>::KunzPath() {
  waypointPositions.reserve(PathLimits::SEGMENT_SLOTS);
  cornerKappas.reserve(PathLimits::SEGMENT_SLOTS);
  blendRanges.reserve(PathLimits::SEGMENT_SLOTS);
  switchingPoints.reserve(PathLimits::SEGMENT_SLOTS);
  // A chain of n waypoints has up to 2n - 3 entries: room for all of them, so
  // a rebuild never reallocates.
  segments.reserve(2 * PathLimits::SEGMENT_SLOTS);
}

template <int N>
KunzPath<N>::~KunzPath() {
  reset();
}

template <int N>
void KunzPath<N>::reset() {
  length = 0.0;
  waypointPositions.clear();
  cornerKappas.clear();
  blendRanges.clear();
  switchingPoints.clear();
  segments.clear();
  linearCount = circularCount = bezierCount = 0;
}

template <int N>
bool KunzPath<N>::pushSegment(const LinearPathSegment<N>& s) {
  return push(segments, linearSegments, linearCount, Ref::LINEAR, s);
}
template <int N>
bool KunzPath<N>::pushSegment(const CircularPathSegment<N>& s) {
  return push(segments, circularSegments, circularCount, Ref::CIRCULAR, s);
}
template <int N>
bool KunzPath<N>::pushSegment(const BezierCircularPathSegment<N>& s) {
  return push(segments, bezierSegments, bezierCount, Ref::BEZIER, s);
}

template <int N>
bool KunzPath<N>::setPath(const Vector* points, int n, int blendType, double period, const double* radii,
                          bool withSwitchingPoints) {
  // Always a fresh build: appending to an earlier path would chain the new
  // legs behind the old ones.
  reset();
  if (n > PathLimits::MAX_WAYPOINTS) return false;
  if (n < 2 || !points) return true;

  Vector P = points[0];
  double L = 0.0;
  for (int i = 1; i < n; ++i) {
    const Vector& W = points[i];
    if (i + 1 < n && radii && radii[i] > 0.0) {
      // Handing the blend the midpoints of both legs limits it to half of each, so blends at
      // neighbouring corners cannot overlap: on a 1.0 m leg each gets at most 0.5 m.
      const Vector m0 = 0.5 * (points[i - 1] + W);
      const Vector m1 = 0.5 * (W + points[i + 1]);
      CircularPathSegment<N> arc;
      BezierCircularPathSegment<N> bezier;
      KunzPathSegment<N>* blend;
      if (blendType == BLEND_CIRCULAR) {
        arc = CircularPathSegment<N>(m0, W, m1, radii[i]);
        blend = &arc;
      } else {
        bezier = BezierCircularPathSegment<N>(m0, W, m1, radii[i], period);
        blend = &bezier;
      }
      // A blend that could not be built returns the corner itself here, so the leg below then runs
      // all the way to the corner. The leg is skipped when two blends meet at a midpoint and
      // nothing is left between them.
      const Vector J = blend->getConfig(0.0);
      if ((J - P).norm() > 1e-6) {
        LinearPathSegment<N> leg(P, J);
        pushSegment(leg);
        L += leg.length;
      }
      if (blend->isBlending()) {
        if (blendType == BLEND_CIRCULAR)
          pushSegment(arc);
        else
          pushSegment(bezier);
        const double len = blend->length;
        P = blend->getConfig(len);
        // The waypoint counts as passed at the middle of its blend. For a right-angle corner after
        // a 1.0 m leg with a 0.1 m arc, the leg ends at 0.9, the arc is 0.157 long and the
        // waypoint lies at about 0.979.
        waypointPositions.push_back(L + len / 2.0);
        cornerKappas.push_back(blend->kappa);
        blendRanges.emplace_back(L + 1e-6, L + len - 1e-6);
        L += len;
      } else {
        P = J;
        waypointPositions.push_back(L);
        cornerKappas.push_back(-1.0);
        blendRanges.emplace_back(L, L);
      }
    } else {
      LinearPathSegment<N> leg(P, W);
      pushSegment(leg);
      P = W;
      waypointPositions.push_back(L + leg.length);
      cornerKappas.push_back(-1.0);
      L += leg.length;
      blendRanges.emplace_back(L, L);
    }
  }
  cornerKappas.push_back(-1.0);

  if (!withSwitchingPoints) {
    length = sumPositions(segments, length);
    return true;
  }
  double d = length;
  for (const Ref& ref : segments) {
    for (double p : ref.segment->getSwitchingPoints()) switchingPoints.emplace_back(d + p, false);
    d += ref.segment->length;
    length = d;
    while (!switchingPoints.empty() && switchingPoints.back().first >= d) switchingPoints.pop_back();
    // The flag tells a segment's end (true) from a point inside it (false). The end of the whole
    // path is no switch, so the last entry is taken off after the loop.
    switchingPoints.emplace_back(d, true);
  }
  if (!switchingPoints.empty()) switchingPoints.pop_back();
  return true;
}

template <int N>
int KunzPath<N>::findSegment(double s) const {
  // Same result as walking the chain from its start ("move on while s reaches
  // the next entry's position"), found by bisection: positions never decrease.
  const int count = static_cast<int>(segments.size());
  if (count <= 1 || !(s >= segments[1].segment->position)) return 0;
  // The entry before the first one that starts beyond s is the answer. With positions 0, 0.9 and
  // 1.057, s = 1.0 stops the search at entry 2 and gives 1.
  const auto it = std::upper_bound(segments.begin() + 1, segments.end(), s,
                                   [](double v, const Ref& r) { return v < r.segment->position; });
  return static_cast<int>(it - segments.begin()) - 1;
}

// -------------------------------------------------------------- RotationPath

template <int N>
RotationPath<N>::RotationPath() {
  waypointPositions.reserve(PathLimits::SEGMENT_SLOTS);
  segments.reserve(PathLimits::SEGMENT_SLOTS);
}

template <int N>
RotationPath<N>::~RotationPath() {
  reset();
}

template <int N>
void RotationPath<N>::reset() {
  length = 0.0;
  waypointPositions.clear();
  segments.clear();
  linearCount = 0;
}

template <int N>
bool RotationPath<N>::pushSegment(const LinearPathSegment<N>& s) {
  return push(segments, linearSegments, linearCount, RefKunzPathSegment<N>::LINEAR, s);
}

template <int N>
bool RotationPath<N>::setPath(const Vector* rotationVectors, int n) {
  reset();
  if (n > PathLimits::MAX_WAYPOINTS) return false;
  for (int i = 0; i < n; ++i) {
    // Every step starts at the zero vector, so the entries do not join up end to end. A zero turn
    // still gets its entry, which keeps the entry index equal to the step index.
    LinearPathSegment<N> step(Vector::Zero(), rotationVectors[i]);
    pushSegment(step);
    waypointPositions.push_back(step.length);
  }
  length = sumPositions(segments, length);
  return true;
}

// The template bodies live in this file and the header declares these instances extern, so a
// further dimension needs its own line in both places.
template class KunzPath<3>;
template class KunzPath<6>;
template class RotationPath<3>;

}  // namespace TOLMFoundation
