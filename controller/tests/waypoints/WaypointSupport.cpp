/*
 * Builds waypoints and requests from plain vectors for the tests, and computes rotations with
 * Eigen alone, so that expected poses do not depend on the controller's own arithmetic. The
 * waypoint builders fill the joint or the task coordinates and leave the other set as Waypoint
 * constructs it.
 */
#include "WaypointSupport.h"

namespace ZorvTesting {

TOLMMotion::Waypoint jointWaypoint(const Vector6& q, int type) {
  TOLMMotion::Waypoint wp;
  for (int i = 0; i < 6; ++i) wp.q[i] = q[i];
  wp.type = type;
  return wp;
}

TOLMMotion::Waypoint taskWaypoint(const Vector6& p, int type, int tBase) {
  TOLMMotion::Waypoint wp;
  for (int i = 0; i < 6; ++i) wp.p[i] = p[i];
  wp.type = type;
  wp.tBase = tBase;
  return wp;
}

TOLMMotion::WaypointRequest request(std::initializer_list<TOLMMotion::Waypoint> waypoints, double segmentTime) {
  TOLMMotion::WaypointRequest r;
  for (const auto& wp : waypoints) r.emplace_back(wp, TOLMMotion::WaypointMoveInfo{segmentTime});
  return r;
}

Eigen::Matrix3d zyx(double u, double v, double w) {
  return (Eigen::AngleAxisd(w, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(v, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(u, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

Vector6 v6(double a, double b, double c, double d, double e, double f) {
  Vector6 v;
  v << a, b, c, d, e, f;
  return v;
}

double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // The transpose serves as the inverse, which holds for rotation matrices only. The angle carries
  // no sign, so swapping a and b gives the same result.
  return Eigen::AngleAxisd(a.transpose() * b).angle();
}

}  // namespace ZorvTesting
