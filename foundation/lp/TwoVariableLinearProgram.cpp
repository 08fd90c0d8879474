#include "foundation/lp/TwoVariableLinearProgram.h"

#include <cmath>

namespace TOLMMotion {

namespace {

constexpr double kInfinity = 1e20;  // a bound this large is no bound
// Half-width of the box the search starts in: an optimum that stays on it is
// no optimum (the programme is unbounded). Far beyond any value of the check.
constexpr double kBox = 1e12;
// Relative tolerances: a point violates a half-plane a·x <= b when a·x - b
// exceeds kFeasible·(|a| + |b|) + kRound·|a|·|x| (the second term is
// rounding at the point's magnitude), |a| the sum of the magnitudes; two lines
// count as parallel below kParallel.
constexpr double kFeasible = 1e-9;
constexpr double kRound = 1e-15;
constexpr double kParallel = 1e-13;
constexpr double kFlat = 1e-14;

// a·x <= b scaled to |a0| + |a1| = 1; `relaxed` is b with the feasibility
// tolerance added (what a point may reach), b the line optima are put on.
struct HalfPlane {
  double a0, a1, b, relaxed;
};

// Most half-planes one programme can have: the box, the variable bounds and
// both sides of every row.
constexpr int kMaxRows = 64;
constexpr int kMaxHalfPlanes = 8 + 2 * kMaxRows;

// Appends a·x <= b; false when the row has no coefficients and excludes every
// point (0 <= b fails).
inline bool append(HalfPlane* h, int& count, double a0, double a1, double b) {
  const double n = std::fabs(a0) + std::fabs(a1);
  if (!(n > 0.0)) return !(b < -kFeasible * (1.0 + std::fabs(b)));
  const double s = 1.0 / n;
  h[count++] = HalfPlane{a0 * s, a1 * s, b * s, (b + kFeasible * (n + std::fabs(b))) * s};
  return true;
}

// Slope of the objective along the direction d; 0 when flat within rounding
// (scale: |g|·|d|).
inline double slope(const double* g, double scale, double d0, double d1) {
  const double s = g[0] * d0 + g[1] * d1;
  return std::fabs(s) <= kFlat * scale ? 0.0 : s;
}

}  // namespace

bool TwoVariableLinearProgram::solve(int rows, const double* g, const double* A, const double* lb, const double* ub,
                                     const double* lbA, const double* ubA, double* x) {
  x[0] = x[1] = 0.0;
  if (rows < 0 || rows > kMaxRows) return false;
  // The half-planes in a fixed order: the box the search starts in, the
  // variable bounds, then both sides of every row; infinite bounds left out.
  HalfPlane h[kMaxHalfPlanes];
  int n = 0;
  h[n++] = {-1.0, 0.0, kBox, kBox};
  h[n++] = {1.0, 0.0, kBox, kBox};
  h[n++] = {0.0, -1.0, kBox, kBox};
  h[n++] = {0.0, 1.0, kBox, kBox};
  for (int j = 0; j < 2; ++j) {
    const double e0 = j == 0 ? 1.0 : 0.0, e1 = 1.0 - e0;
    if (lb[j] > -kInfinity) append(h, n, -e0, -e1, -lb[j]);
    if (ub[j] < kInfinity) append(h, n, e0, e1, ub[j]);
  }
  for (int r = 0; r < rows; ++r) {
    const double a0 = A[2 * r], a1 = A[2 * r + 1];
    if (lbA[r] > -kInfinity && !append(h, n, -a0, -a1, -lbA[r])) return false;
    if (ubA[r] < kInfinity && !append(h, n, a0, a1, ubA[r])) return false;
  }

  // Among equal objective values the point nearest the origin is taken (a
  // strictly convex tie-break keeps the optimum unique without pushing a
  // variable the objective does not weigh out to the box). The optimum of the
  // box alone:
  const double gNorm = std::fabs(g[0]) + std::fabs(g[1]);
  const double s0 = slope(g, gNorm, 1.0, 0.0), s1 = slope(g, gNorm, 0.0, 1.0);
  double v0 = s0 > 0.0 ? -kBox : (s0 < 0.0 ? kBox : 0.0);
  double v1 = s1 > 0.0 ? -kBox : (s1 < 0.0 ? kBox : 0.0);

  // The half-planes taken so far (the box first) and the optimum over them.
  // Each round takes the half-plane that cuts the optimum deepest; the new
  // optimum lies on its line, where a one-variable programme over the ones
  // taken before finds it. The rest are never looked at again: a programme
  // ends after as many rounds as it has half-planes that matter.
  int taken[kMaxHalfPlanes];
  int m = 0;
  for (; m < 4; ++m) taken[m] = m;
  for (;;) {
    int cut = -1;
    double deepest = kRound * (std::fabs(v0) + std::fabs(v1));  // rounding at the point's magnitude
    for (int i = 4; i < n; ++i) {
      const double d = h[i].a0 * v0 + h[i].a1 * v1 - h[i].relaxed;
      if (d > deepest) {
        deepest = d;
        cut = i;
      }
    }
    if (cut < 0) break;
    const HalfPlane& c = h[cut];
    // On the line a·x = b: x = p + t·d, d = (-a1, a0) along it.
    const double d0 = -c.a1, d1 = c.a0;
    const double aa = c.a0 * c.a0 + c.a1 * c.a1;
    const double p0 = c.a0 * c.b / aa, p1 = c.a1 * c.b / aa;
    const double pn = std::fabs(p0) + std::fabs(p1);
    double lo = -INFINITY, hi = INFINITY;
    for (int q = 0; q < m; ++q) {
      const HalfPlane& e = h[taken[q]];
      const double alpha = e.a0 * d0 + e.a1 * d1;
      const double beta = e.b - (e.a0 * p0 + e.a1 * p1);
      if (std::fabs(alpha) <= kParallel) {
        // Parallel: the whole line lies inside or outside (within the
        // tolerance and rounding at the line's magnitude).
        if (beta < (e.b - e.relaxed) - kRound * pn) return false;
        continue;
      }
      const double t = beta / alpha;
      if (alpha > 0.0) {
        if (t < hi) hi = t;
      } else if (t > lo) {
        lo = t;
      }
    }
    if (lo > hi) {
      if (lo - hi > kFeasible * (1.0 + std::fabs(lo) + std::fabs(hi))) return false;
      lo = hi = 0.5 * (lo + hi);
    }
    const double s = slope(g, gNorm, d0, d1);
    double t;
    if (s > 0.0) {
      t = lo;
    } else if (s < 0.0) {
      t = hi;
    } else {
      t = -(p0 * d0 + p1 * d1) / aa;  // the foot of the origin, kept inside [lo, hi]
      t = t < lo ? lo : (t > hi ? hi : t);
    }
    v0 = p0 + t * d0;
    v1 = p1 + t * d1;
    taken[m++] = cut;
  }
  // An optimum still on the box: the objective falls without bound.
  if (!(std::fabs(v0) < 0.5 * kBox && std::fabs(v1) < 0.5 * kBox)) return false;
  x[0] = v0;
  x[1] = v1;
  return true;
}

}  // namespace TOLMMotion
