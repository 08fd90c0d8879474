#pragma once
// The controller's closed-form singularity measure of the arm.

namespace TOLMZorv {

/// jDet: closed-form Jacobian determinant of the joint positions q (rad),
/// near zero close to a singular configuration; joints 1 and 6 do not enter.
double zorvJacobianDeterminant(const double q[6]);

}  // namespace TOLMZorv
