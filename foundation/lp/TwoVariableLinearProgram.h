#pragma once
// Linear programmes in two variables, solved exactly in the plane:
//   minimise g'x  subject to  lbA <= A x <= ubA,  lb <= x <= ub
// with NC two-sided rows (A row-major, NC x 2). Values of magnitude 1e20 or
// more count as infinite, as for qpOASESWrapper (the general solver, on CLP),
// whose interface this one shares.
//
// Every bound is a half-plane; the optimum is found by the incremental
// algorithm of the plane: the optimum of the half-planes so far is kept, and
// a half-plane that cuts it off moves it onto its own boundary line, where a
// one-variable programme over the half-planes before it finds the new one.
// A few hundred multiply-adds for the constant-velocity check's 19 rows, no
// heap use, no iteration cap. Ties are broken towards smaller x0, then x1, so
// the answer is one definite vertex.
//
// An unbounded programme is one whose objective, the tie-break terms included,
// decreases without bound: the check's 1e-9 terms make a programme unbounded
// when their variable is free (the general solver may call such a programme
// solved, at a vertex optimal for the other terms).
#include <Eigen/Core>

namespace TOLMMotion {

/// The solver of any row count; rows with both bounds infinite are ignored.
struct TwoVariableLinearProgram {
  /// A row-major, rows x 2 (at most 64 rows). True and x at the optimum;
  /// false and x = 0 when the programme is infeasible or unbounded.
  static bool solve(int rows, const double* g, const double* A, const double* lb, const double* ub, const double* lbA,
                    const double* ubA, double* x);
};

template <int NC>
class TwoVariableLP {
 public:
  using VarVector = Eigen::Matrix<double, 2, 1>;
  using RowVector = Eigen::Matrix<double, NC, 1>;
  using Matrix = Eigen::Matrix<double, NC, 2, Eigen::RowMajor>;

  bool solveLinearProblem(const VarVector& g, const Matrix& A, const VarVector& lb, const VarVector& ub,
                          const RowVector& lbA, const RowVector& ubA, VarVector& x) {
    return TwoVariableLinearProgram::solve(NC, g.data(), A.data(), lb.data(), ub.data(), lbA.data(), ubA.data(),
                                           x.data());
  }
};

}  // namespace TOLMMotion
