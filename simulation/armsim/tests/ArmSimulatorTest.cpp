// The simulated arm against the model it is built from: the mass matrix of the
// momentum pass against inverse dynamics, equilibrium under the gravity
// torque, conservation of kinetic energy without gravity or torque; brakes,
// position following, friction and a payload checked against inverse dynamics
// and closed forms; the arm as built, with its joints' friction, against a
// drive's torque steps and a push; walls against a push, inverse dynamics and
// the energy an impact takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "simulation/armsim/ArmSimulator.h"

namespace ZorvSimulation {
namespace {

Vector6d randomVector(std::mt19937& rng, double range) {
  std::uniform_real_distribution<double> u(-range, range);
  Vector6d v;
  for (int i = 0; i < 6; ++i) v[i] = u(rng);
  return v;
}

TEST(ArmSimulator, MassMatrixAndBiasReproduceInverseDynamics) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  ArmSimulator arm;
  TOLMZorv::Zorv7 model;
  for (int trial = 0; trial < 20; ++trial) {
    arm.setState(randomVector(rng, 2.5), randomVector(rng, 1.5));
    const Vector6d qddot = randomVector(rng, 3.0);
    const Matrix6d M = arm.massMatrix();
    EXPECT_LT((M - M.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_GT(M.ldlt().vectorD().minCoeff(), 0.0);

    // The torque that inverse dynamics needs for qddot gives qddot back.
    model.q = arm.q;
    model.qdot = arm.qdot;
    model.update(false);
    model.idyn(arm.qdot, qddot, arm.gravity);
    const Vector6d tau = model.tau;
    EXPECT_LT((arm.acceleration(tau) - qddot).cwiseAbs().maxCoeff(), 1e-9);
  }
}

TEST(ArmSimulator, GravityTorqueHoldsTheArmStill) {
  ArmSimulator arm;
  TOLMZorv::Zorv7 model;
  Vector6d q;
  q << 0.3, -0.6, 1.2, 0.4, -0.8, 0.1;
  arm.setState(q, Vector6d::Zero());
  for (int k = 0; k < 4000; ++k) {
    model.q = arm.q;
    model.qdot = arm.qdot;
    model.update(false);
    model.idyn_gravity(arm.gravity);
    arm.step(model.tau, 0.00025);
  }
  EXPECT_LT((arm.q - q).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(ArmSimulator, KineticEnergyIsKeptWithoutGravityOrTorque) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  Vector6d q, qdot;
  q << 0.1, -0.5, 1.4, 0.2, 0.7, 0.0;
  qdot << 0.5, -0.3, 0.4, 1.0, -0.8, 1.2;
  arm.setState(q, qdot);
  auto energy = [&] { return 0.5 * arm.qdot.dot(arm.massMatrix() * arm.qdot); };
  const double e0 = energy();
  for (int k = 0; k < 2000; ++k) arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_GT((arm.q - q).norm(), 0.1);  // it did move
  EXPECT_NEAR(energy(), e0, 2e-3 * e0);
}

// Inverse dynamics of an independent model at (q, q̇, q̈).
Vector6d inverseDynamics(const ArmSimulator& arm, const Vector6d& qddot) {
  TOLMZorv::Zorv7 model;
  model.q = arm.q;
  model.qdot = arm.qdot;
  model.update(false);
  model.idyn(arm.qdot, qddot, arm.gravity);
  return model.tau;
}

TEST(ArmSimulator, BrakedJointsHoldAndTheOthersObeyInverseDynamics) {
  ArmSimulator arm;
  Vector6d q, qdot, tau;
  q << 0.3, -0.7, 1.1, 0.4, -0.9, 0.2;
  qdot << 0.0, 0.0, 0.0, 0.6, -0.4, 0.8;
  tau << 5.0, -12.0, 3.0, 0.8, -0.5, 0.2;
  arm.setState(q, qdot);
  arm.brake = {true, true, true, false, false, false};
  const Vector6d qddot = arm.acceleration(tau);
  EXPECT_EQ(qddot.head<3>(), Vector6d::Zero().head<3>());
  // Free joints get exactly their torque; the brakes supply the rest.
  const Vector6d needed = inverseDynamics(arm, qddot);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(needed[i], tau[i], 1e-9) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(needed[i], tau[i] + arm.constraintTorque[i], 1e-9) << i;
  EXPECT_EQ(arm.constraintTorque.tail<3>(), Vector6d::Zero().tail<3>());

  // A brake engaging on a moving joint stops it at once, and it stays.
  arm.brake = {true, true, true, true, true, true};
  for (int k = 0; k < 400; ++k) arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_EQ(arm.qdot, Vector6d::Zero());
  EXPECT_LT((arm.q.head<3>() - q.head<3>()).cwiseAbs().maxCoeff(), 1e-15);
  // Fully braked at rest, the brakes carry the gravity torque.
  const Vector6d gravity = inverseDynamics(arm, Vector6d::Zero());
  EXPECT_LT((arm.constraintTorque - gravity).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(ArmSimulator, FollowingJointsLandOnTheirTargetWithTheTorqueItTakes) {
  ArmSimulator arm;
  Vector6d q;
  q << 0.1, -0.4, 0.9, 0.0, 0.5, 0.0;
  arm.setState(q, Vector6d::Zero());
  arm.followPosition = {false, true, false, false, true, false};
  Vector6d tau = Vector6d::Zero();
  const double dt = 0.00025;
  for (int k = 1; k <= 200; ++k) {
    arm.positionTarget[1] = -0.4 + 0.5 * std::sin(k * dt * 10.0) * 0.01;
    arm.positionTarget[4] = 0.5 + k * dt * 0.2;
    const Vector6d before = arm.qdot;
    const ArmSimulator start = arm;
    arm.step(tau, dt);
    EXPECT_EQ(arm.q[1], arm.positionTarget[1]);
    EXPECT_EQ(arm.q[4], arm.positionTarget[4]);
    // The torque the following drives supplied is what inverse dynamics
    // needs for the accelerations of the step.
    const Vector6d qddot = (arm.qdot - before) / dt;
    const Vector6d needed = inverseDynamics(start, qddot);
    EXPECT_NEAR(needed[1], arm.constraintTorque[1], 1e-6 * (1.0 + std::fabs(needed[1])));
    EXPECT_NEAR(needed[4], arm.constraintTorque[4], 1e-6 * (1.0 + std::fabs(needed[4])));
    EXPECT_NEAR(needed[0], 0.0, 1e-6);
  }
}

TEST(ArmSimulator, CoulombFrictionHoldsBelowItsTorqueAndSubtractsAbove) {
  // Joint 1 alone (the others braked, its axis vertical): a closed form
  // q̈ = (τ − c)/I with I its inertia.
  ArmSimulator arm;
  arm.brake = {false, true, true, true, true, true};
  arm.coulombFriction[0] = 2.0;
  const double inertia = arm.massMatrix()(0, 0);
  Vector6d tau = Vector6d::Zero();
  tau[0] = 1.5;
  for (int k = 0; k < 100; ++k) arm.step(tau, 0.00025);
  EXPECT_EQ(arm.q[0], 0.0);
  EXPECT_NEAR(arm.constraintTorque[0], -1.5, 1e-9);
  tau[0] = 5.0;
  arm.step(tau, 0.00025);
  EXPECT_NEAR(arm.qdot[0], 0.00025 * 3.0 / inertia, 1e-12);
  for (int k = 0; k < 99; ++k) arm.step(tau, 0.00025);
  EXPECT_NEAR(arm.qdot[0], 0.025 * 3.0 / inertia, 1e-9);
  // Let go: friction brings it to rest and keeps it there, never backwards.
  tau[0] = 0.0;
  double last = arm.q[0];
  for (int k = 0; k < 4000; ++k) {
    arm.step(tau, 0.00025);
    EXPECT_GE(arm.qdot[0], 0.0);
    EXPECT_GE(arm.q[0], last);
    last = arm.q[0];
  }
  EXPECT_EQ(arm.qdot[0], 0.0);
}

TEST(ArmSimulator, ViscousFrictionDrainsEnergy) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  arm.viscousFriction = Vector6d::Constant(0.5);
  Vector6d q, qdot;
  q << 0.1, -0.5, 1.4, 0.2, 0.7, 0.0;
  qdot << 0.5, -0.3, 0.4, 1.0, -0.8, 1.2;
  arm.setState(q, qdot);
  auto energy = [&] { return 0.5 * arm.qdot.dot(arm.massMatrix() * arm.qdot); };
  double last = energy();
  for (int k = 0; k < 20; ++k) {
    for (int j = 0; j < 100; ++j) arm.step(Vector6d::Zero(), 0.00025);
    const double e = energy();
    EXPECT_LT(e, last);
    last = e;
  }
}

TEST(ArmSimulator, PayloadAddsItsGravityAndCanBeRemoved) {
  ArmSimulator arm;
  Vector6d q;
  q << 0.2, -0.8, 1.0, 0.3, 0.6, -0.4;
  arm.setState(q, Vector6d::Zero());
  arm.brake = {true, true, true, true, true, true};
  arm.step(Vector6d::Zero(), 0.00025);
  const Vector6d plain = arm.constraintTorque;

  arm.setPayload(2.5, Eigen::Vector3d(0.01, -0.02, 0.05));
  arm.step(Vector6d::Zero(), 0.00025);
  TOLMZorv::Zorv7 loaded;
  loaded.attachTool(2.5, 0.01, -0.02, 0.05);
  loaded.q = q;
  loaded.qdot.setZero();
  loaded.update(false);
  loaded.idyn_gravity(arm.gravity);
  EXPECT_LT((arm.constraintTorque - Vector6d(loaded.tau)).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_GT((arm.constraintTorque - plain).cwiseAbs().maxCoeff(), 1.0);

  arm.setPayload(0.0, Eigen::Vector3d::Zero());
  arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_LT((arm.constraintTorque - plain).cwiseAbs().maxCoeff(), 1e-12);
}

// Gravity torque of the model at the arm's pose (one model for the run).
Vector6d gravityTorque(const ArmSimulator& arm) {
  static TOLMZorv::Zorv7 model;
  model.q = arm.q;
  model.qdot.setZero();
  model.update(false);
  model.idyn_gravity(arm.gravity);
  return model.tau;
}

// Gravity compensated to a drive's torque step (1/127 to 1/70 N·m here): the
// arm as built stays where it is, the frictionless one drifts off.
TEST(ArmSimulator, TheArmAsBuiltStaysUnderTorqueResidualsTheIdealOneDrifts) {
  Vector6d q, residual;
  q << 0.0, 0.0, -1.5707963267948966, 0.0, -1.5707963267948966, 0.0;
  residual << 0.014, -0.014, 0.014, -0.008, 0.008, -0.008;
  const double dt = 0.00025;
  for (bool asBuilt : {true, false}) {
    SCOPED_TRACE(asBuilt ? "as built" : "ideal");
    ArmSimulator arm;
    if (asBuilt) arm.setStandardFriction();
    arm.setState(q, Vector6d::Zero());
    for (int k = 0; k < 8000; ++k) arm.step(gravityTorque(arm) + residual, dt);
    const double drift = (arm.q - q).cwiseAbs().maxCoeff();
    if (asBuilt) {
      EXPECT_EQ(drift, 0.0);
    } else {
      EXPECT_GT(drift, 0.01);
    }
  }
}

// A push above a joint's breakaway torque moves it; let go, the arm comes to
// rest by its friction and stays there.
TEST(ArmSimulator, APushMovesTheArmAsBuiltAndItStaysWhereItIsLeft) {
  ArmSimulator arm;
  arm.setStandardFriction();
  Vector6d q;
  q << 0.3, -0.6, 1.1, 0.2, 0.7, -0.4;
  arm.setState(q, Vector6d::Zero());
  const double dt = 0.00025;
  arm.externalTorque[0] = 2.0 * ArmSimulator::kCoulombFriction[0];
  arm.externalTorque[3] = 2.0 * ArmSimulator::kCoulombFriction[3];
  for (int k = 0; k < 3200; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_GT(arm.qdot[0], 0.0);
  EXPECT_GT(arm.qdot[3], 0.0);
  arm.externalTorque.setZero();
  for (int k = 0; k < 6000; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_EQ(arm.qdot, Vector6d::Zero());
  const Vector6d left = arm.q;
  EXPECT_GT(left[0] - q[0], 0.01);
  EXPECT_GT(left[3] - q[3], 0.01);
  for (int k = 0; k < 4000; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_EQ(arm.q, left);
}

// The viscous part taken at the new velocity: the light wrist roll, whose
// explicit step would swing at 1 kHz under 1.2 N·m per rad/s (dt·b / I ≈ 2),
// slows down without reversing.
TEST(ArmSimulator, ViscousFrictionSlowsTheWristWithoutSwingingAt1kHz) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  arm.viscousFriction[5] = 1.2;
  arm.brake = {true, true, true, true, true, false};
  Vector6d qdot = Vector6d::Zero();
  qdot[5] = 2.0;
  arm.setState(Vector6d::Zero(), qdot);
  const double dt = 0.001;
  EXPECT_GT(dt * arm.viscousFriction[5] / arm.massMatrix()(5, 5), 1.5);
  double last = arm.qdot[5];
  for (int k = 0; k < 100; ++k) {
    arm.step(Vector6d::Zero(), dt);
    EXPECT_GE(arm.qdot[5], 0.0);
    EXPECT_LT(arm.qdot[5], last);
    last = arm.qdot[5];
  }
  EXPECT_LT(last, 1e-6);
}

// Gravity torque of the model at the arm's pose plus `push` on joint i.
Vector6d pushing(const ArmSimulator& arm, int i, double push) {
  Vector6d tau = gravityTorque(arm);
  tau[i] += push;
  return tau;
}

// One joint (the others braked) pushed into its wall: it never passes it,
// stops on it with its velocity zeroed and stays, the wall carrying exactly
// the push; pulled away, its step is that of an arm without the wall; with
// the wall removed, it passes.
TEST(ArmSimulator, AJointPushedIntoItsWallStopsThereAndLeavesItFreely) {
  const struct {
    int joint;
    double towards;  ///< +1: the wall above the joint
    double push;     ///< N·m, towards the wall
    double dt;       ///< s
    bool asBuilt;
  } rows[] = {{0, 1.0, 20.0, 0.00025, false}, {2, -1.0, 8.0, 0.001, true}, {4, 1.0, 2.0, 0.001, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.joint + 1);
    const int i = row.joint;
    ArmSimulator arm;
    if (row.asBuilt) arm.setStandardFriction();
    Vector6d q;
    q << 0.3, -0.6, 1.1, 0.2, 0.7, -0.4;
    arm.setState(q, Vector6d::Zero());
    arm.brake.fill(true);
    arm.brake[i] = false;
    const double wall = q[i] + row.towards * 0.05;
    ASSERT_TRUE(arm.setWall(i, wall));
    EXPECT_EQ(arm.walls[i].side, -static_cast<int>(row.towards));
    const double push = row.towards * row.push;
    int arrived = -1;
    const int steps = static_cast<int>(0.3 / row.dt);
    for (int k = 0; k < steps; ++k) {
      arm.step(pushing(arm, i, push), row.dt);
      ASSERT_GE(row.towards * (wall - arm.q[i]), 0.0) << "passed the wall at step " << k;
      if (arrived < 0 && arm.q[i] == wall) arrived = k;
      if (arrived >= 0) {
        ASSERT_EQ(arm.q[i], wall) << k;
        ASSERT_EQ(arm.qdot[i], 0.0) << k;
      }
    }
    ASSERT_GE(arrived, 0);
    EXPECT_LT(arrived, steps / 2);
    // At rest on the wall, under gravity compensation: the wall carries the
    // push, all of it (the joint's static friction none).
    EXPECT_NEAR(arm.constraintTorque[i], -push, 1e-9);

    // Pulled away (beyond its friction): exactly the step of an arm without
    // the wall, from the first step on.
    ArmSimulator free = arm;
    free.removeWall(i);
    for (int k = 0; k < 20; ++k) {
      arm.step(pushing(arm, i, -push), row.dt);
      free.step(pushing(free, i, -push), row.dt);
      ASSERT_EQ(arm.q, free.q) << k;
      ASSERT_EQ(arm.qdot, free.qdot) << k;
    }
    EXPECT_LT(row.towards * arm.qdot[i], 0.0);

    // Removed, the wall stops nothing.
    arm.removeWall(i);
    for (int k = 0; k < steps && row.towards * (arm.q[i] - wall) <= 0.01; ++k) arm.step(pushing(arm, i, push), row.dt);
    EXPECT_GT(row.towards * (arm.q[i] - wall), 0.01);
  }
}

// The whole arm moving, one joint at rest on its wall, any torques: either
// the wall pushes that joint away from itself, its acceleration is 0 and the
// others' are what the model gives with it prescribed so (inverse dynamics
// needs exactly the torques, plus the wall's on that joint), or the joint
// leaves and the accelerations are those of the arm without the wall.
TEST(ArmSimulator, AJointOnItsWallLeavesTheOthersTheModelsAccelerations) {
  const unsigned seed = 20270311;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  int held = 0, left = 0;
  for (int trial = 0; trial < 40; ++trial) {
    ArmSimulator arm;
    const int i = static_cast<int>(rng() % 6);
    Vector6d q = randomVector(rng, 2.0), qdot = randomVector(rng, 1.0);
    qdot[i] = 0.0;
    arm.setState(q, qdot);
    const double side = rng() % 2 ? 1.0 : -1.0;
    arm.walls[i] = {true, q[i], static_cast<int>(side)};
    const Vector6d tau = randomVector(rng, 20.0);
    const Vector6d qddot = arm.acceleration(tau);
    if (side * arm.constraintTorque[i] > 0.0) {
      ++held;
      EXPECT_EQ(qddot[i], 0.0);
      const Vector6d needed = inverseDynamics(arm, qddot);
      for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(needed[k], tau[k] + (k == i ? arm.constraintTorque[i] : 0.0), 1e-9) << trial << " " << k;
    } else {
      ++left;
      ArmSimulator free = arm;
      free.removeWall(i);
      EXPECT_EQ(qddot, free.acceleration(tau)) << trial;
      EXPECT_GE(side * qddot[i], 0.0) << trial;
      EXPECT_EQ(arm.constraintTorque, Vector6d::Zero()) << trial;
    }
  }
  EXPECT_GT(held, 5);
  EXPECT_GT(left, 5);
}

// Without gravity or torque the arm keeps its kinetic energy, except at the
// impact on a wall: a rigid stop of joint i takes ½·q̇ᵢ²/(M⁻¹)ᵢᵢ, the energy
// of that joint's velocity against the rest of the arm moving freely (the
// others keep the momentum the impact gives them).
TEST(ArmSimulator, AnImpactOnAWallTakesTheEnergyOfTheStoppedMotionOnly) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  Vector6d q, qdot;
  q << 0.1, -0.5, 1.4, 0.2, 0.7, 0.0;
  qdot << 0.5, -0.3, 0.8, 1.0, -0.8, 1.2;
  arm.setState(q, qdot);
  const int i = 2;
  ASSERT_TRUE(arm.setWall(i, q[i] + 0.02));
  auto energy = [&] { return 0.5 * arm.qdot.dot(arm.massMatrix() * arm.qdot); };
  const double dt = 0.00025;
  const double e0 = energy();
  const double wall = arm.walls[i].angle;
  double before = e0, loss = 0.0;
  for (int k = 0; k < 2000 && arm.q[i] != wall; ++k) {
    before = energy();
    loss = 0.5 * arm.qdot[i] * arm.qdot[i] / arm.massMatrix().inverse()(i, i);
    arm.step(Vector6d::Zero(), dt);
  }
  ASSERT_EQ(arm.q[i], wall);
  const double afterImpact = energy();
  EXPECT_NEAR(before, e0, 1e-3 * e0);
  EXPECT_GT(loss, 0.05 * e0);
  EXPECT_NEAR(before - afterImpact, loss, 0.02 * loss);
  // After it, on the wall or off it again, never beyond it and never more
  // energy.
  double least = afterImpact;
  for (int k = 0; k < 2000; ++k) {
    arm.step(Vector6d::Zero(), dt);
    ASSERT_LE(arm.q[i], wall) << k;
    const double e = energy();
    EXPECT_LT(e, least + 1e-3 * e0) << k;
    least = std::min(least, e);
  }
}

// A following drive's target beyond the wall is taken at the wall; a drive
// asked for more than its torque limit gives the limit and falls behind.
TEST(ArmSimulator, AFollowingJointStopsAtItsWallAndItsDriveAtItsLimit) {
  ArmSimulator arm;
  arm.brake = {true, true, true, true, true, false};
  arm.followPosition[5] = true;
  const double dt = 0.001;
  ASSERT_TRUE(arm.setWall(5, 0.01));
  for (int k = 1; k <= 40; ++k) {
    arm.positionTarget[5] = 0.0005 * k;
    arm.step(Vector6d::Zero(), dt);
    EXPECT_EQ(arm.q[5], std::min(arm.positionTarget[5], 0.01)) << k;
  }
  EXPECT_EQ(arm.qdot[5], 0.0);
  arm.positionTarget[5] = 0.005;
  arm.step(Vector6d::Zero(), dt);
  EXPECT_EQ(arm.q[5], 0.005);

  // 0.1 rad in one millisecond takes far more than 1 N·m: the drive gives
  // 1 N·m, the joint (alone, at rest, no gravity about its axis here) gets
  // 1 N·m over its inertia.
  arm.removeWall(5);
  arm.setState(arm.q, Vector6d::Zero());
  arm.followTorqueLimit[5] = 1.0;
  const double inertia = arm.massMatrix()(5, 5);
  arm.positionTarget[5] = 0.105;
  arm.step(Vector6d::Zero(), dt);
  EXPECT_EQ(arm.constraintTorque[5], 1.0);
  EXPECT_NEAR(arm.qdot[5], dt * 1.0 / inertia, 1e-12);
  EXPECT_NEAR(arm.q[5], 0.005 + dt * arm.qdot[5], 1e-15);
  EXPECT_LT(arm.q[5], 0.05);
}

TEST(ArmSimulator, AWallTakesTheSideTheJointIsOn) {
  ArmSimulator arm;
  Vector6d q = Vector6d::Constant(0.2), qdot = Vector6d::Zero();
  qdot[1] = -0.1;
  qdot[2] = 0.1;
  arm.setState(q, qdot);
  const struct {
    int joint;
    double angle;
    int side;
  } rows[] = {{0, 0.1, 1}, {0, 0.3, -1}, {0, 0.2, 1}, {1, 0.2, -1}, {2, 0.2, 1}};
  for (const auto& row : rows) {
    ASSERT_TRUE(arm.setWall(row.joint, row.angle));
    EXPECT_EQ(arm.walls[row.joint].side, row.side) << row.joint << " " << row.angle;
  }
  EXPECT_FALSE(arm.setWall(6, 0.0));
  EXPECT_FALSE(arm.setWall(-1, 0.0));
  EXPECT_FALSE(arm.setWall(3, NAN));
  EXPECT_FALSE(arm.walls[3].set);
}
}  // namespace
}  // namespace ZorvSimulation
