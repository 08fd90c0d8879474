#pragma once
// Segments of a blended path, parameterised by arc length s measured from the
// segment's own start, in an N-dimensional space (N = 6: joints, or task
// position plus rotation vector; N = 3: Cartesian position or rotation vector).
// Units are those of the space (rad for joints, m for positions).
//
// Evaluation runs in the real-time cycle: fixed-size vectors only, no
// allocation (only getSwitchingPoints and clonePtr allocate).
#include <Eigen/Core>
#include <vector>

namespace TOLMFoundation {

template <int N>
class KunzPathSegment {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = Eigen::Matrix<double, N, 1>;

  double position = 0.0;  // path length at which the segment starts (set by the path)
  double length = 0.0;    // arc length; 0 for a degenerate segment
  double kappa = 0.0;     // curvature figure: 0 straight, 1/radius arc, mid-curve value of a Bezier blend

  virtual ~KunzPathSegment() = default;
  virtual Vector getConfig(double s) const = 0;
  virtual Vector getTangent(double s) const = 0;
  /// Curvature vector: second derivative of the point by arc length.
  virtual Vector getCurvature(double s) const = 0;
  virtual Vector getConfigfromu(double u) const = 0;
  virtual Vector getTangentfromu(double u) const = 0;
  virtual Vector getCurvaturefromu(double u) const = 0;
  /// Call with s before reading point, tangent or curvature at s (only the
  /// Bezier blend keeps a parameter state that follows s).
  virtual void updateParameter(double s) = 0;
  /// Local arc lengths where a coordinate of the tangent crosses zero.
  virtual std::vector<double> getSwitchingPoints() const = 0;
  virtual bool isBlending() const = 0;
  /// Heap copy (16-byte aligned) owned by the caller.
  virtual KunzPathSegment* clonePtr() const = 0;

 protected:
  KunzPathSegment() = default;
  KunzPathSegment(const KunzPathSegment&) = default;
  KunzPathSegment& operator=(const KunzPathSegment&) = default;
};

template <int N>
class LinearPathSegment : public KunzPathSegment<N> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = typename KunzPathSegment<N>::Vector;

  Vector start = Vector::Zero();
  Vector end = Vector::Zero();
  bool blending = false;

  LinearPathSegment() = default;
  LinearPathSegment(const Vector& from, const Vector& to);

  Vector getConfig(double s) const override;
  Vector getTangent(double s) const override;
  Vector getCurvature(double) const override { return Vector::Zero(); }
  Vector getConfigfromu(double) const override { return Vector::Zero(); }
  Vector getTangentfromu(double) const override { return Vector::Zero(); }
  Vector getCurvaturefromu(double) const override { return Vector::Zero(); }
  void updateParameter(double) override {}
  std::vector<double> getSwitchingPoints() const override { return {}; }
  bool isBlending() const override { return blending; }
  KunzPathSegment<N>* clonePtr() const override { return new LinearPathSegment(*this); }
};

/// Circular arc replacing the corner between two lines: tangent to the
/// incoming line (from `start` towards `corner`) and to the outgoing one.
template <int N>
class CircularPathSegment : public KunzPathSegment<N> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = typename KunzPathSegment<N>::Vector;

  double radius = 1.0;
  bool blending = true;
  Vector center = Vector::Zero();
  Vector x = Vector::Zero();  // unit vector from the centre to the arc's first point
  Vector y = Vector::Zero();  // unit tangent at the first point (the incoming direction)

  CircularPathSegment() = default;
  /// `start` and `end` are points on the two legs (the paths pass the leg
  /// midpoints); `r` the wanted radius, reduced when the legs are too short.
  CircularPathSegment(const Vector& start, const Vector& corner, const Vector& end, double r);

  Vector getConfig(double s) const override;
  Vector getTangent(double s) const override;
  Vector getCurvature(double s) const override;
  Vector getConfigfromu(double) const override { return Vector::Zero(); }
  Vector getTangentfromu(double) const override { return Vector::Zero(); }
  Vector getCurvaturefromu(double) const override { return Vector::Zero(); }
  void updateParameter(double) override {}
  std::vector<double> getSwitchingPoints() const override;
  bool isBlending() const override { return blending; }
  KunzPathSegment<N>* clonePtr() const override { return new CircularPathSegment(*this); }

 private:
  void makeDegenerate(const Vector& corner, bool straight);
};

/// Quintic Bezier corner blend with zero curvature at both ends, leaving and
/// rejoining the lines at distance `distance` from the corner. Its curve
/// parameter u follows the arc length through updateParameter, one step per
/// sample, so a blend must be sampled forward in arc length.
template <int N>
class BezierCircularPathSegment : public KunzPathSegment<N> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = typename KunzPathSegment<N>::Vector;

  bool blending = true;
  double u = 0.0;       // current curve parameter, kept in [0, 1]
  double lastS = 0.0;   // local arc length of the last updateParameter
  double lastDu = 0.0;  // last parameter step
  double lastDs = 0.0;  // last arc-length step
  double period = 0.0;  // sampling period given by the owner, s
  Vector controlPoints[6];

  BezierCircularPathSegment();
  BezierCircularPathSegment(const Vector& start, const Vector& corner, const Vector& end, double distance,
                            double samplePeriod);

  Vector getConfig(double s) const override;
  Vector getTangent(double s) const override;
  Vector getCurvature(double s) const override;
  Vector getConfigfromu(double uu) const override;
  Vector getTangentfromu(double uu) const override;
  Vector getCurvaturefromu(double uu) const override;
  void updateParameter(double s) override;
  std::vector<double> getSwitchingPoints() const override { return {}; }
  bool isBlending() const override { return blending; }
  KunzPathSegment<N>* clonePtr() const override { return new BezierCircularPathSegment(*this); }

 private:
  void makeDegenerate(const Vector& corner, bool straight);
  double curvatureMagnitude(double uu) const;
};

extern template class LinearPathSegment<3>;
extern template class LinearPathSegment<6>;
extern template class CircularPathSegment<3>;
extern template class CircularPathSegment<6>;
extern template class BezierCircularPathSegment<3>;
extern template class BezierCircularPathSegment<6>;

}  // namespace TOLMFoundation
