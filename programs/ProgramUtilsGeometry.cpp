// Pick-and-place and pallet geometry on a copy of the controller's scratch
// arm model.
//
// The shared scratch task kinematics of the controller is read by the
// controller's conversions on other threads. A computation here therefore
// binds its pick-and-place TCP to a kinematics object of its own (bound
// exactly as _setTCPSim binds the shared one) and only touches the shared one
// at the end, to leave it at the zero TCP: a conversion or a second geometry
// call running meanwhile never sees this call's TCP, and this call never sees
// theirs.
#include <cmath>

#include <Eigen/Geometry>

#include "controller/ZorvController.h"
#include "programs/ProgramUtils.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

using TaskPosition = TOLMFoundation::CompositeHTransformTaskPosition;
using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Vector6d = Eigen::Matrix<double, 6, 1>;

/// v divided by its length; a zero vector stays zero.
Vec3 normalised(const Vec3& v) {
  const double s = v.squaredNorm();
  return s > 0.0 ? Vec3(v / std::sqrt(s)) : v;
}

/// The pallet vectors of the corner positions d0, d1, d2.
struct PalletAxes {
  Vec3 a;  ///< (d2 − d0) normalised: along size[0]
  Vec3 b;  ///< (d1 − d0) normalised: along size[1]
  Vec3 n;  ///< (d2 − d0) × (d1 − d0) normalised
  PalletAxes(const Vec3& d0, const Vec3& d1, const Vec3& d2)
      : a(normalised(d2 - d0)), b(normalised(d1 - d0)), n(normalised((d2 - d0).cross(d1 - d0))) {}
  /// Offset of a stroke (x, y, z amounts) along the pallet axes.
  Vec3 along(const double* o) const { return o[0] * a + o[1] * b + o[2] * n; }
};

/// The tool rotation R turned so that the axis of the approach direction lies
/// along the matching pallet axis; the tool's z axis (x and y codes) or x axis
/// (z codes), projected across that pallet axis, fixes the turn about it.
Mat3 alignToPallet(const Mat3& R, const PalletAxes& axes, ToolMoveInfo::Axis axis) {
  Vec3 c1, c2, c3;
  switch (axis) {
    case ToolMoveInfo::AXIS_X:
      c1 = axes.a;
      c3 = axes.a.cross(Vec3(R.col(2)).cross(axes.a));
      c2 = c3.cross(axes.a);
      break;
    case ToolMoveInfo::AXIS_Y:
      c2 = axes.b;
      c3 = axes.b.cross(Vec3(R.col(2)).cross(axes.b));
      c1 = axes.b.cross(c3);
      break;
    default:
      c3 = axes.n;
      c1 = axes.n.cross(Vec3(R.col(0)).cross(axes.n));
      c2 = axes.n.cross(c1);
      break;
  }
  Mat3 out;
  out.col(0) = normalised(c1);
  out.col(1) = normalised(c2);
  out.col(2) = normalised(c3);
  return out;
}

/// A copy of the scratch model with the pick-and-place TCP, for one call.
class WorkingModel {
 public:
  WorkingModel(ZorvController& controller, const double* tcp)
      : controller_(controller), model_(controller.scratchModel()) {
    controller_._setTCPSim(tcp, model_, kinematics_);
  }
  /// Whatever happened, the shared scratch kinematics ends at the zero TCP.
  ~WorkingModel() {
    static constexpr double kZeroTcp[6] = {0, 0, 0, 0, 0, 0};
    controller_._setTCPSim(kZeroTcp, model_, controller_.taskKinematicsSim);
  }
  WorkingModel(const WorkingModel&) = delete;
  WorkingModel& operator=(const WorkingModel&) = delete;

  /// TCP pose of the joint position q (rad).
  TaskPosition pose(const double* q) {
    seed(q);
    model_.update(true);
    TaskPosition out;
    kinematics_.kinematics(model_, out);
    return out;
  }
  void seed(const double* q) {
    for (int i = 0; i < 6; ++i) model_.q[i] = q[i];
  }
  /// Inverse kinematics from the joint position the model holds; the final
  /// iterate stays there, also when it fails.
  bool solve(const Mat3& R, const Vec3& p) { return controller_._inverse(model_, TaskPosition(R, p)); }
  /// Point (joints the model holds, pose (R, p)).
  void store(Point& point, const Mat3& R, const Vec3& p) const {
    point.setJointPoint(model_.q);
    point.setTaskPoint(TaskPosition(R, p));
  }

