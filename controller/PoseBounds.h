#pragma once
// Plausibility bounds of every pose the controller keeps or is sent: the TCP
// and its compensation, the reference frame (a pose, or its three teaching
// points and the frame made of them), the targets, relative steps and offsets
// of task moves, and the poses of an external task trajectory. A value
// outside them is a unit mix-up or a hostile client, never a place the arm
// can be sent: the command is refused with its caller's usual refusal and
// nothing changes. The refusal line names the value and the bound.
//
// The bounds, stated here only:
//   tool bound       each of x, y, z of a TCP or a TCP compensation within
//                    ±2 m of the flange;
//   workspace bound  each of x, y, z of a reference-frame origin, a teaching
//                    point, a task target, step or offset, an external task
//                    pose, within ±5 m;
//   angle bound      every angle u, v, w finite and within ±2π (one turn);
//                    the TCP and compensation angles kept are wrapped into
//                    (−π, π] (the same rotation);
//   reach bound      a task target's TCP, in base coordinates, no further
//                    from the shoulder (the point on joint 1's axis level with
//                    joint 2) than the arm's links laid end to end plus the
//                    tool: no joint position reaches beyond it.
// Lengths in m, angles in rad; pose arrays (x, y, z, u, v, w) as PoseArrays.h.
#include <cstddef>

#include <Eigen/Core>

#include "foundation/model/RobotSpecBounds.h"

namespace TOLMZorv {
namespace PoseBounds {

constexpr double kToolTranslation = RobotSpecBounds::kToolTranslation;  ///< m, 2
constexpr double kWorkspaceTranslation = 5.0;                           ///< m
constexpr double kAngle = 6.283185307179586;                            ///< rad

/// The line a refusal prints after its own text.
using Reason = BoundReason;

/// Checks a pose array against a translation bound (kToolTranslation or
/// kWorkspaceTranslation, named `boundName` in the reason) and the angle
/// bound. Empty reason when it is within both.
Reason checkPose(const double* pose, double translationBound, const char* boundName);
/// The same for a position only (x, y, z).
Reason checkPosition(const double* xyz, double translationBound, const char* boundName);
/// The reach bound of a TCP position in base coordinates with the tool
/// transform's position `toolOffset` (body 6, flange included).
Reason checkReach(const Eigen::Vector3d& tcpInBase, const Eigen::Vector3d& toolOffset);
/// Largest distance (m) of body 6's origin from the shoulder point.
double armReach();
/// The shoulder point of the reach bound, base coordinates, m.
Eigen::Vector3d shoulder();

/// An angle wrapped into (−π, π].
double wrapAngle(double angle);
/// Wraps the angles u, v, w of a pose array in place.
void wrapAngles(double* pose);

}  // namespace PoseBounds
}  // namespace TOLMZorv
