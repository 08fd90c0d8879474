// The arm model's per-tick work on random states: model update (forward
// kinematics, twists, Jacobians and their derivatives, together and apart),
// gravity torques, inverse dynamics, the mass matrix, the observer step, task
// kinematics, and one inverse kinematics solve from a nearby seed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "foundation/model/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/model/Controller.h"
#include "foundation/model/MomentumObserver.h"
#include "foundation/model/NumericInverseKinematics.h"
#include "foundation/model/Zorv7.h"

using LieGroup::Matrix6;
using LieGroup::Vector3D;
using LieGroup::Vector6;
using TOLMZorv::Zorv7;

namespace {

// The vectors are fixed-size Eigen types that may need stricter alignment than plain new gives.
// The macro covers a single State on the heap; a container of them needs Eigen's aligned allocator
// as well, as in states().
struct State {
  Vector6 q, qd, qdd;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Built on the first call and shared by every benchmark here. The fixed seed gives the same states
// in each run, so timings stay comparable. The size 256 is a power of two because callers wrap
// their index with & 255; change both together.
const std::vector<State, Eigen::aligned_allocator<State>>& states() {
  static const auto s = [] {
    std::vector<State, Eigen::aligned_allocator<State>> v(256);
    std::mt19937 gen(4601);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (State& x : v) {
      // Position, velocity and acceleration are drawn in turn for each joint, so reordering these
      // lines changes every state. The ranges are ±3 rad, ±2 rad/s and ±5 rad/s²: a draw of -0.5
      // gives a position of -1.5 rad.
      for (int i = 0; i < 6; ++i) {
        x.q[i] = 3.0 * u(gen);
        x.qd[i] = 2.0 * u(gen);
        x.qdd[i] = 5.0 * u(gen);
      }
    }
    return v;
  }();
  return s;
}

// All benchmarks work on this one instance and leave their last state in it, so each loads the
// state it needs before timing. It is never deleted.
Zorv7& model() {
  static Zorv7* m = new Zorv7;  // built once: the constructor prints and reads files
  return *m;
}

const Vector3D kGravity(0, 0, -9.81);

// Brings the model to one state outside the timed loop, for benchmarks that time a later step
// alone.
void setState(Zorv7& m, const State& s) {
  m.q = s.q;
  m.qdot = s.qd;
  m.update(false);
  m.updateJacobian(false);
}

}  // namespace

static void BM_ModelUpdate(benchmark::State& st) {
  Zorv7& m = model();
  size_t i = 0;
  for (auto _ : st) {
    const State& s = states()[i++ & 255];
    m.q = s.q;
    m.qdot = s.qd;
    m.update(false);
    m.updateJacobian(false);
    benchmark::DoNotOptimize(m.bodyJacobianDot[6](0, 0));
  }
}
BENCHMARK(BM_ModelUpdate);

static void BM_GravityTorques(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[3]);
  for (auto _ : st) {
    m.idyn_gravity(kGravity);
    benchmark::DoNotOptimize(m.tau[0]);
  }
}
BENCHMARK(BM_GravityTorques);

// The posture stays at states()[5]; only the velocity and acceleration arguments change per
// iteration. The kinematics update is therefore not part of the figure.
static void BM_InverseDynamics(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[5]);
  size_t i = 0;
  for (auto _ : st) {
    const State& s = states()[i++ & 255];
    m.idyn(s.qd, s.qdd, kGravity);
    benchmark::DoNotOptimize(m.tau[0]);
  }
}
BENCHMARK(BM_InverseDynamics);

static void BM_PassiveInverseDynamics(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[7]);
  size_t i = 0;
  for (auto _ : st) {
    const State& s = states()[i++ & 255];
    m.idyn_passive(s.qd, s.qdd, kGravity);
    benchmark::DoNotOptimize(m.tau[0]);
  }
}
BENCHMARK(BM_PassiveInverseDynamics);

// The mass matrix by one composite-inertia pass, and column by column as
// M·e_k (six inverse-dynamics passes), the way it was computed before.
static void BM_MassMatrix(benchmark::State& st) {
  Zorv7& m = model();
  Matrix6 M;
  size_t i = 0;
  for (auto _ : st) {
    m.q = states()[i++ & 255].q;
    // This update is timed too. The column-by-column benchmark pays for the same call, so the
    // difference between the two figures comes from the matrix computation.
    m.update(true);
    m.massMatrix(M);
    benchmark::DoNotOptimize(M(0, 0));
  }
}
BENCHMARK(BM_MassMatrix);

