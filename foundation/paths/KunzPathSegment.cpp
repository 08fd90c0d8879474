/*
 * Evaluates the pieces of a blended path by arc length: position, unit tangent and curvature
 * vector of a straight leg, a circular arc or a quintic Bezier blend. Both blends classify their
 * corner through the same helper and collapse to a zero-length piece at the corner when no curve
 * fits. Legs and arcs compute a sample directly from s. A Bezier blend instead keeps a curve
 * parameter u between calls, which updateParameter must advance before the sample is read.
 */
#include "foundation/paths/KunzPathSegment.h"

#include <algorithm>
#include <cmath>

namespace TOLMFoundation {

namespace {

constexpr double kPointTol = 1e-6;  // coincident points, collinear directions
// This is about 0.0116 rad short of a half turn and keeps tan(theta / 2) in the arc formulas below
// roughly 173.
constexpr double kMaxTurn = 3.13;   // rad; corners that turn back further are not blended

// A zero vector comes back unchanged instead of turning into NaN.
template <class V>
V normalisedOrSelf(const V& v) {
  const double n = v.norm();
  return n > 0.0 ? V(v / n) : v;
}

// Geometry of a corner shared by both blend kinds.
template <int N>
struct Corner {
  using Vector = Eigen::Matrix<double, N, 1>;
  Vector e1, e2;  // incoming and outgoing unit directions
  double dA = 0, dB = 0, c = 0, theta = 0;
  enum Shape { Degenerate, Straight, Reversal, Bend } shape = Degenerate;

