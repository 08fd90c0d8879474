#pragma once
// Checks of what a program or a pendant request gives for pick and place:
// the taught points (a single target, a pallet's corners, a pallet's custom
// positions), the TCP and the reference frame. Such a point is where the arm
// stood when it was taught, so a joint angle outside the joints' software
// range or a pose outside the pose bounds is a unit mix-up or a hostile
// client. The geometry would otherwise go on with it (the sine and cosine of
// 1e308 give some pose, and the inverse kinematics a joint position near it)
// and the arm would move to a place nobody taught.
//
// The ranges are the controller's: a joint angle is a number strictly inside
// the joint's software range (controller/SettingRanges.h); a task pose and a
// frame lie within the workspace and angle bounds, a TCP within the tool and
// angle bounds (controller/PoseBounds.h). Each check gives the text of the
// refusal, which names the point and the bound, or an empty text.
//
// Lengths m, angles rad (texts give joint angles in degrees). Any thread.
#include <string>

#include "programs/Point.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// `point`'s joint angles and task pose; `what` names the point ("The
/// target point of Pick/Place item 7").
std::string pointFault(const Point& point, const std::string& what);
/// A TCP (x, y, z, u, v, w).
std::string tcpFault(const double* tcp, const std::string& what);
/// A reference frame: kind 1 its pose, kinds 2 and 3 its three points; the
/// other kinds carry nothing to check.
std::string frameFault(int kind, const double (*points)[3], const double* pose, const std::string& what);

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
