#pragma once
// Dense linear programmes of the constant-velocity feasibility check:
//   minimise g'x  subject to  lbA <= A x <= ubA,  lb <= x <= ub
// with NV variables and NC two-sided rows. Values of magnitude 1e20 or more
// count as infinite. One solver object is built per check and re-used for
// every programme; the solve is cold (no warm start from the last programme).
#include <Eigen/Core>
#include <memory>

namespace TOLMMotion {

/// The solver behind qpOASESWrapper, for any size.
class DenseLinearProgram {
 public:
  DenseLinearProgram(int numVariables, int numRows, int maxIterations = 100);
  ~DenseLinearProgram();
  DenseLinearProgram(const DenseLinearProgram&) = delete;
  DenseLinearProgram& operator=(const DenseLinearProgram&) = delete;

  /// A is row-major, numRows x numVariables. True and x at the optimum when
  /// the programme has a proven optimum; otherwise false and x all zero
  /// (infeasible, unbounded, or the iteration cap reached).
  bool solve(const double* g, const double* A, const double* lb, const double* ub, const double* lbA, const double* ubA,
             double* x);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <int NV, int NC>
class qpOASESWrapper {
 public:
  using VarVector = Eigen::Matrix<double, NV, 1>;
  using RowVector = Eigen::Matrix<double, NC, 1>;
  using Matrix = Eigen::Matrix<double, NC, NV, Eigen::RowMajor>;

  qpOASESWrapper() : lp_(NV, NC, 100) {}

  bool solveLinearProblem(const VarVector& g, const Matrix& A, const VarVector& lb, const VarVector& ub,
                          const RowVector& lbA, const RowVector& ubA, VarVector& x) {
    return lp_.solve(g.data(), A.data(), lb.data(), ub.data(), lbA.data(), ubA.data(), x.data());
  }

 private:
  DenseLinearProgram lp_;
};

}  // namespace TOLMMotion