 private:
  ZorvController& controller_;
  Zorv7 model_;
  TaskKinematics kinematics_;
};

bool hasStrokes(const PnPBase* base) { return base && base->approach && base->retract; }

/// Pallet frame (x, y, z, rx, ry, rz): at d0, columns â, n × â and n.
void writePalletFrame(const Vec3& d0, const PalletAxes& axes, double* frame) {
  Mat3 R;
  R.col(0) = axes.a;
  R.col(1) = normalised(axes.n.cross(axes.a));
  R.col(2) = axes.n;
  Point p;
  p.setTaskPoint(TaskPosition(R, d0));
  for (int i = 0; i < 6; ++i) frame[i] = p.p[i];
}

}  // namespace

bool ProgramUtils::calcPnPPoint(ZorvController& controller, const Point& point, const PnPBase* base, PnPPoint& out,
                                const Point* palletPoints) {
  if (!hasStrokes(base)) return false;
  WorkingModel work(controller, base->tcp);
  double a[3], r[3];
  base->approach->getMoveOffset(a);
  base->retract->getMoveOffset(r);

  const TaskPosition taught = work.pose(point.q);
  const Mat3 Rt = taught.R;
  const Vec3 pt = taught.p;
  out.target = point;
  out.target.setTaskPoint(taught);

  if (!palletPoints) {
    // Offsets in the tool frame of the target; both solves start at the taught joints.
    const Vec3 approachAt = pt - Rt * Vec3(a[0], a[1], a[2]);
    work.seed(point.q);
    const bool approachOk = work.solve(Rt, approachAt);
    work.store(out.approach, Rt, approachAt);

    const Vec3 retractAt = pt + Rt * Vec3(r[0], r[1], r[2]);
    work.seed(point.q);
    const bool retractOk = work.solve(Rt, retractAt);
    work.store(out.retract, Rt, retractAt);
    return approachOk && retractOk;
  }

  // A custom position of a pallet: offsets along the pallet axes, the tool
  // aligned with the pallet, solves chained target → approach → retract.
  const PalletAxes axes(Vec3(work.pose(palletPoints[0].q).p), Vec3(work.pose(palletPoints[1].q).p),
                        Vec3(work.pose(palletPoints[2].q).p));
  const Mat3 Rn = alignToPallet(Rt, axes, ToolMoveInfo::axisOf(base->approach->direction));

  work.seed(palletPoints[0].q);
  const bool targetOk = work.solve(Rn, pt);
  work.store(out.target, Rn, pt);

  const Vec3 approachAt = pt - axes.along(a);
  const bool approachOk = work.solve(Rn, approachAt);
  work.store(out.approach, Rn, approachAt);

  const Vec3 retractAt = pt + axes.along(r);
  const bool retractOk = work.solve(Rn, retractAt);
  work.store(out.retract, Rn, retractAt);
  return targetOk && approachOk && retractOk;
}

bool ProgramUtils::checkPalletPoints(ZorvController& controller, const Pallet& pallet, const PnPBase* base) {
  if (!hasStrokes(base)) return false;
  WorkingModel work(controller, base->tcp);
  TaskPosition corners[3];
  for (int i = 0; i < 3; ++i) corners[i] = work.pose(pallet.points[i].q);
  const PalletAxes axes(corners[0].p, corners[1].p, corners[2].p);

  int column = 2;
  const Vec3* palletAxis = &axes.n;
  switch (ToolMoveInfo::axisOf(base->approach->direction)) {
    case ToolMoveInfo::AXIS_X:
      column = 0;
      palletAxis = &axes.a;
      break;
    case ToolMoveInfo::AXIS_Y:
      column = 1;
      palletAxis = &axes.b;
      break;
    default: break;
  }
  for (const TaskPosition& corner : corners) {
    const Mat3& R = corner.R;
    if (!(R.col(column).dot(*palletAxis) > 0.0)) return false;
  }
  return true;
}

