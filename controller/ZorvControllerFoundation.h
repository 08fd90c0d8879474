#pragma once
// The foundation types the controller is made of, under the short names the
// controller's code uses.
#include "foundation/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/CompositeHTransformTaskPosition.h"
#include "foundation/CompositeHTransformTaskVelocity.h"
#include "foundation/ConstVelocityTaskmoveInterpolator.h"
#include "foundation/Controller.h"
#include "foundation/InterpolationData.h"
#include "foundation/JointMoveInterpolator.h"
#include "foundation/MomentumObserver.h"
#include "foundation/PathLengthInterpolator.h"
#include "foundation/RotationVelocityProfileInterpolator.h"
#include "foundation/TaskMoveInterpolator.h"
#include "foundation/TaskmovePathLengthInterpolator.h"
#include "foundation/VStopInterpolator.h"
#include "foundation/VelocityProfileInterpolator.h"
#include "foundation/Zorv7.h"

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
