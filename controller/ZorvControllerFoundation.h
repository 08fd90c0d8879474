#pragma once
// The foundation types the controller is made of, under the short names the
// controller's code uses.
#include "foundation/model/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/model/Controller.h"
#include "foundation/model/MomentumObserver.h"
#include "foundation/model/Zorv7.h"
#include "foundation/motion/JointMoveInterpolator.h"
#include "foundation/motion/RotationVelocityProfileInterpolator.h"
#include "foundation/motion/TaskMoveInterpolator.h"
#include "foundation/motion/VStopInterpolator.h"
#include "foundation/motion/VelocityProfileInterpolator.h"
#include "foundation/paths/ConstVelocityTaskmoveInterpolator.h"
#include "foundation/paths/PathLengthInterpolator.h"
#include "foundation/paths/TaskmovePathLengthInterpolator.h"
#include "foundation/sampled/InterpolationData.h"

namespace TOLMZorv {

using JointControlLaw = TOLMFoundation::JointController;
using TaskControlLaw = TOLMFoundation::TaskController;
using TaskKinematics = TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7>;
using Observer = TOLMFoundation::MomentumObserver<Zorv7>;
using StopRamp = TOLMFoundation::VStopInterpolator<6>;
using JointJogRamp = TOLMFoundation::VelocityProfileInterpolator<6>;
using PositionJogRamp = TOLMFoundation::VelocityProfileInterpolator<3>;
using RotationJogRamp = TOLMFoundation::RotationVelocityProfileInterpolator<PositionJogRamp>;
using JointPathInterpolator = TOLMFoundation::PathLengthInterpolator;
using TaskPathInterpolator = TOLMFoundation::TaskmovePathLengthInterpolator;
using ConstVelInterpolator = TOLMFoundation::ConstVelocityTaskmoveInterpolator;
using JointTimedInterpolator = TOLMFoundation::JointMoveInterpolator;
using TaskTimedInterpolator = TOLMFoundation::TaskMoveInterpolator;

}  // namespace TOLMZorv
