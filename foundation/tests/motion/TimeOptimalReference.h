#pragma once
// The shortest jerk-limited profile between two states, found by brute force
// for the property harness: an independent check that a planned segment is
// time-optimal, written apart from the planner's shapes and solvers.
//
// A time-optimal profile is bang-bang in jerk except where it holds the
// acceleration at ±amax or cruises at ±vmax. Between two such holds the jerk
// cannot switch, before the first and after the last it switches at most
// once, so in the direction of motion (and in the mirror image) it is one of:
//   three ramps               a0 ↗ p ↘ q ↗ a1
//   hold at +amax, then q     a0 ↗ A [hold] ↘ q ↗ a1
//   p, then hold at -amax     a0 ↗ p ↘ -A [hold] ↗ a1
//   both holds                a0 ↗ A [hold] ↘ -A [hold] ↗ a1
//   cruise at +vmax           a0 ↗ (A) ↘ 0 [cruise] ↘ (-A) ↗ a1
// Each shape with the velocity balance built in leaves one free corner (or
// hold length); the distance as a function of it is sampled on a grid and
// every sign change refined by bisection, so every root counts, not the
// first a solver happens to reach. The shortest profile that keeps the limits
// is the reference.
#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotionTesting {

struct ReferencePlan {
  bool found = false;
  double duration = std::numeric_limits<double>::infinity();
  int shape = -1;     // 0 three ramps, 1 hold at +A, 2 hold at -A, 3 both holds, 4 cruise
  int direction = 0;  // +1 as given, -1 the mirror image
};

class TimeOptimalReference {
 public:
  TimeOptimalReference(double V, double A, double J, double v0, double a0, double v1, double a1, double D)
      : V_(V), A_(A), J_(J), v0g_(v0), a0g_(a0), v1g_(v1), a1g_(a1), Dg_(D) {}

  ReferencePlan solve() {
    best_ = ReferencePlan();
    for (int d : {+1, -1}) {
      dir_ = d;
      v0_ = d * v0g_, a0_ = d * a0g_, v1_ = d * v1g_, a1_ = d * a1g_, D_ = d * Dg_;
      threeRamps();
      holdAtPlus();
      holdAtMinus();
      bothHolds();
      cruise();
    }
    return best_;
  }

 private:
  struct Piece {
    double jerk, t;
  };
  static constexpr int kGrid = 40;
  // A profile counts when it travels D to this (relative beyond one unit):
  // near a shape's edge the duration grows with the square root of the
  // distance, so a looser tolerance would let a profile that falls short
  // of D pose as a shorter one.
  static constexpr double kDistanceTolerance = 1e-12;

  double V_, A_, J_, v0g_, a0g_, v1g_, a1g_, Dg_;
  double v0_ = 0, a0_ = 0, v1_ = 0, a1_ = 0, D_ = 0;
  int dir_ = 1, shape_ = -1;
  ReferencePlan best_;

  // Distance of the pieces from (0, v0, a0); NaN when a piece is no number.
  double distance(const Piece* P, int n) const {
    double x = 0.0, v = v0_, a = a0_;
    for (int k = 0; k < n; ++k) {
      const double t = P[k].t, j = P[k].jerk;
      x += t * (v + t * (a / 2.0 + t * j / 6.0));
      v += t * (a + t * j / 2.0);
      a += t * j;
    }
    return x;
  }

