// Property harness of the jerk-limited segment: random boundary states across
// every critical case and generator; each accepted plan is resampled densely,
// re-integrated independently and timed against the brute-force shortest
// profile. Size: ZORV_TRAJ_CASES (default 100000), seed: ZORV_TRAJ_SEED
// (default fixed, printed); ZORV_TRAJ_WIDE widens the limits. The cases a run
// once found are kept in TrajSegmentKnownCases.h and checked the same way.
#include "foundation/motion/SoftMotionTraj.h"
#include "foundation/tests/motion/TimeOptimalReference.h"
#include "foundation/tests/motion/TrajCaseSampler.h"
#include "foundation/tests/motion/TrajSegmentKnownCases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace TOLMMotion;
using namespace TOLMMotionTesting;

namespace {

struct Stats {
  long selected = 0, primaryOk = 0, fallback = 0, failed = 0, maxIter = 0;
  std::string example;  // first case the generator did not plan on its own
};

// What one plan broke; each kind counted apart.
enum class Finding { None, Failed, OffTarget, LimitExcess, Longer, Shorter, Other, Snapped };

// Plans the case and checks it: the plan reaches its target (within the
// critical-length window of 1e-6 the critical transition itself, which ends
// at the critical length), keeps the limits, is continuous, and takes no
// longer, and no shorter, than the shortest profile found by brute force
// (1e-6 relative). `why` names the finding.
Finding checkCase(const SegmentCase& c, TrajSegment& seg, std::string& why) {
  const Limits L = c.L;
  const double v0 = c.v0, a0 = c.a0, v1 = c.v1, a1 = c.a1, D = c.D, p0 = c.p0, t0 = c.t0;
  c.setUp(seg);
  seg.setupTraj(7);
  if (seg.failed) return why = "refused", Finding::Failed;
  if (D == 0.0) {
    // A zero distance is a hold at the start, whatever the velocities.
    double p, vv, aa;
    seg.traj(t0 + 1.0, p, vv, aa);
    if (p != p0 || vv != 0.0 || aa != 0.0) return why = "hold", Finding::Other;
    return Finding::None;
  }

  // Independent re-integration of the durations with the phase jerk pattern.
  double T[7];
  seg.times.get(T);
  const double sign = seg.direction < 0 ? -1.0 : 1.0;
  const double pat[7] = {1, 0, -1, 0, -1, 0, 1};
  double x = p0, v = v0, a = a0;
  double vPeak = std::fabs(v0), aPeak = std::fabs(a0);
  for (int k = 0; k < 7; ++k) {
    if (!(T[k] >= 0.0)) return why = "negative duration", Finding::Other;
    const double j = sign * pat[k] * L.J, t = T[k];
    if (std::fabs(seg.phaseJerk[k]) != 0.0 && std::fabs(std::fabs(seg.phaseJerk[k]) - L.J) > 1e-12 * L.J)
      return why = "jerk", Finding::Other;
    if (j != 0.0 && -a / j > 0.0 && -a / j < t) {
      const double ts = -a / j;
      vPeak = std::max(vPeak, std::fabs(v + a * ts + j * ts * ts / 2));
    }
    x += v * t + a * t * t / 2 + j * t * t * t / 6;
    v += a * t + j * t * t / 2;
    a += j * t;
    vPeak = std::max(vPeak, std::fabs(v));
    aPeak = std::max(aPeak, std::fabs(a));
  }
  if (vPeak > L.V * (1.0 + 1e-9) + 1e-12 || aPeak > L.A * (1.0 + 1e-9) + 1e-12)
    return why = "limit excess", Finding::LimitExcess;
  // Every accepted plan ends on its target to 1e-9 (plus rounding of the
  // sums), not merely near it; the critical transition within 1e-6 of the
  // critical length ends at the critical length.
  const bool snapped = seg.generator == ProfileGenerator::Critical;
  const double endTol = 1e-9 * (1.0 + std::fabs(p0) + std::fabs(D)) + (snapped ? seg.posTol : 0.0);
  if (snapped && !(std::fabs(D - c.criticalLength) < seg.posTol))
    return why = "snapped outside the window", Finding::OffTarget;
  if (std::fabs(x - (p0 + D)) > endTol || std::fabs(v - v1) > 1e-9 * (1.0 + L.V) ||
      std::fabs(a - a1) > 1e-9 * (1.0 + L.A))
    return why = "re-integration", Finding::OffTarget;

  // Dense resampling: limits, finiteness and continuity at every boundary.
  const double total = seg.totalDuration();
  const double tolV = 1e-9 * (1.0 + L.V), tolA = 1e-9 * (1.0 + L.A);
  seg.reset();
  for (int i = 0; i <= 64; ++i) {
    double p, vv, aa;
    seg.traj(t0 + total * i / 64.0, p, vv, aa);
    if (!std::isfinite(p) || !std::isfinite(vv) || !std::isfinite(aa)) return why = "NaN", Finding::Other;
    if (std::fabs(vv) > L.V + tolV || std::fabs(aa) > L.A + tolA) return why = "limits", Finding::LimitExcess;
  }
  double tb = t0;
  for (int k = 0; k < 6; ++k) {
    tb += T[k];
    const double d = 1e-9;
    if (!(tb - d > t0) || !(tb + d < t0 + total)) continue;
    double pa, va, aa, pb, vb, ab;
    seg.reset();
    seg.traj(tb - d, pa, va, aa);
    seg.reset();
    seg.traj(tb + d, pb, vb, ab);
    if (std::fabs(pb - pa) > 1e-7 * (1.0 + L.V) || std::fabs(vb - va) > 1e-7 * (1.0 + L.A) ||
        std::fabs(ab - aa) > 3.0 * L.J * d + 1e-9)
      return why = "continuity", Finding::Other;
  }
  seg.reset();
  double pe, ve, ae;
  seg.traj(t0 + total - 1e-10, pe, ve, ae);
  if (std::fabs(pe - (p0 + D)) > 1e-4 || std::fabs(ve - v1) > 1e-4 || std::fabs(ae - a1) > 1e-4)
    return why = "sampled end state", Finding::OffTarget;

  // Time-optimality. A plan snapped to the critical transition is that
  // transition whatever its length (the profile the case table gives);
  // it is not timed.
  if (snapped) return Finding::Snapped;
  TimeOptimalReference ref(L.V, L.A, L.J, v0, a0, v1, a1, D);
  const ReferencePlan best = ref.solve();
  char buf[160];
  if (!best.found) return why = "no reference profile", Finding::Shorter;
  std::snprintf(buf, sizeof buf, "%.12g s against the shortest %.12g s (shape %d, direction %d)", total, best.duration,
                best.shape, best.direction);
  if (total > best.duration * (1.0 + 1e-6) + 1e-12) return why = std::string("longer: ") + buf, Finding::Longer;
  if (total < best.duration * (1.0 - 1e-6) - 1e-12) return why = std::string("shorter: ") + buf, Finding::Shorter;
  return Finding::None;
}

std::string describe(const SegmentCase& c, const TrajSegment& seg) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "V=%.17g A=%.17g v0=%.17g a0=%.17g v1=%.17g a1=%.17g D=%.17g (critical %.17g, case %d, %s)", c.L.V,
                c.L.A, c.v0, c.a0, c.v1, c.a1, c.D, c.criticalLength, seg.criticalCase,
                profileGeneratorName(seg.generator));
  return buf;
}

}  // namespace

