// One programme of the constant-velocity feasibility check (2 variables, 19
// rows) on the solver object the check re-uses for all its programmes.
#include <benchmark/benchmark.h>

#include "foundation/qpOASESWrapper.h"

static void BM_FeasibilityCheckProgramme(benchmark::State& state) {
  using W = TOLMMotion::qpOASESWrapper<2, 19>;
  W w;
  W::Matrix A;
  W::RowVector lbA, ubA;
  W::VarVector g, lb, ub, x;
  int k = 0;
  for (auto _ : state) {
    ++k;
    for (int i = 0; i < 6; ++i) {  // torque, acceleration and velocity rows
      A.row(i) << 0.5 + 0.1 * i + 1e-4 * (k % 7), 0.3 - 0.05 * i;
      lbA[i] = -20 - i;
      ubA[i] = 20 + i;
      A.row(6 + i) << 0.2 * i - 0.5, 0.4 + 0.02 * i;
      lbA[6 + i] = -100;
      ubA[6 + i] = 100;
      A.row(12 + i) << 0.3 + 0.05 * i, 0;
      lbA[12 + i] = 0;
      ubA[12 + i] = 7.7;
    }
    A.row(18) << 1, 2 * 0.0025;
    lbA[18] = 0;
    ubA[18] = 0.5;
    g << -1, 1e-9;
    lb << 0, -1e20;
    ub << 0.25, 1e20;
    benchmark::DoNotOptimize(w.solveLinearProblem(g, A, lb, ub, lbA, ubA, x));
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_FeasibilityCheckProgramme);
