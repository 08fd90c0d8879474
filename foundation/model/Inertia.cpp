/*
 * Does the arithmetic on a rigid body's mass, centre of mass and rotational inertia: assembling
 * the 6×6 form, merging two bodies and interpolating between them. Merging and blending shift
 * inertias between reference points with steiner and store the result through setRotational, which
 * marks the cached 6×6 matrix stale. bodyInertia rebuilds that matrix only while it is stale.
 */
#include "foundation/model/Inertia.h"

namespace TOLMFoundation {

Eigen::Matrix3d Inertia::rotational() const {
  Eigen::Matrix3d I;
  I << Ixx, Ixy, Ixz, Ixy, Iyy, Iyz, Ixz, Iyz, Izz;
  return I;
}

void Inertia::setRotational(const Eigen::Matrix3d& I) {
  Ixx = I(0, 0);
  Iyy = I(1, 1);
  Izz = I(2, 2);
  // One value is kept per mirrored pair, so any asymmetry is averaged out: 0.2 and 0.4 become 0.3.
  Ixy = 0.5 * (I(0, 1) + I(1, 0));
  Iyz = 0.5 * (I(1, 2) + I(2, 1));
  Ixz = 0.5 * (I(0, 2) + I(2, 0));
  spatialInertiaValid = false;
}

const LieGroup::Matrix6& Inertia::bodyInertia() {
  if (!spatialInertiaValid) {
    const Eigen::Matrix3d C = LieGroup::internal::skew(com);
    spatialInertia.topLeftCorner<3, 3>() = mass * Eigen::Matrix3d::Identity();
    spatialInertia.topRightCorner<3, 3>() = -mass * C;
    spatialInertia.bottomLeftCorner<3, 3>() = mass * C;
    spatialInertia.bottomRightCorner<3, 3>() = rotational() - mass * C * C;
    spatialInertiaValid = true;
  }
  return spatialInertia;
}

namespace {
// Inertia of a point mass m at offset d: m(|d|²I − d·dᵀ).
Eigen::Matrix3d steiner(double m, const Eigen::Vector3d& d) {
  Eigen::Matrix3d I = -m * d * d.transpose();
  I.diagonal().array() += m * d.squaredNorm();
  return I;
}
}  // namespace

void Inertia::addInertia(const Inertia& other, const LieGroup::HTransform& T) {
  const double m = mass + other.mass;
  // The negated test also stops on a NaN total.
  if (!(m > 0.0)) return;  // nothing to weigh the centres by
  const Eigen::Matrix3d R = T.R();
  const Eigen::Vector3d co = R * other.com + T.p();
  const double lambda = other.mass / m;
  const Eigen::Vector3d c = lambda * co + (1.0 - lambda) * com;
  const Eigen::Matrix3d Io = R * other.rotational() * R.transpose();
  const Eigen::Matrix3d I = rotational() + Io + steiner(mass, com - c) + steiner(other.mass, co - c);
  // Assigned only now because the sums above need the old mass and centre; setRotational then
  // invalidates the cache for all of them.
  mass = m;
  com = c;
  setRotational(I);
}

Inertia Inertia::blend(const Inertia& a, const Inertia& b, double s) {
  Inertia out;
  out.mass = (1.0 - s) * a.mass + s * b.mass;
  if (out.mass > 0.0) {
    const Eigen::Vector3d h = (1.0 - s) * a.mass * a.com + s * b.mass * b.com;
    out.com = h / out.mass;
    // Inertia about the origin of each, mixed, and taken back to the mixed
    // centre of mass.
    const Eigen::Matrix3d Io =
        (1.0 - s) * (a.rotational() + steiner(a.mass, a.com)) + s * (b.rotational() + steiner(b.mass, b.com));
    // The parallel-axis shift in reverse. Two 1 kg points at x = 1 and x = −1 with s = 0.5 give
    // mass 1, centre 0 and Iyy = 1.
    out.setRotational(Io - steiner(out.mass, out.com));
  }
  out.bodyInertia();
  return out;
}

}  // namespace TOLMFoundation
