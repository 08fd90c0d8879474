// The feasibility check's linear programmes against exhaustive vertex
// enumeration: the optimum of a two-variable LP lies on a vertex of its
// feasible polygon, clipped here to a large box so that an unbounded programme
// shows as an optimum on the box. Both solvers answer every programme: the
// general one (CLP) and the two-variable one, and they agree with each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <Eigen/LU>

#include "foundation/lp/TwoVariableLinearProgram.h"
#include "foundation/lp/qpOASESWrapper.h"

using Wrapper = TOLMMotion::qpOASESWrapper<2, 19>;

namespace {

constexpr double kInf = 1e20;

struct Programme {
  Wrapper::VarVector g, lb, ub;
  Wrapper::Matrix A;
  Wrapper::RowVector lbA, ubA;
};

enum class Outcome { Optimal, Infeasible, Unbounded };

struct Reference {
  Outcome outcome;
  double objective;
};

// Every constraint as a·x in [lo, hi], bounds included.
struct Line {
  Eigen::Vector2d a;
  double lo, hi;
};

// The best objective over the vertices of the feasible polygon clipped to
// |x| <= box; false when the polygon is empty.
bool bestVertex(const Programme& p, double box, double* best) {
  std::vector<Line> lines;
  for (int i = 0; i < 19; ++i) lines.push_back({p.A.row(i).transpose(), p.lbA[i], p.ubA[i]});
  for (int j = 0; j < 2; ++j) {
    Eigen::Vector2d e = Eigen::Vector2d::Zero();
    e[j] = 1;
    lines.push_back({e, p.lb[j], p.ub[j]});
    lines.push_back({e, -box, box});  // the clipping box
  }
  // Candidate boundary lines a·x = c.
  std::vector<std::pair<Eigen::Vector2d, double>> sides;
  for (const auto& l : lines) {
    if (l.lo > -kInf) sides.push_back({l.a, l.lo});
    if (l.hi < kInf) sides.push_back({l.a, l.hi});
  }
  auto feasible = [&](const Eigen::Vector2d& x) {
    for (const auto& l : lines) {
      const double v = l.a.dot(x), tol = 1e-9 * (1 + std::abs(v));
      if ((l.lo > -kInf && v < l.lo - tol) || (l.hi < kInf && v > l.hi + tol)) return false;
    }
    return true;
  };
  std::vector<std::pair<double, Eigen::Vector2d>> vertices;
  for (size_t i = 0; i < sides.size(); ++i)
    for (size_t j = i + 1; j < sides.size(); ++j) {
      Eigen::Matrix2d M;
      M.row(0) = sides[i].first.transpose();
      M.row(1) = sides[j].first.transpose();
      if (std::abs(M.determinant()) < 1e-12) continue;
      Eigen::Vector2d x = M.inverse() * Eigen::Vector2d(sides[i].second, sides[j].second);
      if (feasible(x)) vertices.push_back({p.g.dot(x), x});
    }
  if (vertices.empty()) return false;
  *best = std::numeric_limits<double>::infinity();
  for (const auto& v : vertices) *best = std::min(*best, v.first);
  return true;
}

// A programme is unbounded when its optimum keeps improving as the box grows.
Reference enumerate(const Programme& p) {
  double small = 0, large = 0;
  if (!bestVertex(p, 1e7, &small)) return {Outcome::Infeasible, 0};
  bestVertex(p, 2e7, &large);
  if (large < small - 1e-9 * (1 + std::abs(small))) return {Outcome::Unbounded, 0};
  return {Outcome::Optimal, small};
}

Programme randomProgramme(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1), pos(0, 2);
  std::uniform_int_distribution<int> pick(0, 99);
  Programme p;
  const Eigen::Vector2d x0(pos(rng) * 3, u(rng) * 5);
  const bool aroundX0 = pick(rng) < 75;
  // Some programmes use only a few rows, which leaves many of them unbounded.
  const int usedRows = pick(rng) < 15 ? 1 + pick(rng) % 3 : 19;
  p.A.setZero();
  p.lbA.setConstant(-kInf);
  p.ubA.setConstant(kInf);
  for (int i = 0; i < usedRows; ++i) {
    for (int j = 0; j < 2; ++j) p.A(i, j) = pick(rng) < 25 ? 0.0 : u(rng) * 3;
    const double centre = aroundX0 ? p.A.row(i).dot(x0) : u(rng) * 5;
    p.lbA[i] = centre - pos(rng);
    p.ubA[i] = centre + pos(rng);
    const int kind = pick(rng);
    if (kind < 10)
      p.lbA[i] = -kInf;
    else if (kind < 20)
      p.ubA[i] = kInf;
    else if (kind < 24)
      p.lbA[i] = p.ubA[i] = centre;  // an equality row
  }
  p.lb << 0, -kInf;
  p.ub << (pick(rng) < 30 ? kInf : 3 + pos(rng) * 5), kInf;
  switch (pick(rng) % 4) {
    case 0: p.g << -1, 1e-9; break;  // highest squared speed
    case 1: p.g << 1, 1e-9; break;   // lowest squared speed
    case 2: p.g << 1e-9, -1; break;  // highest acceleration
    default: p.g << u(rng), u(rng); break;
  }
  return p;
}

