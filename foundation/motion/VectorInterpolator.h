#pragma once
// N axes of quintic knot chains sharing their knot times, with the start and
// end states held outside the planned span.
#include "foundation/motion/QuinticPolynomialInterpolator.h"

#include <Eigen/Core>
#include <limits>

namespace TOLMFoundation {

template <int N>
class VectorInterpolator {
 public:
  using Vector = Eigen::Matrix<double, N, 1>;
  static constexpr int kSegments = 500;

  internal::_MultiSegmentInterpolator<PolynomialInterpolatorMode::Quintic, kSegments> axes[N];
  double tStart = 0.0;
  Vector startPos = Vector::Zero(), startVel = Vector::Zero(), startAcc = Vector::Zero();
  double tEnd = std::numeric_limits<double>::infinity();
  Vector endPos = Vector::Zero(), endVel = Vector::Zero(), endAcc = Vector::Zero();
  bool finished = false;

  void setPeriod(double dt) {
    for (auto& ax : axes) ax.period = dt;
  }

  // Starts a plan at t0 from (p, v, a); the end lies at +infinity until a knot is added.
  void setInitial(double t0, const Vector& p, const Vector& v, const Vector& a) {
    tStart = t0;
    startPos = p;
    startVel = v;
    startAcc = a;
    tEnd = std::numeric_limits<double>::infinity();
    endPos = p;
    endVel = v;
    endAcc = a;
    finished = false;
    for (int i = 0; i < N; ++i) axes[i].setInitial(t0, p[i], v[i], a[i]);
  }

  void addKnot(double t, const Vector& p, const Vector& v, const Vector& a) {
    if (axes[0].segCount >= kSegments) return;
    for (int i = 0; i < N; ++i) axes[i].addKnot(t, p[i], v[i], a[i]);
    tEnd = t;
    endPos = p;
    endVel = v;
    endAcc = a;
  }

  int curSeg() const {
    int s = 0;
    for (const auto& ax : axes) s = ax.curSeg > s ? ax.curSeg : s;
    return s;
  }

  void traj(double t, Vector& p, Vector& v, Vector& a) {
    if (t > tEnd) {
      p = endPos;
      v = endVel;
      a = endAcc;
      finished = true;
      return;
    }
    finished = false;
    if (t < tStart) {
      p = startPos;
      v = startVel;
      a = startAcc;
      return;
    }
    for (int i = 0; i < N; ++i) axes[i].traj(t, p[i], v[i], a[i]);
  }
};

}  // namespace TOLMFoundation