TEST(TrajSegmentProperty, RandomBoundaryStatesPlanAndSampleCleanly) {
  const char* envN = std::getenv("ZORV_TRAJ_CASES");
  const char* envSeed = std::getenv("ZORV_TRAJ_SEED");
  const long cases = envN ? std::atol(envN) : 100000;
  const uint64_t seed = envSeed ? std::strtoull(envSeed, nullptr, 10) : 20261214ULL;
  std::printf("trajectory property harness: seed %llu, %ld cases\n", (unsigned long long)seed, cases);
  Sampler S(seed);
  S.wide = std::getenv("ZORV_TRAJ_WIDE") != nullptr;
  const bool listAll = std::getenv("ZORV_TRAJ_LIST") != nullptr;

  Stats perGen[static_cast<int>(ProfileGenerator::Count)];
  long counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::string first[8];
  long mirrored = 0, maxIter = 0;

  for (long n = 0; n < cases; ++n) {
    const SegmentCase c = randomCase(S);
    TrajSegment seg;
    std::string why;
    const Finding f = checkCase(c, seg, why);
    Stats& st = perGen[static_cast<int>(seg.generator)];
    ++st.selected;
    if (seg.generatorPassed) ++st.primaryOk;
    if (seg.usedFallback) ++st.fallback;
    if (seg.failed) ++st.failed;
    if (!seg.failed && seg.direction < 0) ++mirrored;
    maxIter = std::max<long>(maxIter, seg.newtonIterations);
    st.maxIter = std::max<long>(st.maxIter, seg.newtonIterations);
    if (!seg.generatorPassed && st.example.empty()) st.example = describe(c, seg);
    const int k = static_cast<int>(f);
    ++counts[k];
    if (f != Finding::None && f != Finding::Snapped) {
      if (first[k].empty()) first[k] = why + " at case " + std::to_string(n) + ": " + describe(c, seg);
      if (listAll) std::printf("  case %ld: %s: %s\n", n, why.c_str(), describe(c, seg).c_str());
    }
  }

  std::printf("%-34s %9s %9s %9s %7s %8s\n", "generator", "selected", "own-ok", "fallback", "failed", "max-iter");
  for (int g = 0; g < static_cast<int>(ProfileGenerator::Count); ++g) {
    const Stats& st = perGen[g];
    if (st.selected == 0) continue;
    std::printf("%-34s %9ld %9ld %9ld %7ld %8ld   (own failure rate %.4f%%)\n",
                profileGeneratorName(static_cast<ProfileGenerator>(g)), st.selected, st.primaryOk, st.fallback,
                st.failed, st.maxIter, 100.0 * double(st.selected - st.primaryOk) / double(st.selected));
  }
  if (std::getenv("ZORV_TRAJ_EXAMPLES"))
    for (const Stats& st : perGen)
      if (!st.example.empty()) std::printf("  %s\n", st.example.c_str());
  std::printf("mirrored plans %ld, largest Newton iteration count %ld\n", mirrored, maxIter);
  std::printf(
      "failures %ld, off-target %ld, longer %ld, shorter %ld, limit excess %ld, other %ld "
      "(%ld snapped to the critical transition, not timed)\n",
      counts[int(Finding::Failed)], counts[int(Finding::OffTarget)], counts[int(Finding::Longer)],
      counts[int(Finding::Shorter)], counts[int(Finding::LimitExcess)], counts[int(Finding::Other)],
      counts[int(Finding::Snapped)]);
  const char* names[7] = {"",
                          "refused plan",
                          "plan off its target",
                          "plan over a limit",
                          "plan longer than the shortest",
                          "plan shorter than the shortest",
                          "plan breaking a property"};
  for (int k = 1; k < 7; ++k) EXPECT_EQ(counts[k], 0) << "first " << names[k] << ": " << first[k];
}