using PlaneSolver = TOLMMotion::TwoVariableLP<19>;

template <typename Solver>
bool solve(Solver& w, const Programme& p, Wrapper::VarVector& x) {
  return w.solveLinearProblem(p.g, p.A, p.lb, p.ub, p.lbA, p.ubA, x);
}

Programme openProgramme() {
  Programme p;
  p.A.setZero();
  p.lbA.setConstant(-kInf);
  p.ubA.setConstant(kInf);
  p.lb << 0, -kInf;
  p.ub << 4, kInf;
  p.g << -1, 1e-9;
  return p;
}

template <typename Solver>
class LinearProgram : public ::testing::Test {};
using Solvers = ::testing::Types<Wrapper, PlaneSolver>;
TYPED_TEST_SUITE(LinearProgram, Solvers);

}  // namespace

TYPED_TEST(LinearProgram, AgreesWithVertexEnumeration) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  TypeParam w;  // one solver for every programme, as the check uses it
  int counts[3] = {0, 0, 0};
  for (int n = 0; n < 3000; ++n) {
    const Programme p = randomProgramme(rng);
    const Reference ref = enumerate(p);
    counts[static_cast<int>(ref.outcome)]++;
    Wrapper::VarVector x;
    x.setConstant(42);
    const bool ok = solve(w, p, x);
    // The 1e-9 tie-break terms are below the solver's dual tolerance: a
    // programme that is unbounded only through them may come back as solved,
    // optimal in the remaining objective.
    Programme main = p;
    for (int j = 0; j < 2; ++j)
      if (std::abs(main.g[j]) <= 1e-9) main.g[j] = 0;
    if (ref.outcome == Outcome::Unbounded && ok) {
      const Reference mainRef = enumerate(main);
      ASSERT_EQ(mainRef.outcome, Outcome::Optimal)
          << "programme " << n << " x " << x.transpose() << " g " << p.g.transpose();
      EXPECT_NEAR(main.g.dot(x), mainRef.objective, 1e-6 * (1 + std::abs(mainRef.objective))) << n;
      continue;
    }
    if (ref.outcome != Outcome::Optimal) {
      EXPECT_FALSE(ok) << "programme " << n << " outcome " << static_cast<int>(ref.outcome);
      EXPECT_EQ(x, Wrapper::VarVector::Zero()) << n;
      continue;
    }
    ASSERT_TRUE(ok) << "programme " << n;
    EXPECT_NEAR(p.g.dot(x), ref.objective, 1e-6 * (1 + std::abs(ref.objective))) << n;
    const Eigen::Matrix<double, 19, 1> ax = p.A * x;
    for (int i = 0; i < 19; ++i) {
      if (p.lbA[i] > -kInf) {
        EXPECT_GE(ax[i], p.lbA[i] - 1e-6) << n << " row " << i;
      }
      if (p.ubA[i] < kInf) {
        EXPECT_LE(ax[i], p.ubA[i] + 1e-6) << n << " row " << i;
      }
    }
    EXPECT_GE(x[0], p.lb[0] - 1e-9);
  }
  std::printf("optimal %d, infeasible %d, unbounded %d\n", counts[0], counts[1], counts[2]);
  // The random set covers all three outcomes.
  EXPECT_GT(counts[0], 500);
  EXPECT_GT(counts[1], 100);
  EXPECT_GT(counts[2], 20);
}

