#include "controller/CarriedTorque.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

const double CarriedTorque::kBound[6] = {ZORV_DRIVE_PEAK_TORQUE[0], ZORV_DRIVE_PEAK_TORQUE[1],
                                         ZORV_DRIVE_PEAK_TORQUE[2], ZORV_DRIVE_PEAK_TORQUE[3],
                                         ZORV_DRIVE_PEAK_TORQUE[4], ZORV_DRIVE_PEAK_TORQUE[5]};

void CarriedTorque::setPeriod(double period) {
  for (int i = 0; i < 6; ++i) estimator_.gain[i] = kEstimatorGain / (1.0 + kEstimatorGain * period);
  estimator_.period = period;
}

void CarriedTorque::step(int i, const Tick& t) {
  const double uncarried = t.uncarried, period = t.period, observerGain = t.observerGain, q = t.q, qdot = t.qdot,
               error = t.error;
  if (!std::isfinite(uncarried)) return;
  const double c = torque[i];
  // The collision estimate first, from what was carried before this tick:
  // the torque that came since the motion began, half of it, through the
  // law's observer's lag (its residual settles at half a torque that comes,
  // at twice its gain).
  // What the carried torque took up since, as the estimator sees it (with
  // its lag: compared with what it has not seen yet, a load taken up would
  // read as more than came).
  taken_[i] += std::min(1.0, estimator_.gain[i] * period) * ((c - atMotionStart_[i]) - taken_[i]);
  // Afresh: what nobody carries now is no torque that came, until the
  // estimator has settled on it (a hand that let go of the arm as teaching
  // ended, a reset's switch-on).
  if (freshTicks_[i] > 0) {
    --freshTicks_[i];
    cameAtStart_[i] = uncarried - taken_[i];
    collisionEstimate[i] = 0.0;
  }
  const double came = uncarried - taken_[i] - cameAtStart_[i];
  const double lag = std::min(1.0, 2.0 * observerGain * period);
  collisionEstimate[i] += lag * (0.5 * came - collisionEstimate[i]);
  // Whether the joint stands: it comes to stand when it turns slower than
  // kStandSpeed, and moves again once it has left the spot where it came to
  // stand by more than kStandBand (a speed alone would flicker with the
  // encoder's steps).
  // A standing joint still giving way (a load still sagging it) stands
  // where it has got to.
  if (standing_[i] && !(std::fabs(q - standsAt_[i]) <= kStandBand)) standing_[i] = false;
  if (standing_[i] && (standsAt_[i] - q) * error > 0.0) {
    standsAt_[i] = q;
    standBase_[i] = c;
  }
  if (!standing_[i] && std::fabs(qdot) <= kStandSpeed && std::isfinite(q)) {
    standing_[i] = true;
    standsAt_[i] = q;
    standBase_[i] = c;
  }
  // A joint held at rest by its friction reads as carrying what its
  // friction holds: whatever the law pulls it with, the estimator sees an
  // equal torque against it. Taken up, that undid the hold's own pull (the
  // joint stayed where friction caught it) and crept up to the friction's
  // edge, where in direct teaching it cancelled the friction of the next
  // push and the arm glided on. So what lies within half the model's
  // Coulomb friction (which the arm has at least) is left to the hold's
  // pull.
  const double friction = t.held ? 0.5 * t.coulomb : 0.0;
  const double beyond = uncarried > friction    ? uncarried - friction
                        : uncarried < -friction ? uncarried + friction
                                                : 0.0;
  if (beyond == 0.0) return;
  // Carrying it all would change the torque by −beyond: less of it is a
  // release, more of it a load.
  const bool lettingGo = c * beyond > 0.0;
  double next = c - (lettingGo ? kLetGoRate : kTakeUpRate) * period * beyond;
  // Let go to nothing at most; what lies beyond is taken up from there.
  if (lettingGo && next * c < 0.0) next = 0.0;
  // A joint that stands is held: by its friction, which a little more
  // carried torque overcomes, or by an obstacle, whose reaction to the law's
  // pull the estimator sees as a torque nobody carries however much is
  // taken up (the obstacle takes it all). So a standing joint takes up no
  // more than kStandingTake beyond what it carried when it came to stand,
  // either way.
  if (standing_[i]) {
    const double lo = std::min(c, standBase_[i] - kStandingTake[i]);
    const double hi = std::max(c, standBase_[i] + kStandingTake[i]);
    next = std::clamp(next, lo, hi);
  }
  torque[i] = std::clamp(next, -kBound[i], kBound[i]);
}

void CarriedTorque::teach(int i, double uncarried, double period) {
  if (!std::isfinite(uncarried)) return;
  const double c = torque[i];
  const bool lettingGo = c * uncarried > 0.0;
  // Never faster than the hold takes up and lets go.
  const double beyond = std::max(1.0, std::fabs(uncarried) / kHandTorque[i]);
  const double takeUp = std::min(kTakeUpRate, beyond * beyond * kTeachingTakeUp);
  const double rate = lettingGo && std::fabs(uncarried) > kTeachingLetGoFloor[i] ? kLetGoRate : takeUp;
  double next = c - rate * period * uncarried;
  if (lettingGo && next * c < 0.0) next = 0.0;
  torque[i] = std::clamp(next, -kBound[i], kBound[i]);
  standBase_[i] = torque[i];
  standing_[i] = false;
}

void CarriedTorque::takeOver(int i, double tau) {
  if (!std::isfinite(tau)) return;
  torque[i] = std::clamp(tau, -kBound[i], kBound[i]);
  standBase_[i] = torque[i];
  standing_[i] = false;
}

unsigned CarriedTorque::releaseStanding() {
  unsigned stood = 0;
  for (int i = 0; i < 6; ++i) {
    if (standing_[i]) {
      torque[i] = standBase_[i];
      stood |= 1u << i;
    }
    standing_[i] = false;
  }
  return stood;
}

void CarriedTorque::takeUp(int i, double tau) {
  if (!std::isfinite(tau)) return;
  torque[i] = std::clamp(torque[i] + tau, -kBound[i], kBound[i]);
  standBase_[i] = std::clamp(standBase_[i] + tau, -kBound[i], kBound[i]);
}

void CarriedTorque::restartEstimate(int settle) {
  for (int i = 0; i < 6; ++i) {
    freshTicks_[i] = settle;
    atMotionStart_[i] = torque[i];
    taken_[i] = 0.0;
    collisionEstimate[i] = 0.0;
  }
}

double CarriedTorque::heldError(int i, double error, double kv) {
  if (!(kv > 0.0)) return error;
  const double most = kHoldPull[i] / kv;
  return std::clamp(error, -most, most);
}

unsigned CarriedTorque::newlyNotable() {
  unsigned fresh = 0;
  for (int i = 0; i < 6; ++i) {
    const unsigned bit = 1u << i;
    const double carried = std::fabs(torque[i]);
    if (carried > kNotable[i] && !(named_ & bit)) {
      named_ |= bit;
      fresh |= bit;
    } else if (carried < 0.5 * kNotable[i]) {
      named_ &= ~bit;
    }
  }
  return fresh;
}

}  // namespace TOLMZorv
