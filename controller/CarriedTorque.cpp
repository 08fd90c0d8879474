#include "controller/CarriedTorque.h"

#include <algorithm>
#include <cmath>

#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

const double CarriedTorque::kBound[6] = {ZORV_JOINT_TORQUE_LIMIT[0], ZORV_JOINT_TORQUE_LIMIT[1],
                                         ZORV_JOINT_TORQUE_LIMIT[2], ZORV_JOINT_TORQUE_LIMIT[3],
                                         ZORV_JOINT_TORQUE_LIMIT[4], ZORV_JOINT_TORQUE_LIMIT[5]};

void CarriedTorque::setPeriod(double period) {
  for (int i = 0; i < 6; ++i) estimator_.gain[i] = kEstimatorGain / (1.0 + kEstimatorGain * period);
  estimator_.period = period;
}

void CarriedTorque::follow(int i, double uncarried, double period, double observerGain, double friction) {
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
  const double came = uncarried - taken_[i];
  const double lag = std::min(1.0, 2.0 * observerGain * period);
  collisionEstimate[i] += lag * (0.5 * came - collisionEstimate[i]);
  // A joint held at rest by its friction reads as carrying what its
  // friction holds: whatever the law pulls it with, the estimator sees an
  // equal torque against it. Taken up, that undid the hold's own pull (the
  // joint stayed where friction caught it) and crept up to the friction's
  // edge, where in direct teaching it cancelled the friction of the next
  // push and the arm glided on. So what lies within `friction` (N·m, half
  // the model's Coulomb friction, which the arm has at least; 0 in motion)
  // is left to the law's pull.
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
  torque[i] = std::clamp(next, -kBound[i], kBound[i]);
}

void CarriedTorque::takeUp(int i, double tau) {
  if (!std::isfinite(tau)) return;
  torque[i] = std::clamp(torque[i] + tau, -kBound[i], kBound[i]);
}

void CarriedTorque::keepHoldShare(int i, double tau) {
  share_[i] = std::isfinite(tau) ? std::clamp(tau, -kBound[i], kBound[i]) : 0.0;
}

double CarriedTorque::holdShare(int i, double qdot, double period) {
  if (share_[i] != 0.0 && !(std::fabs(qdot) <= kGuidedSpeed)) share_[i] *= std::max(0.0, 1.0 - period / kShareFade);
  return share_[i];
}

void CarriedTorque::motionBegins() {
  for (int i = 0; i < 6; ++i) {
    atMotionStart_[i] = torque[i];
    taken_[i] = 0.0;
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