void ProgramUtils::visitedPosition(int order, int size0, int size1, int k, int& i0, int& i1) {
  switch (order) {
    case 0:
      i1 = k / size0;
      i0 = k % size0;
      break;
    case 1:
      i0 = k / size1;
      i1 = k % size1;
      break;
    case 2:
      i1 = k / size0;
      i0 = (i1 % 2 == 0) ? k % size0 : size0 - 1 - k % size0;
      break;
    default:
      i0 = k / size1;
      i1 = (i0 % 2 == 0) ? k % size1 : size1 - 1 - k % size1;
      break;
  }
}

int ProgramUtils::calcPalletPoints(ZorvController& controller, const Pallet& pallet, const PnPBase* base,
                                   const std::map<int, Point>& customPoints, std::vector<PnPPoint>& out,
                                   double* palletFrame) {
  if (!hasStrokes(base)) return PALLET_NOT_COMPUTED;
  WorkingModel work(controller, base->tcp);

  // Compared as doubles, so that a product beyond the int range is refused too.
  const double size0 = pallet.size[0];
  const double size1 = pallet.size[1];
  if (!(size0 > 1.0 && size1 > 1.0 && size0 * size1 < kPalletPositionLimit)) return PALLET_INVALID_SIZE;
  if (static_cast<unsigned>(pallet.palletizingOrder) > 3u) return PALLET_INVALID_ORDER;

  double a[3], r[3];
  base->approach->getMoveOffset(a);
  base->retract->getMoveOffset(r);
  const ToolMoveInfo::Axis axis = ToolMoveInfo::axisOf(base->approach->direction);

  TaskPosition corners[3];
  for (int i = 0; i < 3; ++i) corners[i] = work.pose(pallet.points[i].q);
  const Vec3 d0 = corners[0].p;
  const PalletAxes axes(d0, corners[1].p, corners[2].p);
  const double stepA = (Vec3(corners[2].p) - d0).norm() / (size0 - 1.0);
  const double stepB = (Vec3(corners[1].p) - d0).norm() / (size1 - 1.0);

  Mat3 aligned[3];
  for (int i = 0; i < 3; ++i) aligned[i] = alignToPallet(corners[i].R, axes, axis);
  // Rotation steps along the two pallet axes; a grid rotation is one
  // exponential of the summed rotation vectors.
  const Vec3 wA = LieGroup::Rotation(aligned[0].transpose() * aligned[2]).expCoord() / (size0 - 1.0);
  const Vec3 wB = LieGroup::Rotation(aligned[0].transpose() * aligned[1]).expCoord() / (size1 - 1.0);

  const int n0 = pallet.size[0];
  const int n1 = pallet.size[1];
  const int count = n0 * n1;
  out.reserve(out.size() + count);

  int result = PALLET_OK;
  for (int k = 0; k < count; ++k) {
    Mat3 R;
    Vec3 p;
    const auto custom = customPoints.find(k);
    if (custom != customPoints.end()) {
      const double* c = custom->second.p;
      p = Vec3(c[0], c[1], c[2]);
      R = alignToPallet(LieGroup::Rotation(Vec3(c[5], c[4], c[3]), 2, 1, 0), axes, axis);
    } else {
      int i0 = 0, i1 = 0;
      visitedPosition(pallet.palletizingOrder, n0, n1, k, i0, i1);
      p = d0 + (i0 * stepA) * axes.a + (i1 * stepB) * axes.b;
      R = aligned[0] * LieGroup::Vector3D(i0 * wA + i1 * wB).exp();
    }

    PnPPoint point;
    work.seed(pallet.points[0].q);
    if (!work.solve(R, p)) {
      result = PALLET_TARGET_FAILED + k;
      break;
    }
    work.store(point.target, R, p);

    const Vec3 approachAt = p - axes.along(a);
    if (!work.solve(R, approachAt)) {
      result = PALLET_APPROACH_FAILED + k;
      break;
    }
    work.store(point.approach, R, approachAt);

    const Vec3 retractAt = p + axes.along(r);
    work.seed(point.target.q);
    if (!work.solve(R, retractAt)) {
      result = PALLET_RETRACT_FAILED + k;
      break;
    }
    work.store(point.retract, R, retractAt);
    out.push_back(point);
  }

  if (palletFrame) writePalletFrame(d0, axes, palletFrame);
  return result;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