  // A profile that reaches the target within the limits becomes the
  // reference when it is shorter.
  void consider(const Piece* P, int n) {
    double x = 0.0, v = v0_, a = a0_, total = 0.0;
    const double tTol = 1e-10 * (1.0 + A_ / J_);
    bool ok = true;
    auto within = [&](double vv, double aa) {
      if (std::fabs(vv) > V_ * (1.0 + 1e-9) + 1e-12) ok = false;
      if (std::fabs(aa) > A_ * (1.0 + 1e-9) + 1e-12) ok = false;
    };
    for (int k = 0; k < n && ok; ++k) {
      const double t = P[k].t;
      const double j = P[k].jerk;
      // A piece may come out a rounding below zero at a shape's edge;
      // it is integrated as it is, which keeps the shape's balances.
      if (!(t >= -tTol)) return;
      if (j != 0.0) {
        const double ts = -a / j;  // the velocity's turning point
        if (ts > 0.0 && ts < t) within(v + a * ts + j * ts * ts / 2.0, 0.0);
      }
      x += t * (v + t * (a / 2.0 + t * j / 6.0));
      v += t * (a + t * j / 2.0);
      a += t * j;
      within(v, a);
      total += t;
    }
    if (!ok) return;
    // Beyond one unit relative to D, and never below the rounding of
    // the path actually travelled (a move out and back of hours ends a
    // few millimetres from the start).
    const double scale = std::max({1.0, std::fabs(D_), 1e-3 * total * V_});
    if (std::fabs(x - D_) > kDistanceTolerance * scale || std::fabs(v - v1_) > 1e-9 * (1.0 + V_) ||
        std::fabs(a - a1_) > 1e-9 * (1.0 + A_))
      return;
    if (total < best_.duration) {
      best_.found = true;
      best_.duration = total;
      best_.shape = shape_;
      best_.direction = dir_;
    }
  }

  // Every root of distance(shape(s)) - D on [lo, hi] (grid, then bisection),
  // each offered to consider(). `extra` holds breakpoints added to the grid.
  template <class Shape>
  void roots(const Shape& shape, double lo, double hi, const double* extra = nullptr, int nExtra = 0) {
    if (!(hi >= lo) || !std::isfinite(lo) || !std::isfinite(hi)) return;
    double grid[kGrid + 1 + 8];
    int n = 0;
    for (int i = 0; i <= kGrid; ++i) grid[n++] = lo + (hi - lo) * i / kGrid;
    for (int i = 0; i < nExtra; ++i)
      if (extra[i] > lo && extra[i] < hi) grid[n++] = extra[i];
    std::sort(grid, grid + n);
    Piece P[8];
    auto f = [&](double s) {
      int m = 0;
      if (!shape(s, P, m)) return std::numeric_limits<double>::quiet_NaN();
      return distance(P, m) - D_;
    };
    double fs[kGrid + 1 + 8];
    for (int i = 0; i < n; ++i) fs[i] = f(grid[i]);
    // Grid points this close are offered; consider() judges them.
    const double tol = 1e3 * kDistanceTolerance * std::max(1.0, std::fabs(D_));
    auto offer = [&](double s) {
      int m = 0;
      if (shape(s, P, m)) consider(P, m);
    };
    // The root in [a, b] where f changes sign, by bisection to rounding.
    auto bisect = [&](double a, double b, double fa) {
      for (int it = 0; it < 200; ++it) {
        const double m = 0.5 * (a + b);
        if (m <= a || m >= b) break;
        const double fm = f(m);
        if (!std::isfinite(fm)) break;
        if (fm == 0.0) {
          a = b = m;
          break;
        }
        if ((fm < 0.0) == (fa < 0.0))
          a = m, fa = fm;
        else
          b = m;
      }
      offer(a);
      if (b != a) offer(b);
    };
    for (int i = 0; i < n; ++i) {
      // A grid point on the root (a distance at a shape's edge, such as
      // the critical transition) counts as it is.
      if (std::fabs(fs[i]) <= tol) offer(grid[i]);
      if (i == 0 || !std::isfinite(fs[i - 1]) || !std::isfinite(fs[i])) continue;
      if (fs[i - 1] != 0.0 && fs[i] != 0.0 && (fs[i - 1] < 0.0) != (fs[i] < 0.0))
        bisect(grid[i - 1], grid[i], fs[i - 1]);
    }
    // A root where the distance only touches D, or two roots within one
    // cell: f turns between grid points without changing sign there. The
    // turning point by golden-section search, then both sides bisected.
    for (int i = 1; i + 1 < n; ++i) {
      const double l = fs[i - 1], c = fs[i], r = fs[i + 1];
      if (!std::isfinite(l) || !std::isfinite(c) || !std::isfinite(r)) continue;
      if ((l < 0.0) != (c < 0.0) || (c < 0.0) != (r < 0.0)) continue;
      if (!(std::fabs(c) <= std::fabs(l) && std::fabs(c) <= std::fabs(r))) continue;
      const double sg = c < 0.0 ? -1.0 : 1.0;  // minimise sg·f
      double a = grid[i - 1], b = grid[i + 1];
      const double g = 0.5 * (3.0 - std::sqrt(5.0));
      double x1 = a + g * (b - a), x2 = b - g * (b - a);
      double f1 = sg * f(x1), f2 = sg * f(x2);
      for (int it = 0; it < 80 && b - a > 1e-15 * (std::fabs(a) + std::fabs(b)); ++it) {
        if (!std::isfinite(f1) || !std::isfinite(f2)) break;
        if (f1 < f2)
          b = x2, x2 = x1, f2 = f1, x1 = a + g * (b - a), f1 = sg * f(x1);
        else
          a = x1, x1 = x2, f1 = f2, x2 = b - g * (b - a), f2 = sg * f(x2);
      }
      const double xm = f1 < f2 ? x1 : x2, fm = sg * std::min(f1, f2);
      if (!std::isfinite(fm)) continue;
      if (std::fabs(fm) <= tol) offer(xm);
      if ((fm < 0.0) != (c < 0.0) && fm != 0.0) {
        bisect(grid[i - 1], xm, l);
        bisect(xm, grid[i + 1], fm);
      }
    }
  }