// The cases earlier runs found, each planned and checked as in the harness.
TEST(TrajSegmentProperty, KnownCasesPlanTimeOptimally) {
  for (const KnownCase& k : kKnownCases) {
    SegmentCase c;
    c.L = Limits{k.V, k.A, static_cast<double>(10.0f) * k.A};
    c.v0 = k.v0, c.a0 = k.a0, c.v1 = k.v1, c.a1 = k.a1, c.D = k.D;
    c.p0 = 0.0, c.t0 = 0.0;
    TrajSegment probe;
    c.L.J = static_cast<double>(10.0f) * k.A;
    probe.setBoundaryCond(k.V, -k.V, k.A, -k.A, 0, 0);
    probe.setInitialTraj(0.0, k.v0, k.a0);
    probe.setTargetTraj(1.0, k.v1, k.a1);
    probe.setTrajConds();
    probe.calculateCriticalLengthLocal();
    c.criticalLength = probe.criticalLength;
    TrajSegment seg;
    std::string why;
    // A case within 1e-6 of its critical length is planned as the
    // critical transition and checked as such, untimed.
    const Finding f = checkCase(c, seg, why);
    EXPECT_TRUE(f == Finding::None || f == Finding::Snapped) << k.name << ": " << why << ": " << describe(c, seg);
  }
}

