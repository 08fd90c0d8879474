// The per-tick paths of the model, task kinematics, control laws and observer,
// and the inverse kinematics, allocate nothing. Allocations are counted by the
// sanitizer's allocation hooks in sanitizer builds and by interposing malloc
// otherwise; operator new and Eigen's aligned allocations both end in malloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "foundation/model/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/model/Controller.h"
#include "foundation/model/MomentumObserver.h"
#include "foundation/model/NumericInverseKinematics.h"
#include "foundation/model/RobotSpecBounds.h"
#include "foundation/model/Zorv7.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Picks one of two counters. A sanitizer runtime supplies its own malloc, so in those builds the
// count comes from its hooks and the malloc definitions further down are left out.
#define ZORV_ALLOC_HOOKS 1
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

// The gate for counting: countAllocations opens it around the code under test, so test setup and
// gtest's own allocations leave the count alone. Both atomics are constant-initialised, which
// matters because malloc already runs before the dynamic initialisers.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

#ifdef ZORV_ALLOC_HOOKS
// Runs inside the allocator, so it must not allocate itself. Relaxed order is enough for a plain
// tally.
void onMalloc(const volatile void*, size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}
// Being a namespace-scope initialiser, it puts the hooks in place before the tests run.
const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif

}  // namespace

#ifndef ZORV_ALLOC_HOOKS
// glibc's own entry points. The replacements below forward to them, since a call to malloc from
// inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
// Counts calls, not new blocks: a realloc that shrinks or grows in place also adds one.
extern "C" void* realloc(void* p, size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
#endif

namespace {

template <typename F>
long countAllocations(F&& f) {
  // The count is cleared before the gate opens and read after it closes. The gate is process-wide,
  // so allocations on other threads during f count too, and a nested call would clear the outer
  // count and close its gate.
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

}  // namespace

using LieGroup::HTransform;
using LieGroup::Matrix6;
using LieGroup::Vector3D;
using LieGroup::Vector6;
using TOLMZorv::Zorv7;

// Without this test a zero count elsewhere could simply mean that the counter is not hooked in.
TEST(NoAllocationTest, CounterSeesAllocations) {
  // The counter itself works: a heap vector is seen.
  EXPECT_GT(countAllocations([] {
              Eigen::VectorXd v(100);
              v.setZero();
              // The volatile result keeps the vector's use observable, so the optimiser has less
              // room to drop the allocation.
              volatile double x = v.sum();
              (void)x;
            }),
            0);
}

TEST(NoAllocationTest, PerTickPathsAllocateNothing) {
  Zorv7 model;
  TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7> kin;
  kin.set(6, model.tcpTransform, HTransform::Identity());
  TOLMFoundation::MomentumObserver<Zorv7> observer;
  observer.period = 0.00025;
  observer.gain.setConstant(25);
  TOLMFoundation::JointController joint;
  TOLMFoundation::TaskController task;
  joint.dt = task.dt = 0.00025;
  joint.kp.setConstant(10);
  task.rotation.kp.setConstant(5);
  task.rotation.robust = true;
  const Vector3D g(0, 0, -9.81);
  Vector6 q, qd, qdd;
  q << 0.1, -0.4, -2.0, 0.3, 1.0, -0.5;
  qd << 0.5, -0.3, 0.2, 0.8, -0.6, 0.4;
  qdd << 1, -2, 3, -1, 2, -3;

  const long n = countAllocations([&] {
    for (int tick = 0; tick < 10; ++tick) {
      // The pose differs from tick to tick, from q at tick 0 to q + 0.009·qd at tick 9.
      model.q = q + tick * 1e-3 * qd;
      model.qdot = qd;
      model.update(false);
      model.updateJacobian(false);
      TOLMFoundation::CompositeHTransformTaskPosition pos;
      TOLMFoundation::CompositeHTransformTaskVelocity vel;
      Matrix6 J, Jd;
      kin.jacobian(model, pos, vel, J, Jd);
      volatile double angle = pos.asVector()[0];
      (void)angle;
      Vector6 qdotref, qddotref, e, edot, residual;
      joint.refAcceleration(model.q, model.qdot, q, qd, qdd, qdotref, qddotref, e, edot);
      Eigen::Vector3d wref, wdotref, er, erdot;
      // The two rotations differ by 0.01 rad about x, so the law works on a real error, with the
      // robust term switched on above.
      task.rotation.refAcceleration(pos.R, vel.w, LieGroup::Rotation(pos.R * Vector3D(0.01, 0, 0).exp()), vel.w,
                                    Eigen::Vector3d::Zero(), wref, wdotref, er, erdot);
      model.idyn_gravity(g);
      model.idyn(qd, qdd, g);
      model.idyn_passive(qdotref, qddotref, g);
      observer.estimate(model, residual, model.qdot, model.tau);
      model.idyn_momentum(qd);
    }
  });
  // Checked outside the counted window because gtest may allocate. The count sums all ten ticks,
  // so a one-time allocation in the first tick fails as well.
  EXPECT_EQ(n, 0);
}

TEST(NoAllocationTest, InverseKinematicsAllocatesNothing) {
  Zorv7 model;
  TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7> kin;
  kin.set(6, model.tcpTransform, HTransform::Identity());
  TOLMFoundation::TaskController ctrl;
  TOLMFoundation::NumericInverseKinematics<Zorv7, decltype(kin)> solver;
  Vector6 target;
  target << 0.1, -0.4, -2.0, 0.3, 1.0, -0.5;
  // The goal is computed from known joint angles, so it is reachable, and the solver then starts
  // 0.01 rad away in each joint.
  model.q = target;
  model.update(true);
  model.updateJacobian(true);
  TOLMFoundation::CompositeHTransformTaskPosition goal;
  kin.kinematics(model, goal);
  bool plain = false, locked = false;
  const long n = countAllocations([&] {
    model.q = target + Vector6::Constant(0.01);
    model.update(true);
    model.updateJacobian(true);
    plain = solver.solvePos(model, kin, ctrl, goal, 1e-8, 10);
    // The locked-joint path with its decompositions.
    model.armJoints[0].locked = true;
    // The flag and the count are set by hand and must agree. One locked joint leaves five free
    // ones, matched by 3 primary and 2 secondary rows.
    model.lockedDofCount = 1;
    solver.primaryCount = 3;
    solver.secondaryCount = 2;
    // Gives primary rows 3, 4, 5 and secondary rows 0, 1. In the task Jacobian rows 3 to 5 are
    // linear and 0 to 2 angular, so position comes first and two angular directions follow.
    for (int r = 0; r < 3; ++r) solver.primaryRows[r] = 3 + r;
    for (int r = 0; r < 2; ++r) solver.secondaryRows[r] = r;
    model.q = target + Vector6::Constant(0.01);
    model.update(true);
    model.updateJacobian(true);
    locked = solver.solvePos(model, kin, ctrl, goal, 1e-8, 3);
    // The size is a run-time argument, yet these matrices are built inside the window, so their
    // storage must not come from the heap.
    TOLMFoundation::BoundedMatrix A = TOLMFoundation::BoundedMatrix::Identity(6, 6), N, P;
    double s = 0;
    TOLMFoundation::ComputeNullSpaceBases(A, N, P, s);
  });
  EXPECT_TRUE(plain);
  (void)locked;
  EXPECT_EQ(n, 0);
}

// The joint law's stability criterion runs in the setters of the gains and
// the tool, beside the cycle: it allocates nothing either (the eight-state
// loop and its roots are fixed-size).
TEST(NoAllocationTest, TheJointLawCriterionAllocatesNothing) {
  // Built before counting starts, so the window covers the criterion alone.
  const TOLMZorv::RobotSpecBounds::JointLaw law = TOLMZorv::RobotSpecBounds::shippedJointLaw(5, true);
  bool stable = false;
  const long n = countAllocations([&] { stable = TOLMZorv::RobotSpecBounds::jointLawStable(5, law, 0.005); });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(stable);
}