// Programmes shaped like the check's, with its mixed magnitudes: torque rows
// of tens, acceleration rows, squared joint-speed rows and the reachability
// row whose 2·Δs is a few 1e-4. A scaled simplex stopped "optimal" at the
// start point on such programmes.
Programme checkProgramme(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1), unit(0, 1);
  std::uniform_int_distribution<int> pick(0, 99);
  Programme p;
  p.A.setZero();
  for (int i = 0; i < 6; ++i) {
    const double g = u(rng) * 40;
    p.A.row(i) << u(rng) * 30, u(rng) * 3;
    p.lbA[i] = -92 - g;
    p.ubA[i] = 92 - g;
    p.A.row(6 + i) << u(rng) * 45, u(rng) * 7;
    p.lbA[6 + i] = -100;
    p.ubA[6 + i] = 100;
    p.A.row(12 + i) << unit(rng) * 45, 0;
    p.lbA[12 + i] = 0;
    p.ubA[12 + i] = 7.7;
  }
  p.A.row(18) << 1, 2 * (1e-4 + unit(rng) * 3e-3);
  if (pick(rng) < 20) {
    p.lbA[18] = p.ubA[18] = 0;  // the last grid point: at rest
  } else {
    p.lbA[18] = unit(rng) * 0.05;
    p.ubA[18] = p.lbA[18] + unit(rng) * 0.3;
  }
  p.lb << 0, -kInf;
  p.ub << 0.01 + unit(rng) * 0.5, kInf;
  switch (pick(rng) % 3) {
    case 0: p.g << -1, 1e-9; break;
    case 1: p.g << 1, 1e-9; break;
    default:
      p.g << 1e-9, -1;
      p.lb[0] = p.ub[0] = unit(rng) * 0.05;
      break;
  }
  return p;
}

TYPED_TEST(LinearProgram, AgreesWithVertexEnumerationAtTheCheckScales) {
  const unsigned seed = 20261215;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  TypeParam w;
  int optimal = 0;
  for (int n = 0; n < 2000; ++n) {
    const Programme p = checkProgramme(rng);
    const Reference ref = enumerate(p);
    Wrapper::VarVector x;
    const bool ok = solve(w, p, x);
    if (ref.outcome != Outcome::Optimal) {
      EXPECT_FALSE(ok) << "programme " << n << " outcome " << static_cast<int>(ref.outcome);
      continue;
    }
    ++optimal;
    ASSERT_TRUE(ok) << "programme " << n;
    // The first variable decides (the other term is the 1e-9 tie-break,
    // or for the acceleration objective the second variable).
    const int main = std::abs(p.g[0]) == 1 ? 0 : 1;
    Programme only = p;
    only.g[1 - main] = 0;
    const Reference mainRef = enumerate(only);
    ASSERT_EQ(mainRef.outcome, Outcome::Optimal) << n;
    EXPECT_NEAR(only.g.dot(x), mainRef.objective, 1e-7 * (1 + std::abs(mainRef.objective))) << n;
  }
  std::printf("optimal %d\n", optimal);
  EXPECT_GT(optimal, 500);
}

