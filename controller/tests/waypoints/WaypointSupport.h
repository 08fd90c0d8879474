#pragma once
// Builders of waypoint requests for the tests, and an independent pose
// arithmetic (Eigen angle-axis products) to check the controller's resolution.
#include <Eigen/Geometry>
#include <initializer_list>

#include "controller/Waypoint.h"

namespace ZorvTesting {

using Vector6 = Eigen::Matrix<double, 6, 1>;

TOLMMotion::Waypoint jointWaypoint(const Vector6& q, int type = TOLMMotion::Waypoint::ABSOLUTE);
/// p: x, y, z (m), u, v, w (rad).
TOLMMotion::Waypoint taskWaypoint(const Vector6& p, int type = TOLMMotion::Waypoint::ABSOLUTE,
                                  int tBase = TOLMMotion::Waypoint::REFERENCE_FRAME);
/// Pairs every waypoint with the same segment time.
TOLMMotion::WaypointRequest request(std::initializer_list<TOLMMotion::Waypoint> waypoints, double segmentTime);
/// Rz(w)·Ry(v)·Rx(u) by angle-axis products.
Eigen::Matrix3d zyx(double u, double v, double w);
Vector6 v6(double a, double b, double c, double d, double e, double f);
/// Angle of the rotation from a to b, rad.
double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b);

}  // namespace ZorvTesting
