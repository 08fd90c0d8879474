#pragma once
// A control law object as the robot controller owns it: the law of type Law
// over N axes, with the position, velocity, acceleration and force types of
// its space. Construction gives the law's starting values (zero gains and
// accumulators, robust flag set); the owner sets gains and period.
#include "foundation/model/CompositeHTransformTaskController.h"
#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/model/PositionController.h"

namespace TOLMFoundation {

template <int N, typename Law, typename Position, typename Velocity, typename Acceleration, typename Force>
class Controller : public Law {
 public:
  Controller() { static_cast<ControlLawState<N>&>(*this).initialise(); }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using JointController = Controller<6, PositionController<6>, Eigen::Matrix<double, 6, 1>, Eigen::Matrix<double, 6, 1>,
                                   Eigen::Matrix<double, 6, 1>, Eigen::Matrix<double, 6, 1>>;
using TaskController =
    Controller<6, CompositeHTransformTaskController, CompositeHTransformTaskPosition, CompositeHTransformTaskVelocity,
               CompositeHTransformTaskVelocity, CompositeHTransformTaskForce>;

}  // namespace TOLMFoundation
