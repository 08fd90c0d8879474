#pragma once
// The controller's closed-form singularity measure of the arm.

namespace TOLMZorv {

/// jDet: the arm's Jacobian determinant (linear rows first, m³) in closed form
/// at the joint positions q (rad); near zero close to a singular pose. Joints 1
/// and 6 do not enter.
double zorvJacobianDeterminant(const double q[6]);

}  // namespace TOLMZorv
