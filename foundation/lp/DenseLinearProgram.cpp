#include <coin/ClpSimplex.hpp>
#include <coin/CoinFinite.hpp>

#include <vector>

#include "foundation/lp/qpOASESWrapper.h"

namespace TOLMMotion {

namespace {
// The check states infinity as 1e20 or more.
constexpr double kInfinity = 1e20;

double bound(double v) {
  if (v >= kInfinity) return COIN_DBL_MAX;
  if (v <= -kInfinity) return -COIN_DBL_MAX;
  return v;
}
}  // namespace

struct DenseLinearProgram::Impl {
  int nv, nc, maxIterations;
  ClpSimplex model;
  // Column-major copy of A with every element present, so the structure of
  // the loaded matrix never changes between programmes.
  std::vector<CoinBigIndex> start;
  std::vector<int> index;
  std::vector<double> value, colLower, colUpper, rowLower, rowUpper, objective;

  Impl(int v, int c, int iterations)
      : nv(v),
        nc(c),
        maxIterations(iterations),
        start(v + 1),
        index(static_cast<size_t>(v) * c),
        value(static_cast<size_t>(v) * c),
        colLower(v),
        colUpper(v),
        rowLower(c),
        rowUpper(c),
        objective(v) {
    for (int j = 0; j <= nv; ++j) start[j] = static_cast<CoinBigIndex>(j) * nc;
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nc; ++i) index[static_cast<size_t>(j) * nc + i] = i;
    model.setLogLevel(0);
    model.messageHandler()->setLogLevel(0);
  }
};

DenseLinearProgram::DenseLinearProgram(int numVariables, int numRows, int maxIterations)
    : impl_(new Impl(numVariables, numRows, maxIterations)) {}

DenseLinearProgram::~DenseLinearProgram() = default;

bool DenseLinearProgram::solve(const double* g, const double* A, const double* lb, const double* ub, const double* lbA,
                               const double* ubA, double* x) {
  Impl& p = *impl_;
  for (int j = 0; j < p.nv; ++j) {
    p.objective[j] = g[j];
    p.colLower[j] = bound(lb[j]);
    p.colUpper[j] = bound(ub[j]);
    for (int i = 0; i < p.nc; ++i) p.value[static_cast<size_t>(j) * p.nc + i] = A[static_cast<size_t>(i) * p.nv + j];
  }
  for (int i = 0; i < p.nc; ++i) {
    p.rowLower[i] = bound(lbA[i]);
    p.rowUpper[i] = bound(ubA[i]);
  }
  p.model.loadProblem(p.nv, p.nc, p.start.data(), p.index.data(), p.value.data(), p.colLower.data(), p.colUpper.data(),
                      p.objective.data(), p.rowLower.data(), p.rowUpper.data());
  p.model.setLogLevel(0);
  p.model.setMaximumIterations(p.maxIterations);
  // The primal simplex: on programmes of this shape the dual one was seen to
  // call feasible programmes infeasible and unbounded ones optimal. Unscaled:
  // with the check's mixed magnitudes (a reachability row with a 2·Δs of a
  // few 1e-4 beside joint rows of 1e1) the scaled problem was seen to stop
  // "optimal" at a vertex the unscaled one does not accept (secondary status
  // 3), returning the start point.
  p.model.scaling(0);
  p.model.setSecondaryStatus(0);  // loadProblem keeps the last programme's
  p.model.primal();
  // Secondary 2 to 4: optimal only for a scaled problem, not for the real one.
  const int secondary = p.model.secondaryStatus();
  const bool ok = p.model.isProvenOptimal() && !(secondary >= 2 && secondary <= 4);
  const double* solution = p.model.primalColumnSolution();
  for (int j = 0; j < p.nv; ++j) x[j] = ok ? solution[j] : 0.0;
  return ok;
}

}  // namespace TOLMMotion