  // theta is the change of direction: 0 goes straight on, pi / 2 is a right angle. The max guards
  // the root against a dot product that rounding pushed just above 1. On the early return e1 and
  // e2 are not set, so callers test shape before using them; a full reversal counts as Bend here
  // and is sorted out by the blends.
  Corner(const Vector& a, const Vector& corner, const Vector& b) {
    dA = (corner - a).norm();
    dB = (b - corner).norm();
    if (dA < kPointTol || dB < kPointTol) return;
    e1 = (corner - a) / dA;
    e2 = (b - corner) / dB;
    c = e1.dot(e2);
    theta = std::atan2(std::sqrt(std::max(0.0, 1.0 - c * c)), c);
    if (theta <= 1e-6 || (e1 - e2).norm() < kPointTol || c >= 1.0)
      shape = Straight;
    else
      shape = Bend;
  }
};

}  // namespace

// ---------------------------------------------------------------- straight

template <int N>
LinearPathSegment<N>::LinearPathSegment(const Vector& from, const Vector& to) : start(from), end(to) {
  this->length = (end - start).norm();
}

template <int N>
typename LinearPathSegment<N>::Vector LinearPathSegment<N>::getConfig(double s) const {
  // A zero-length leg would divide 0 by 0 below. Otherwise s is clamped, so values outside the leg
  // give its nearer end point.
  if (this->length == 0.0) return end;
  const double c = std::min(1.0, std::max(0.0, s / this->length));
  return c * end + (1.0 - c) * start;
}

template <int N>
typename LinearPathSegment<N>::Vector LinearPathSegment<N>::getTangent(double) const {
  if (this->length == 0.0) return Vector::Zero();
  return (end - start) / this->length;
}

// -------------------------------------------------------------------- arc

template <int N>
void CircularPathSegment<N>::makeDegenerate(const Vector& corner, bool straight) {
  // A radius of 1 keeps s / radius defined, and with zero axes every s yields the corner, a zero
  // tangent and zero curvature. The straight flag becomes blending, which tells the path whether
  // the corner may be passed without a stop.
  radius = 1.0;
  center = corner;
  x.setZero();
  y.setZero();
  this->length = 0.0;
  this->kappa = 0.0;
  blending = straight;
}

template <int N>
CircularPathSegment<N>::CircularPathSegment(const Vector& start, const Vector& corner, const Vector& end, double r) {
  const Corner<N> k(start, corner, end);
  if (k.shape != Corner<N>::Bend) {
    makeDegenerate(corner, true);
    return;
  }
  // A zero or negative radius asks for no blend: the motion stops at the corner.
  if ((k.e1 + k.e2).squaredNorm() < 1e-12 || k.c <= -1.0 || k.theta > kMaxTurn || !(r > 0.0)) {
    makeDegenerate(corner, false);
    return;
  }
  const double half = k.theta / 2.0;
  // An arc of radius r touches the legs r * tan(theta / 2) away from the corner, so the shorter
  // leg sets the largest radius that fits. At a right angle with 0.5 m on both sides, r = 0.8 is
  // cut to 0.5 and the arc is 0.785 m long.
  const double rFit = std::min(k.dA, k.dB) / std::tan(half);
  radius = std::min(r, rFit);
  const double t = r < rFit ? r * std::tan(half) : std::min(k.dA, k.dB);
  this->length = k.theta * radius;
  // The centre lies on the inner bisector of the corner. x points from it to the start of the arc
  // and y is the incoming direction, so s = 0 gives the touching point with tangent e1 and the
  // path joins the leg smoothly.
  center = corner + normalisedOrSelf(Vector(k.e2 - k.e1)) * radius / std::cos(half);
  x = normalisedOrSelf(Vector(corner - t * k.e1 - center));
  y = k.e1;
  this->kappa = 1.0 / radius;
  blending = true;
}

template <int N>
typename CircularPathSegment<N>::Vector CircularPathSegment<N>::getConfig(double s) const {
  const double phi = s / radius;
  return center + radius * (std::cos(phi) * x + std::sin(phi) * y);
}

template <int N>
typename CircularPathSegment<N>::Vector CircularPathSegment<N>::getTangent(double s) const {
  const double phi = s / radius;
  return std::cos(phi) * y - std::sin(phi) * x;
}

template <int N>
typename CircularPathSegment<N>::Vector CircularPathSegment<N>::getCurvature(double s) const {
  const double phi = s / radius;
  return -(1.0 / radius) * (std::sin(phi) * y + std::cos(phi) * x);
}

template <int N>
std::vector<double> CircularPathSegment<N>::getSwitchingPoints() const {
  std::vector<double> points;
  for (int i = 0; i < N; ++i) {
    // On an axis the tangent component vanishes where tan(phi) = y / x, and this repeats every pi.
    // Negative angles are therefore moved up by pi: -0.785 becomes 2.356. The arc turns less than
    // pi, so one candidate per axis is enough.
    double a = std::atan2(y[i], x[i]);
    if (a < 0.0) a += M_PI;
    const double s = a * radius;
    if (s < this->length) points.push_back(s);
  }
  std::sort(points.begin(), points.end());
  return points;
}

// ----------------------------------------------------------------- Bezier

template <int N>
BezierCircularPathSegment<N>::BezierCircularPathSegment() {
  for (Vector& p : controlPoints) p.setZero();
}

template <int N>
void BezierCircularPathSegment<N>::makeDegenerate(const Vector& corner, bool straight) {
  // Only P5 is read for a zero-length blend; all points at the corner keep
  // every evaluation defined anyway.
  for (Vector& p : controlPoints) p = corner;
  this->length = 0.0;
  this->kappa = 0.0;
  blending = straight;
}

template <int N>
BezierCircularPathSegment<N>::BezierCircularPathSegment(const Vector& start, const Vector& corner, const Vector& end,
                                                        double distance, double samplePeriod)
    : period(samplePeriod) {
  const Corner<N> k(start, corner, end);
  if (k.shape != Corner<N>::Bend) {
    makeDegenerate(corner, true);
    return;
  }
  if ((k.e1 + k.e2).norm() < kPointTol || k.theta > kMaxTurn || k.c <= -1.0 || !(distance > 0.0)) {
    makeDegenerate(corner, false);
    return;
  }

  // The blend size is the distance from the corner at which the curve leaves and rejoins the legs,
  // not a radius.
  const double d = std::min(distance, std::min(k.dA, k.dB));
  Vector* P = controlPoints;
  P[0] = corner - d * k.e1;
  P[5] = corner + d * k.e2;
  // a makes the parametric speed at the middle, |B'(1/2)|, equal to the end
  // speed 5a, so that u runs nearly proportional to arc length.
  const Vector S = k.e1 + k.e2;
  const Vector D = P[5] - P[0];
  // With the control points set below, B'(1/2) is 5/16 * (6D - 7aS). Setting its length to 5a
  // gives q * a^2 + 84 * a * (S.D) - 36 * |D|^2 = 0, whose roots are written here scaled by 5. S
  // is at most 2 long, so q is at least 60 and the division is defined. For a right angle with d =
  // 1, q = 158 and k1 = 840, which gives a = 0.328; the other root is negative and dropped.
  const double q = 256.0 - 49.0 * S.squaredNorm();
  const double k1 = 420.0 * S.dot(D);
  const double disc = k1 * k1 + 3600.0 * q * D.squaredNorm();
  double a = -1.0;
  if (disc >= 0.0) {
    const double roots[2] = {(std::sqrt(disc) - k1) / (10.0 * q), -(k1 + std::sqrt(disc)) / (10.0 * q)};
    for (double root : roots)
      if (root > 0.0 && root <= d) a = std::max(a, root);
  }
  if (a <= 0.0) {
    makeDegenerate(corner, false);
    return;
  }
  // Three evenly spaced points on the leg at either end make the second derivative zero there, so
  // curvature starts and ends at 0 and does not jump where the blend meets a straight leg.
  P[1] = P[0] + a * k.e1;
  P[2] = P[0] + 2.0 * a * k.e1;
  P[4] = P[5] - a * k.e2;
  P[3] = P[5] - 2.0 * a * k.e2;

  // The length has no simple closed form, so 200 chords over u = 0 to 1 are summed. This leaves
  // the running parameter u untouched.
  double len = 0.0;
  Vector prev = getConfigfromu(0.0);
  for (int i = 1; i <= 200; ++i) {
    const Vector next = getConfigfromu(i * 0.005);
    len += (next - prev).norm();
    prev = next;
  }
  this->length = len;
  this->kappa = curvatureMagnitude(0.5);
  blending = true;
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getConfigfromu(double t) const {
  const double s = 1.0 - t;
  const double b[6] = {s * s * s * s * s,      5 * t * s * s * s * s, 10 * t * t * s * s * s,
                       10 * t * t * t * s * s, 5 * t * t * t * t * s, t * t * t * t * t};
  Vector p = Vector::Zero();
  for (int k = 0; k < 6; ++k) p += b[k] * controlPoints[k];
  return p;
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getTangentfromu(double t) const {
  const double s = 1.0 - t;
  const double b[5] = {s * s * s * s, 4 * t * s * s * s, 6 * t * t * s * s, 4 * t * t * t * s, t * t * t * t};
  Vector d = Vector::Zero();
  for (int k = 0; k < 5; ++k) d += b[k] * (controlPoints[k + 1] - controlPoints[k]);
  return 5.0 * d;
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getCurvaturefromu(double t) const {
  const double s = 1.0 - t;
  const double b[4] = {s * s * s, 3 * t * s * s, 3 * t * t * s, t * t * t};
  Vector d = Vector::Zero();
  for (int k = 0; k < 4; ++k) d += b[k] * (controlPoints[k + 2] - 2.0 * controlPoints[k + 1] + controlPoints[k]);
  return 20.0 * d;
}

template <int N>
double BezierCircularPathSegment<N>::curvatureMagnitude(double t) const {
  const Vector d1 = getTangentfromu(t);
  const Vector d2 = getCurvaturefromu(t);
  const double n1 = d1.norm(), n2 = d2.norm();
  // A zero second derivative, as at both ends of a blend, means no curvature; the test also avoids
  // dividing by zero.
  if (n1 == 0.0 || n2 == 0.0) return 0.0;
  const double cosPsi = d1.dot(d2) / (n1 * n2);
  const double sinPsi = cosPsi >= 1.0 ? 0.0 : std::sqrt(std::max(0.0, 1.0 - cosPsi * cosPsi));
  return n2 * sinPsi / (n1 * n1);
}

template <int N>
void BezierCircularPathSegment<N>::updateParameter(double s) {
  // One explicit step turns arc length into curve parameter: with |B'(u)| = 2, moving 0.01 along
  // the path advances u by 0.005. s is local to this blend, and the step starts from the s of the
  // previous call, so samples must come in sequence.
  const double ds = s - lastS;
  lastDs = ds;
  lastS = s;
  const double speed = getTangentfromu(u).norm();
  // u is held in [0, 1]: an unclamped explicit step overshoots at the blend
  // end and would leave the curve before the lookup passes to the next leg.
  const double next = speed > 0.0 ? std::min(1.0, std::max(0.0, u + ds / speed)) : u;
  lastDu = next - u;
  u = next;
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getConfig(double s) const {
  // Away from the exact end the result depends on u, not on s. The end test lets the path builder
  // read the last point of a new blend without stepping u through it.
  return s == this->length ? controlPoints[5] : getConfigfromu(u);
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getTangent(double) const {
  return normalisedOrSelf(getTangentfromu(u));
}

template <int N>
typename BezierCircularPathSegment<N>::Vector BezierCircularPathSegment<N>::getCurvature(double) const {
  // The exact arc-length curvature: the part of B'' normal to the tangent over
  // |B'|^2. Its magnitude is the figure |B''| sin(psi) / |B'|^2; it needs no
  // earlier sample, so the first sample of a blend has its curvature too.
  const Vector d1 = getTangentfromu(u);
  const double n1 = d1.squaredNorm();
  if (n1 == 0.0) return Vector::Zero();
  const Vector d2 = getCurvaturefromu(u);
  const double mag = curvatureMagnitude(u);
  if (mag == 0.0) return Vector::Zero();
  // Removing the part of B'' along the tangent leaves the direction towards the inside of the
  // bend, which is then scaled to the curvature magnitude.
  const Vector normal = d2 - d1 * (d1.dot(d2) / n1);
  const double nn = normal.norm();
  return nn > 0.0 ? Vector(normal * (mag / nn)) : Vector::Zero();
}

template class LinearPathSegment<3>;
template class LinearPathSegment<6>;
template class CircularPathSegment<3>;
template class CircularPathSegment<6>;
template class BezierCircularPathSegment<3>;
template class BezierCircularPathSegment<6>;

}  // namespace TOLMFoundation
