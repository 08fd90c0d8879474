#pragma once
// A chain of one-axis trajectory segments sampled by time: segment k runs from
// the end of segment k-1 to the k-th target given with setTargetTraj.
#include "foundation/motion/SoftMotionTraj.h"

#include <cstdint>
#include <limits>

namespace TOLMMotion {

template <int N, class Segment>
class MultiSegmentTraj {
 public:
  Segment segments[N];
  double totalTime = 0.0;  // planned duration, from segments[0].t0 (s)
  int32_t segCount = 0;
  uint32_t curSeg = 0;
  bool finished = false;
  bool failed = false;

  // Starts a new chain at (p, v, a) at time t0: rewinds the segments of the
  // previous chain and clears the counters; limits are set per segment by the owner.
  void begin(double p, double v, double a, double t0) {
    const int used = segCount < N ? segCount + 1 : N;
    for (int i = 1; i < used; ++i) {
      segments[i].setInitialTime(std::numeric_limits<double>::infinity());
      segments[i].reset();
    }
    segments[0].setInitialTraj(p, v, a);
    segments[0].setInitialTime(t0);
    segments[0].reset();
    totalTime = 0.0;
    segCount = 0;
    curSeg = 0;
    finished = false;
    failed = false;
  }

  // Appends a target; every segment ends with zero acceleration. Targets
  // beyond the N-th are ignored.
  void setTargetTraj(const double& p, const double& v, const double& a) {
    if (segCount >= N) return;
    segments[segCount].setTargetTraj(p, v, 0.0);
    ++segCount;
    if (segCount < N) {
      segments[segCount].reset();
      segments[segCount].setInitialTraj(p, v, a);
    }
  }

  void setupTraj(int mode) {
    if (segCount == 0) return;
    curSeg = 0;
    finished = false;
    Segment& first = segments[0];
    first.setupTraj(mode);
    totalTime = first.times.sum();
    first.reset();
    if (first.failed) {
      failed = true;
      return;
    }
    for (int i = 1; i < segCount; ++i) {
      Segment& prev = segments[i - 1];
      Segment& seg = segments[i];
      // Each segment starts from the state its predecessor actually
      // reached (conditioning may have lowered the predecessor's target),
      // so the chain has no velocity step at its joints.
      const double p1 = seg.phasePos[7], v1 = seg.target.vel, a1 = seg.target.acc;
      seg.setInitialTraj(prev.phasePos[7], prev.phaseVel[7], prev.phaseAcc[7]);
      seg.setTargetTraj(p1, v1, a1);
      seg.setInitialTime(first.t0 + totalTime);
      seg.setupTraj(mode);
      if (seg.failed) {
        failed = true;
        return;
      }
      totalTime += seg.times.sum();
      seg.reset();
    }
    failed = false;
  }

  void traj(double t, double& p, double& v, double& a) {
    if (segCount == 0) return;
    const Segment& first = segments[0];
    if (t < first.t0) {
      p = first.phasePos[0];
      v = first.start.vel;
      a = first.start.acc;
      finished = false;
      return;
    }
    if (t - first.t0 > totalTime) {
      const Segment& last = segments[segCount - 1];
      p = last.target.pos;
      v = last.target.vel;
      a = last.target.acc;
      finished = true;
      return;
    }
    while (static_cast<int32_t>(curSeg) < segCount - 1 && t >= segments[curSeg + 1].t0) {
      ++curSeg;
      segments[curSeg].reset();
    }
    segments[curSeg].traj(t, p, v, a);
    finished = false;
  }
};

}  // namespace TOLMMotion