TYPED_TEST(LinearProgram, ReachableSpeedIntervalOfOneSample) {
  // Squared speed x0 in [0, 4]; row 18: x0 + 2·ds·x1 within [1, 2.5] at the
  // next sample; acceleration |x1| <= 10 through a joint row.
  Programme p = openProgramme();
  p.A(18, 0) = 1;
  p.A(18, 1) = 2 * 0.01;
  p.lbA[18] = 1;
  p.ubA[18] = 2.5;
  p.A(6, 1) = 1;
  p.lbA[6] = -10;
  p.ubA[6] = 10;
  TypeParam w;
  Wrapper::VarVector x;
  ASSERT_TRUE(solve(w, p, x));  // highest: 2.5 + 0.2
  EXPECT_NEAR(x[0], 2.7, 1e-9);
  p.g << 1, 1e-9;
  ASSERT_TRUE(solve(w, p, x));  // lowest: 1 - 0.2
  EXPECT_NEAR(x[0], 0.8, 1e-9);
  // Highest acceleration with the squared speed fixed at 1.5.
  p.g << 1e-9, -1;
  p.lb[0] = p.ub[0] = 1.5;
  ASSERT_TRUE(solve(w, p, x));
  EXPECT_NEAR(x[1], 10, 1e-9);
  // With that speed, an equality at the last grid point (speed exactly 1
  // there) cannot be met: the acceleration would have to be -25.
  p.lbA[18] = p.ubA[18] = 1.0;
  EXPECT_FALSE(solve(w, p, x));
  // With the speed free again, the highest acceleration meeting it is 10.
  p.lb[0] = 0;
  p.ub[0] = 4;
  ASSERT_TRUE(solve(w, p, x));
  EXPECT_NEAR(x[1], 10, 1e-9);
  EXPECT_NEAR(x[0], 0.8, 1e-9);
}

TYPED_TEST(LinearProgram, FailuresGiveZeroAndFalse) {
  TypeParam w;
  Wrapper::VarVector x;
  // Infeasible: x1 >= 1 and x1 <= 0 through two rows.
  Programme p = openProgramme();
  p.A(0, 1) = 1;
  p.lbA[0] = 1;
  p.A(1, 1) = 1;
  p.ubA[1] = 0;
  x.setConstant(7);
  EXPECT_FALSE(solve(w, p, x));
  EXPECT_EQ(x, Wrapper::VarVector::Zero());
  // Unbounded: maximise the acceleration with nothing limiting it.
  p = openProgramme();
  p.g << 1e-9, -1;
  x.setConstant(7);
  EXPECT_FALSE(solve(w, p, x));
  EXPECT_EQ(x, Wrapper::VarVector::Zero());
  // A value of 1e20 is infinite: the same programme with 1e20 as the explicit
  // upper bound of the acceleration stays unbounded.
  p.ub[1] = 1e20;
  EXPECT_FALSE(solve(w, p, x));
  // Even the tie-break term makes a free acceleration unbounded.
  p = openProgramme();
  EXPECT_FALSE(solve(w, p, x));
  // The solver recovers for the next programme.
  p.g << -1, 0;
  ASSERT_TRUE(solve(w, p, x));
  EXPECT_NEAR(x[0], 4, 1e-12);
}

// The two-variable solver against the general one on both random suites:
// the same outcome and the same optimum. Where they differ in outcome, the
// programme is unbounded only through a 1e-9 tie-break term, which the general
// solver may call solved.
TEST(LinearProgramSolvers, TwoVariableSolverAgreesWithTheGeneralOne) {
  std::mt19937 rng(20261216);
  Wrapper general;
  PlaneSolver plane;
  int both = 0, neither = 0, tieBreakOnly = 0;
  for (int n = 0; n < 1000; ++n) {
    const Programme p = n % 5 < 3 ? randomProgramme(rng) : checkProgramme(rng);
    Wrapper::VarVector xg, xp;
    const bool okG = solve(general, p, xg);
    const bool okP = solve(plane, p, xp);
    if (okG && okP) {
      ++both;
      EXPECT_NEAR(p.g.dot(xp), p.g.dot(xg), 1e-7 * (1 + std::abs(p.g.dot(xg)))) << "programme " << n;
    } else if (!okG && !okP) {
      ++neither;
    } else {
      ASSERT_TRUE(okG) << "programme " << n << ": only the two-variable solver solved it";
      EXPECT_EQ(enumerate(p).outcome, Outcome::Unbounded) << "programme " << n;
      ++tieBreakOnly;
    }
  }
  std::printf("both solved %d, neither %d, unbounded only through a tie-break %d\n", both, neither, tieBreakOnly);
  EXPECT_GT(both, 500);
  EXPECT_GT(neither, 60);
}