static void BM_MassMatrixByColumns(benchmark::State& st) {
  Zorv7& m = model();
  Matrix6 M;
  size_t i = 0;
  for (auto _ : st) {
    m.q = states()[i++ & 255].q;
    m.update(true);
    for (int k = 0; k < 6; ++k) {
      m.idyn_momentum(Vector6::Unit(k));
      // The column must be copied out here, because the next pass writes its result to the same
      // tau.
      M.col(k) = m.tau;
    }
    benchmark::DoNotOptimize(M(0, 0));
  }
}
BENCHMARK(BM_MassMatrixByColumns);

// The two halves of the model update of every tick.
static void BM_ForwardKinematics(benchmark::State& st) {
  Zorv7& m = model();
  size_t i = 0;
  for (auto _ : st) {
    const State& s = states()[i++ & 255];
    m.q = s.q;
    m.qdot = s.qd;
    m.update(false);
    benchmark::DoNotOptimize(m.links[6].transform(0, 0));
  }
}
BENCHMARK(BM_ForwardKinematics);

// The kinematics are updated once in setState, and the loop repeats the Jacobian step alone on
// that fixed state.
static void BM_JacobianUpdate(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[9]);
  for (auto _ : st) {
    m.updateJacobian(false);
    benchmark::DoNotOptimize(m.bodyJacobianDot[6](0, 0));
  }
}
BENCHMARK(BM_JacobianUpdate);

static void BM_ObserverEstimate(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[11]);
  TOLMFoundation::MomentumObserver<Zorv7> obs;
  // One 4 kHz control cycle: 1 / 4000 s.
  obs.period = 0.00025;
  obs.gain.setConstant(25);
  Vector6 r;
  for (auto _ : st) {
    obs.estimate(m, r, m.qdot, m.tau);
    benchmark::DoNotOptimize(r[0]);
  }
}
BENCHMARK(BM_ObserverEstimate);

static void BM_TaskJacobian(benchmark::State& st) {
  Zorv7& m = model();
  setState(m, states()[13]);
  TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7> kin;
  kin.set(6, m.tcpTransform, LieGroup::HTransform::Identity());
  TOLMFoundation::CompositeHTransformTaskPosition pos;
  TOLMFoundation::CompositeHTransformTaskVelocity vel;
  Matrix6 J, Jd;
  for (auto _ : st) {
    kin.jacobian(m, pos, vel, J, Jd);
    benchmark::DoNotOptimize(Jd(0, 0));
  }
}
BENCHMARK(BM_TaskJacobian);

// One solve to the system's tolerance from a seed 0.01 rad per joint away
// (a few millimetres at the TCP).
static void BM_InverseKinematics(benchmark::State& st) {
  Zorv7& m = model();
  TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7> kin;
  kin.set(6, m.tcpTransform, LieGroup::HTransform::Identity());
  TOLMFoundation::TaskController ctrl;
  TOLMFoundation::NumericInverseKinematics<Zorv7, decltype(kin)> solver;
  Vector6 home;
  home << 0, -21.36, -127, 0, 60.25, -30;
  // The values above are degrees and the model takes radians: -127 becomes about -2.217.
  home *= M_PI / 180;
  std::vector<TOLMFoundation::CompositeHTransformTaskPosition,
              Eigen::aligned_allocator<TOLMFoundation::CompositeHTransformTaskPosition>>
      targets(64);
  std::vector<Vector6, Eigen::aligned_allocator<Vector6>> seeds(64);
  for (int n = 0; n < 64; ++n) {
    // Scales the ±3 rad samples to at most 0.5 rad either side of home: a sample of 1.5 gives an
    // offset of 0.25 rad.
    const Vector6 q = home + 0.5 * states()[n].q / 3.0;
    m.q = q;
    m.update(true);
    // Each target is the pose of a known joint position, so a solution exists near its seed.
    kin.kinematics(m, targets[n]);
    // Velocities serve here only as random numbers: ±2 becomes ±0.01 rad, so 1.0 shifts the joint
    // by 0.005.
    seeds[n] = q + 0.01 * states()[n].qd / 2.0;
  }
  size_t i = 0, failures = 0;
  for (auto _ : st) {
    const size_t n = i++ & 63;
    // The solver gets no separate seed argument, so the seed is loaded into the model before each
    // solve. Both updates below count towards the measured time.
    m.q = seeds[n];
    m.update(true);
    m.updateJacobian(true);
    if (!solver.solvePos(m, kin, ctrl, targets[n], 1e-8, 10)) ++failures;
    benchmark::DoNotOptimize(m.q[0]);
  }
  // A total over all iterations, not a rate: if one target of the 64 failed each time, 6400
  // iterations would report 100.
  st.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_InverseKinematics);

// Each iteration constructs and destroys a copy, so the figure covers both.
static void BM_ModelCopy(benchmark::State& st) {
  Zorv7& m = model();
  for (auto _ : st) {
    Zorv7 copy(m);
    benchmark::DoNotOptimize(copy.q[0]);
  }
}
BENCHMARK(BM_ModelCopy);
