// One programme of the constant-velocity feasibility check (2 variables, 19
// rows): on the general solver (CLP) object the check used to re-use for all
// its programmes, and on the two-variable solver it uses now.
#include <benchmark/benchmark.h>

#include "foundation/lp/TwoVariableLinearProgram.h"
#include "foundation/lp/qpOASESWrapper.h"

template <typename W>
static void feasibilityCheckProgramme(benchmark::State& state) {
  W w;
  typename W::Matrix A;
  typename W::RowVector lbA, ubA;
  typename W::VarVector g, lb, ub, x;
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

static void BM_FeasibilityCheckProgramme(benchmark::State& state) {
  feasibilityCheckProgramme<TOLMMotion::qpOASESWrapper<2, 19>>(state);
}
BENCHMARK(BM_FeasibilityCheckProgramme);

static void BM_FeasibilityCheckProgrammeTwoVariable(benchmark::State& state) {
  feasibilityCheckProgramme<TOLMMotion::TwoVariableLP<19>>(state);
}
BENCHMARK(BM_FeasibilityCheckProgrammeTwoVariable);