// Rest to rest, the duration has a closed form in every regime.
TEST(TrajSegmentProperty, RestToRestDurationsEqualTheClosedForm) {
  Sampler S(7);
  for (int n = 0; n < 5000; ++n) {
    const Limits L = S.limits();
    const double V = L.V, A = L.A, J = L.J;
    const double D = std::exp(S.uni(std::log(1e-6), std::log(50.0))) * (S.pick(2) ? 1.0 : -1.0);
    const double d = std::fabs(D);
    double T;
    if (V >= A * A / J) {
      if (d >= V * (V / A + A / J)) {
        T = d / V + V / A + A / J;
      } else if (d >= 2.0 * A * A * A / (J * J)) {
        const double vp = (-A * A / J + std::sqrt(A * A * A * A / (J * J) + 4.0 * A * d)) / 2.0;
        T = 2.0 * (vp / A + A / J);
      } else {
        T = 4.0 * std::cbrt(d / (2.0 * J));
      }
    } else {
      T = d >= 2.0 * V * std::sqrt(V / J) ? d / V + 2.0 * std::sqrt(V / J) : 4.0 * std::cbrt(d / (2.0 * J));
    }
    TrajSegment seg;
    seg.setBoundaryCond(V, -V, A, -A, 0, 0);
    seg.setInitialTraj(0.0, 0.0, 0.0);
    seg.setTargetTraj(D, 0.0, 0.0);
    seg.setInitialTime(0.0);
    seg.setupTraj(7);
    ASSERT_FALSE(seg.failed) << V << " " << A << " " << D;
    EXPECT_NEAR(seg.totalDuration(), T, 1e-9 * (1.0 + T)) << V << " " << A << " " << D;
  }
}

// Outside the viable set (velocities and accelerations up to twice the limits):
// a plan may be refused, but nothing is ever NaN and an accepted plan keeps the
// acceleration limit. (The velocity limit cannot be kept from every state: an
// acceleration larger than the jerk can take away in time carries the velocity
// past the limit whatever the plan.)
TEST(TrajSegmentProperty, ArbitraryStatesNeverProduceNaN) {
  Sampler S(11);
  long refused = 0;
  for (int n = 0; n < 20000; ++n) {
    const Limits L = S.limits();
    TrajSegment seg;
    seg.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
    seg.setInitialTraj(0.3, S.uni(-2.0, 2.0) * L.V, S.uni(-2.0, 2.0) * L.A);
    seg.setTargetTraj(0.3 + S.uni(-5.0, 5.0) * L.V, S.uni(-2.0, 2.0) * L.V, S.uni(-2.0, 2.0) * L.A);
    seg.setInitialTime(1.0);
    seg.setupTraj(7);
    refused += seg.failed;
    const double total = seg.totalDuration();
    ASSERT_TRUE(std::isfinite(total));
    for (int i = 0; i <= 16; ++i) {
      double p, v, a;
      seg.traj(1.0 + total * i / 16.0, p, v, a);
      ASSERT_TRUE(std::isfinite(p) && std::isfinite(v) && std::isfinite(a));
      if (!seg.failed) {
        EXPECT_LE(std::fabs(a), L.A * (1.0 + 1e-9) + 1e-9);
      }
    }
  }
  std::printf("arbitrary states: %ld of 20000 plans refused\n", refused);
}

// Equal moving end states (acceleration 0): the symmetric peak-and-dip profile
// of four equal phases x, with 2·J·x³ + 4·v·x = D, while neither limit is reached.
TEST(TrajSegmentProperty, SymmetricMovingStatesMatchTheirClosedForm) {
  Sampler S(13);
  int checked = 0;
  for (int n = 0; n < 5000; ++n) {
    const Limits L = S.limits();
    const double v = S.uni(0.0, 0.5) * L.V;
    const double x = S.uni(0.0, 1.0) * L.A / L.J;
    if (v + L.J * x * x > L.V) continue;
    const double D = 2.0 * L.J * x * x * x + 4.0 * v * x;
    if (D < 1e-9) continue;
    TrajSegment seg;
    seg.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
    seg.setInitialTraj(0.0, v, 0.0);
    seg.setTargetTraj(D, v, 0.0);
    seg.setInitialTime(0.0);
    seg.setupTraj(7);
    ASSERT_FALSE(seg.failed);
    EXPECT_NEAR(seg.totalDuration(), 4.0 * x, 1e-9 * (1.0 + x)) << L.V << " " << L.A << " " << v << " " << D;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}