  // a0 ↗ p ↘ q ↗ a1 with p² - q² = K from the velocity balance; q on
  // either side of zero.
  void threeRamps() {
    shape_ = 0;
    const double J = J_, a0 = a0_, a1 = a1_;
    const double K = J * (v1_ - v0_) + (a0 * a0 - a1 * a1) / 2.0;
    for (int sigma : {-1, +1}) {
      auto shape = [&](double p, Piece* P, int& m) {
        const double r = p * p - K;
        // At the edge p² = K itself rounding may leave r just below 0.
        if (r < -1e-12 * (p * p + std::fabs(K))) return false;
        const double q = sigma * std::sqrt(std::max(r, 0.0));
        P[0] = {J, (p - a0) / J};
        P[1] = {-J, (p - q) / J};
        P[2] = {J, (a1 - q) / J};
        m = 3;
        return true;
      };
      // Edges of the shape: the trough at zero, at a1 (the peak
      // transition), at -a1, and the peak at a1 (a single ramp).
      const double k = K > 0.0 ? std::sqrt(K) : 0.0;
      const double m = std::sqrt(std::max(0.0, K + a1 * a1));
      const double extra[6] = {k, -k, m, -m, a1, -a1};
      roots(shape, std::max(a0, -A_), A_, extra, 6);
      // The same family by its trough: where q crosses zero with
      // p² ≈ K, q as a function of p has an infinite slope and the
      // distance moves by more than rounding between neighbouring p.
      auto byTrough = [&](double q, Piece* P, int& m) {
        const double r = q * q + K;
        if (r < -1e-12 * (q * q + std::fabs(K))) return false;
        const double p = sigma * std::sqrt(std::max(r, 0.0));
        P[0] = {J, (p - a0) / J};
        P[1] = {-J, (p - q) / J};
        P[2] = {J, (a1 - q) / J};
        m = 3;
        return true;
      };
      const double kq = K < 0.0 ? std::sqrt(-K) : 0.0;
      const double extraQ[4] = {kq, -kq, 0.0, a0};
      roots(byTrough, -A_, std::min(a1, A_), extraQ, 4);
    }
  }

