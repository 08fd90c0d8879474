#pragma once
// What the joint law carries besides its model: per joint, the torque the
// model lacks (a load the tool entry leaves out, a tool entered that the arm
// does not carry, friction the model does not match, a hand resting on the
// arm), added to the law's command in every mode, N·m. One quantity per
// joint, owned here with its rules and their constants; the law hands it on
// from mode to mode, through stops, resets, direct teaching and a joint
// switched off: what the arm carries is still there.
//
// What the model lacks is seen by a momentum estimator of its own on the
// law's velocity error (the law's observer, which the collision check
// reads, is too slow to catch a release, and must not be fed what the hold
// takes up): its residual, plus what the law's own observer already takes
// out, is the torque nobody carries. Every joint turns its drive's inertia
// (hundreds of times a wrist link's), so a torque let go accelerates it at
// most bound / inertia, and the estimator sees it within a few cycles.
//
// The rule, situation by situation (`step` with its Tick, `releaseStanding`
// and `takeOver`, `teach`):
//
//   the joint                          the carried torque
//   ---------------------------------  ------------------------------------
//   moving under the law (it sags      follows what nobody carries: takes
//   under a load, is pushed, comes     it up at kTakeUpRate, lets it go at
//   back, follows its plan)            kLetGoRate (a load stays, a push
//                                      goes), within kBound
//   held at rest, what nobody carries  nothing: the hold's pull holds it
//   within half the model's Coulomb    (taken up, friction's reaction undid
//   friction                           the pull and crept to its edge)
//   standing while the law pulls it    takes up no more than kStandingTake
//   (its friction holds it, or an      beyond what it carried when it came
//   obstacle: the arm presses on       to stand, either way: an obstacle's
//   something)                         reaction to the pull reads as a
//                                      torque nobody carries however much is
//                                      taken up, and wound the press up to
//                                      the drive's bound
//   the law's target put where it      lets go of what it took up standing
//   stands (any stop, the hold taken   (and the law's observer of its
//   where the arm is, a motion begun)  estimate): what came with a contact
//   a motion that ends with the joint  the hold holds where it stands, not
//   standing off its plan's end by     where the plan got (heldBack)
//   more than the in-position band
//   the safe stop's gravity            as it was
//   compensation
//   direct teaching and the impedance  takes over what held the arm (the
//   mode taking over                   law's command beyond the model's
//                                      weight: the hold stands where the
//                                      arm is, after a contact it presses
//                                      nothing)
//   in direct teaching                 takes up what stays at
//                                      kTeachingTakeUp, faster with the
//                                      square of how far it exceeds what a
//                                      hand guides the joint with
//                                      (kHandTorque), never faster than the
//                                      hold; lets go as the hold does (a
//                                      part put in or taken out stays, a
//                                      hand's push goes), the last
//                                      kTeachingLetGoFloor of it as fast as
//                                      it takes up
//   a new mount                        takes up the model's change
//
// The hold's pull (kHoldPull): a held joint away from where it is held is
// pulled back no faster than this (the law sees at most kHoldPull / kv of
// error), whatever the gains.
//
// Bounds (kBound): what the joint's drive delivers at most. A joint whose
// drive gives all it has and that is dragged the other way stops the arm on
// its brakes (ZorvController::kOverloadSpeed).
//
// The collision check reads the torque that came since the motion, the
// hold or a reset began, whoever carries it (collisionEstimate): what nobody
// carries yet plus what the carried torque took up since, at half its size
// and with the lag of the law's observer, the estimate its thresholds were
// set on.
//
// Threads: whoever has the controller's state: the cycle, and a command's
// body it runs (a new mount hands its change of the model's torque to
// `takeUp` there).
// Nothing here allocates.
#include <Eigen/Core>

#include "controller/ZorvControllerFoundation.h"
#include "foundation/model/RobotSpecBounds.h"

namespace TOLMZorv {

class CarriedTorque {
 public:
  using Vector6d = Eigen::Matrix<double, 6, 1>;

  /// The torque each joint carries at most, N·m: its drive's limit (see
  /// above).
  static const double kBound[6];
  /// Rate (1/s) at which the carried torque takes up what the model lacks:
  /// a load set down is carried within a few hundredths of a second, the
  /// sag it leaves a fraction of a degree.
  static constexpr double kTakeUpRate = RobotSpecBounds::kLawCarryTakeUp;
  /// Rate (1/s) at which it lets go of what is gone: twice as fast, so that
  /// a push let go is gone before the joint has gathered speed.
  static constexpr double kLetGoRate = RobotSpecBounds::kLawCarryLetGo;
  /// The estimator's gain (1/s): it sees a torque come or go within
  /// 1/kEstimatorGain, a few cycles, well before the rates act on it.
  static constexpr double kEstimatorGain = RobotSpecBounds::kLawCarryEstimatorGain;
  /// The fastest a held joint is pulled back towards where it is held,
  /// rad/s, joints 1 to 6 (heavy links on joints 1 to 3).
  static constexpr double kHoldPull[6] = {0.5, 0.5, 0.5, 0.35, 0.35, 0.35};
  /// A joint comes to stand when it turns slower than kStandSpeed (rad/s),
  /// and stands until it has moved kStandBand (rad) from where it came to
  /// stand.
  static constexpr double kStandSpeed = 0.005;
  static constexpr double kStandBand = 0.0001;
  /// What a standing joint takes up towards the law's pull at most, N·m:
  /// the most friction a working gear has (RobotSpecBounds).
  static constexpr const double* kStandingTake = RobotSpecBounds::kMaxCoulombFriction;
  /// A joint carrying more than this (N·m) is named once in a line: the
  /// tool entry may leave out what the arm carries.
  static constexpr double kNotable[6] = {3.0, 3.0, 2.0, 1.0, 1.0, 0.5};

