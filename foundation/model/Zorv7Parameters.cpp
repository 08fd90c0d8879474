/*
 * Holds the two constant sets of the arm, each built once on first request and then shared by
 * reference, with the streaming set derived from the control box set.
 */
#include "foundation/model/Zorv7Parameters.h"

namespace TOLMZorv {

namespace {

// Rotation rows shared by several joint frames.
constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
// kTurnA times kTurnB is the identity, so at zero angles bodies 4 and 6 have the base's axes
// again.
constexpr std::array<double, 9> kTurnA{0, 1, 0, 0, 0, -1, -1, 0, 0};
constexpr std::array<double, 9> kTurnB{0, 0, -1, 1, 0, 0, 0, -1, 0};

Zorv7Parameters makeControlBox() {
  Zorv7Parameters p;
  // Chained at zero angles, these offsets put body 6 at (0, −0.1865, 1.267) m.
  p.jointFrames = {{
      {kIdentity, {0.0, 0.0, 0.078}},
      {kTurnA, {0.0, -0.1098, 0.222}},
      {kIdentity, {-0.45, 0.0, -0.0326}},
      {kTurnB, {-0.266, 0.0, -0.0737}},
      {kTurnA, {0.0, -0.115, 0.084}},
      {kTurnB, {-0.167, 0.0, 0.068}},
  }};
  // The last three numbers of a row are Ixy, Iyz and Ixz; in row 1, −0.04854267 is Iyz.
  p.links = {{
      {1.59306955,
       {0.00104524, -3.79e-6, -0.01504615},
       0.00572623,
       0.00558959,
       0.00966674,
       2.51e-6,
       -1.4e-7,
       -0.0001138},
      {11.80301028,
       {0.0, -0.04732382, 0.20995867},
       0.15418559,
       0.12937017,
       0.05964415,
       -2.35e-6,
       -0.04854267,
       1.739e-5},
      {7.99292141, {6.01e-6, -0.16846227, 0.55216149}, 0.29362989, 0.28094142, 0.03620609, -4e-7, 0.03728952, 1.441e-5},
      {2.99134127,
       {4.441e-5, -0.00530098, 0.90122139},
       0.03427124,
       0.03408518,
       0.00450709,
       1.41e-6,
       0.00185907,
       7.43e-6},
      {2.12317035,
       {6.946e-5, -0.07574045, 1.09106511},
       0.00672334,
       0.00279246,
       0.00619341,
       3.9e-6,
       -0.00128342,
       1.46e-6},
      {2.28865091, {6.474e-5, -0.18327952, 1.1923619}, 0.00996598, 0.00979853, 0.00272125, 4e-8, -0.00093616, 3.31e-6},
      {0.40083918, {0.0, -0.18698743, 1.29812342}, 0.00043534, 0.00044549, 0.00059634, 1.3e-7, 5.1e-7, -2e-8},
  }};
  p.flangeOffset = 0.061;
  p.defaultHomeDeg = {0.0, -21.36, -127.0, 0.0, 60.25, -30.0};
  return p;
}

// Starts from a full copy, so a change to any value not overridden below reaches both sets.
Zorv7Parameters makeStreaming() {
  Zorv7Parameters p = makeControlBox();
  p.jointFrames[2].p[2] = -0.0321;
  p.jointFrames[4].p[1] = -0.1148;
  p.jointFrames[5].p[2] = 0.0682;
  p.links[1].com[2] = 0.270995867;
  return p;
}

}  // namespace

const Zorv7Parameters& Zorv7Parameters::controlBox() {
  // A local static is initialised on the first call, thread-safely, so other static objects can
  // use it during their own construction.
  static const Zorv7Parameters p = makeControlBox();
  return p;
}

const Zorv7Parameters& Zorv7Parameters::streaming() {
  static const Zorv7Parameters p = makeStreaming();
  return p;
}

}  // namespace TOLMZorv