  // a0 ↗ A, hold, A ↘ q ↗ a1; the hold from the velocity balance.
  void holdAtPlus() {
    shape_ = 1;
    const double J = J_, A = A_, a0 = a0_, a1 = a1_;
    auto shape = [&](double q, Piece* P, int& m) {
      P[0] = {J, (A - a0) / J};
      P[1] = {0.0, ((v1_ - v0_) - (2.0 * A * A - a0 * a0 + a1 * a1 - 2.0 * q * q) / (2.0 * J)) / A};
      P[2] = {-J, (A - q) / J};
      P[3] = {J, (a1 - q) / J};
      m = 4;
      return true;
    };
    roots(shape, -A, a1);
  }

  // a0 ↗ p ↘ -A, hold, -A ↗ a1.
  void holdAtMinus() {
    shape_ = 2;
    const double J = J_, A = A_, a0 = a0_, a1 = a1_;
    auto shape = [&](double p, Piece* P, int& m) {
      P[0] = {J, (p - a0) / J};
      P[1] = {-J, (p + A) / J};
      P[2] = {0.0, ((2.0 * p * p - a0 * a0 - 2.0 * A * A + a1 * a1) / (2.0 * J) - (v1_ - v0_)) / A};
      P[3] = {J, (a1 + A) / J};
      m = 4;
      return true;
    };
    roots(shape, a0, A);
  }

  // a0 ↗ A, hold Tp, A ↘ -A, hold Tq, -A ↗ a1, Tp - Tq fixed by the
  // velocity balance; the free hold Tq up to where the profile reaches vmax.
  void bothHolds() {
    shape_ = 3;
    const double J = J_, A = A_, a0 = a0_, a1 = a1_;
    const double c = ((v1_ - v0_) - (A * A - a0 * a0) / (2.0 * J) - (a1 * a1 - A * A) / (2.0 * J)) / A;
    auto shape = [&](double tq, Piece* P, int& m) {
      P[0] = {J, (A - a0) / J};
      P[1] = {0.0, tq + c};
      P[2] = {-J, 2.0 * A / J};
      P[3] = {0.0, tq};
      P[4] = {J, (A + a1) / J};
      m = 5;
      return true;
    };
    const double tpMax = (V_ - v0_ - (2.0 * A * A - a0 * a0) / (2.0 * J)) / A;
    roots(shape, std::max(0.0, -c), tpMax - c);
  }

  // The fastest change from (v0, a0) to (vmax, 0), a cruise, and the
  // fastest change from (vmax, 0) to (v1, a1); the cruise takes the rest of
  // the distance.
  void cruise() {
    shape_ = 4;
    const double J = J_, A = A_, V = V_;
    Piece P[7];
    // Up: a0 ↗ p (hold at A when p would exceed it) ↘ 0.
    double p = std::sqrt(std::max(0.0, J * (V - v0_) + a0_ * a0_ / 2.0));
    double hold = 0.0;
    if (p > A) {
      p = A;
      hold = (V - v0_ - (2.0 * A * A - a0_ * a0_) / (2.0 * J)) / A;
    }
    P[0] = {J, (p - a0_) / J};
    P[1] = {0.0, hold};
    P[2] = {-J, p / J};
    // Down: 0 ↘ -q (hold at -A) ↗ a1.
    double q = std::sqrt(std::max(0.0, J * (V - v1_) + a1_ * a1_ / 2.0));
    double hold2 = 0.0;
    if (q > A) {
      q = A;
      hold2 = (V - v1_ - (2.0 * A * A - a1_ * a1_) / (2.0 * J)) / A;
    }
    P[4] = {-J, q / J};
    P[5] = {0.0, hold2};
    P[6] = {J, (a1_ + q) / J};
    P[3] = {0.0, 0.0};
    const double without = distance(P, 7);
    P[3].t = (D_ - without) / V;
    consider(P, 7);
  }
};

}  // namespace TOLMMotionTesting