  /// Direct teaching takes up what nobody carries at kTeachingTakeUp (1/s),
  /// faster with the square of how far the torque exceeds kHandTorque
  /// (N·m), what a hand guides the joint with, and lets go as the hold does.
  static constexpr double kTeachingTakeUp = 6.0;
  static constexpr double kHandTorque[6] = {10.0, 10.0, 2.0, 0.4, 0.4, 0.4};
  /// Below this (N·m, a twentieth of kHandTorque) teaching lets go no faster
  /// than it takes up: a drive puts out its torque in steps (on the wrist
  /// about 0.01 N·m), and what nobody carries jumps by a step each time the
  /// command crosses one. Let go faster than taken up, the carried torque
  /// stayed on the low side of a step, and the wrist crept on at 0.2°/s
  /// under the step it lacked; at one rate both ways it carries the mean.
  static constexpr double kTeachingLetGoFloor[6] = {0.5, 0.5, 0.1, 0.02, 0.02, 0.02};

  /// The torque each joint's law adds, N·m.
  double torque[6] = {0, 0, 0, 0, 0, 0};
  /// What the law's observer estimates less what the carried torque took up
  /// since the running motion began, N·m: the collision check's input.
  double collisionEstimate[6] = {0, 0, 0, 0, 0, 0};

  /// The estimator at the control period `period` (s).
  void setPeriod(double period);
  /// The estimator's state, updated by the law's observer pass.
  Observer& estimator() { return estimator_; }
  /// Its last residual (N·m), for the pass's continuity.
  Vector6d& residual() { return residual_; }

  /// What the law's tick tells of joint i.
  struct Tick {
    double uncarried;     ///< N·m: the estimator's residual plus what the law's observer took out
    bool held;            ///< the hold holds the joint
    double coulomb;       ///< N·m: the model's Coulomb friction of the joint
    double q, qdot;       ///< rad, rad/s
    double error;         ///< rad: where the law pulls the joint less where it is
    double period;        ///< s
    double observerGain;  ///< 1/s: the law's observer's, for the collision estimate's lag
  };
  /// Joint i runs the law this tick: the carried torque follows what nobody
  /// carries as the table above says, and the collision estimate with it.
  void step(int i, const Tick& t);
  /// The in-position band of a motion's end (rad): a joint further than this
  /// from where its plan ended stands off it, held back.
  static constexpr double kHeldBack = 0.0008;
  /// Where a finished motion holds joint i: where its plan ended (`target`,
  /// rad), or where it stands (`q`) when held back short of it.
  static double heldPoint(double target, double q) { return std::fabs(target - q) < kHeldBack ? target : q; }
  /// Direct teaching and the impedance mode: joint i's carried torque
  /// follows `uncarried` (N·m, the estimator's residual) as a load stays and
  /// a push goes (see above).
  void teach(int i, double uncarried, double period);
  /// Direct teaching takes over from the law, which held joint i by `tau`
  /// (N·m) beyond the model's weight: that is what it carries.
  void takeOver(int i, double tau);
  /// Adds `tau` (N·m) to what joint i carries: a command changed the model's
  /// torque by −tau (a new mount).
  void takeUp(int i, double tau);
  /// A motion begins, the hold takes over or a reset holds the arm: the
  /// collision estimate counts afresh from what is carried and what nobody
  /// carries at the next tick of the law, or as the estimator sees it
  /// `settle` ticks of the law on, where it may not have settled (the law
  /// taking over from teaching or a stop, a switch-on: kSettleTicks, five
  /// times its time constant).
  void restartEstimate(int settle = 1);
  static constexpr int kSettleTicks = 25;
  /// The law's target is put where the joints stand (a stop, the hold taken
  /// where the arm is): what a standing joint took up towards its pull goes.
  /// The joints that stood (bit i: joint i + 1).
  unsigned releaseStanding();
  /// The error (rad) the hold's law sees for an error `error` at velocity
  /// gain `kv` (1/s): at most kHoldPull[i] / kv either way.
  static double heldError(int i, double error, double kv);
  /// Joints (bit i: joint i + 1) that carry more than kNotable and were not
  /// named yet; marks them named. A joint back under half of it may be named
  /// again.
  unsigned newlyNotable();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  Observer estimator_;
  Vector6d residual_ = Vector6d::Zero();
  double atMotionStart_[6] = {0, 0, 0, 0, 0, 0};
  /// What was taken up since the motion began, as the estimator sees it.
  double taken_[6] = {0, 0, 0, 0, 0, 0};
  /// What the collision estimate's input was when it started afresh, and
  /// the ticks of the law each joint's estimate still starts afresh at.
  double cameAtStart_[6] = {0, 0, 0, 0, 0, 0};
  int freshTicks_[6] = {0, 0, 0, 0, 0, 0};
  /// Whether each joint stands, where it came to stand and what it carried
  /// then.
  bool standing_[6] = {false, false, false, false, false, false};
  double standsAt_[6] = {0, 0, 0, 0, 0, 0};
  double standBase_[6] = {0, 0, 0, 0, 0, 0};
  unsigned named_ = 0;
};

}  // namespace TOLMZorv
