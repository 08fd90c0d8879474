#pragma once
// The hold's rig: the controller's closed loop on an arm whose drives'
// inertia and friction are half, as much or one and a half times what the
// model has (the nine plants), with what the arm did over some ticks.
// Shared by the tests of what the hold carries, of contact with an obstacle
// and of direct teaching.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "ControllerFixture.h"
#include "platform/testing/TestTables.h"

namespace ZorvTesting {

constexpr double kDeg = M_PI / 180.0;

struct Plant {
  double drives, friction;  // times the model's
};
inline constexpr Plant kPlants[] = {{0.5, 0.5}, {0.5, 1.0}, {0.5, 1.5}, {1.0, 0.5}, {1.0, 1.0},
                                    {1.0, 1.5}, {1.5, 0.5}, {1.5, 1.0}, {1.5, 1.5}};
/// The plants whose drives and friction are scaled alike: half, as built, one
/// and a half times.
inline constexpr Plant kScaledPlants[] = {{0.5, 0.5}, {1.0, 1.0}, {1.5, 1.5}};

/// Whether row `row` of a table runs on the variant `k` of `n` (every one
/// in the optimised tree, one a row under the sanitizers:
/// platform/testing/TestTables.h). Rows numbered 4·r take the diagonal of
/// the nine plants.
inline bool runsOn(size_t row, size_t k, size_t n) {
  const std::vector<size_t> picks = variantIndicesOfRow(n, row);
  return std::find(picks.begin(), picks.end(), k) != picks.end();
}

inline std::string where(const Plant& p, int j) {
  char text[80];
  std::snprintf(text, sizeof text, "joint %d, drives x%.1f, friction x%.1f", j + 1, p.drives, p.friction);
  return text;
}

class HoldRigTest : public ControllerTest {
 protected:
  void TearDown() override {
    arm->externalTorque.setZero();
    for (int j = 0; j < 6; ++j) arm->removeWall(j);
    arm->setPayload(0.0, Eigen::Vector3d::Zero());
    arm->brake.fill(false);
    arm->setAsBuilt();
    ControllerTest::TearDown();
  }

  void plant(const Plant& p) {
    Vector6d d;
    for (int j = 0; j < 6; ++j) d[j] = p.drives * ZorvSimulation::ArmSimulator::kDriveInertia[j];
    ASSERT_TRUE(arm->setDriveInertia(d));
    arm->setStandardFriction();
    arm->coulombFriction *= p.friction;
    arm->viscousFriction *= p.friction;
  }

  /// What the arm did over some ticks, in degrees from `from`.
  struct Watch {
    Vector6d from;
    Vector6d moved = Vector6d::Zero();  // largest |q − from|
    Vector6d speed = Vector6d::Zero();  // largest |q̇|, deg/s
    double others(int j) const {
      double m = 0.0;
      for (int i = 0; i < 6; ++i)
        if (i != j) m = std::max(m, moved[i]);
      return m;
    }
  };
  Watch watch(const Vector6d& from, double seconds, const std::function<void(long)>& each = nullptr) {
    Watch w;
    w.from = from;
    const long n = std::lround(seconds / kPeriod);
    for (long k = 0; k < n; ++k) {
      if (each) each(k);
      loop->tick();
      w.moved = w.moved.cwiseMax((arm->q - w.from).cwiseAbs() / kDeg);
      w.speed = w.speed.cwiseMax(arm->qdot.cwiseAbs() / kDeg);
    }
    return w;
  }
  /// A torque on joint j rising over `rise` seconds.
  std::function<void(long)> ramp(int j, double torque, double rise) {
    return [=](long k) { arm->externalTorque[j] = torque * std::min(1.0, k * kPeriod / rise); };
  }
  Vector6d held() const { return Eigen::Map<const Vector6d>(controller->qhold); }
  double offHeld(int j) const { return std::fabs(arm->q[j] - controller->qhold[j]) / kDeg; }
};

}  // namespace ZorvTesting
