// Property harness of the jerk-limited segment: random boundary states across
// every critical case and generator; each accepted plan is resampled densely and
// re-integrated independently. Size: ZORV_TRAJ_CASES (default 20000), seed:
// ZORV_TRAJ_SEED (default fixed, printed).
#include "foundation/SoftMotionTraj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace TOLMMotion;

namespace {

struct Limits {
    double V, A, J;
};

// A state the arm can be in under the limits: it can bring its acceleration to
// zero without leaving the velocity band.
// A target state must also be reachable without exceeding vmax before it.
bool viable(double v, double a, const Limits& L, bool target)
{
    if (std::fabs(v) > L.V || std::fabs(a) > L.A) return false;
    if (target && std::fabs(v) + a * a / (2.0 * L.J) > L.V) return false;
    if (a > 0.0 && v + a * a / (2.0 * L.J) > L.V) return false;
    if (a < 0.0 && v - a * a / (2.0 * L.J) < -L.V) return false;
    return true;
}

struct Sampler {
    std::mt19937_64 rng;
    explicit Sampler(uint64_t seed) : rng(seed) {}
    double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    Limits limits()
    {
        Limits L;
        L.V = std::exp(uni(std::log(0.05), std::log(4.0)));
        L.A = std::exp(uni(std::log(0.1), std::log(20.0)));
        L.J = static_cast<double>(10.0f) * L.A;
        return L;
    }
    // Mix of interior, rest and boundary states.
    void state(const Limits& L, double& v, double& a, bool target)
    {
        for (;;) {
            switch (pick(8)) {
            case 0: v = 0.0; a = 0.0; break;
            case 1: v = uni(-L.V, L.V); a = 0.0; break;
            case 2: v = 0.0; a = uni(-L.A, L.A); break;
            case 3: a = uni(-L.A, L.A); v = (a >= 0 ? 1 : -1) * (L.V - a * a / (2.0 * L.J)); break;
            case 4: a = (pick(2) ? L.A : -L.A); v = uni(-L.V, L.V); break;
            case 5: v = (pick(2) ? L.V : -L.V); a = 0.0; break;
            default: v = uni(-L.V, L.V); a = uni(-L.A, L.A); break;
            }
            if (viable(v, a, L, target)) return;
        }
    }
};

struct Stats {
    long selected = 0, primaryOk = 0, fallback = 0, failed = 0;
    std::string example;  // first case the generator did not plan on its own
};

}  // namespace

TEST(TrajSegmentProperty, RandomBoundaryStatesPlanAndSampleCleanly)
{
    const char* envN = std::getenv("ZORV_TRAJ_CASES");
    const char* envSeed = std::getenv("ZORV_TRAJ_SEED");
    const long cases = envN ? std::atol(envN) : 20000;
    const uint64_t seed = envSeed ? std::strtoull(envSeed, nullptr, 10) : 20261214ULL;
    std::printf("trajectory property harness: seed %llu, %ld cases\n", (unsigned long long)seed, cases);
    Sampler S(seed);

    Stats perGen[static_cast<int>(ProfileGenerator::Count)];
    long failures = 0, violations = 0, mirrored = 0, maxIter = 0;
    std::string firstViolation, firstFailure;

    for (long n = 0; n < cases; ++n) {
        const Limits L = S.limits();
        double v0, a0, v1, a1;
        S.state(L, v0, a0, false);
        S.state(L, v1, a1, true);
        if (S.pick(10) == 0 && viable(v0, a0, L, true)) { v1 = v0; a1 = a0; }  // critical case 0

        // The critical length first, to place distances around it.
        TrajSegment probe;
        probe.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
        probe.setInitialTraj(0.0, v0, a0);
        probe.setTargetTraj(1.0, v1, a1);
        probe.setTrajConds();
        probe.calculateCriticalLengthLocal();
        const double cl = probe.criticalLength;
        const double scale = L.V * L.V / L.A + L.V;
        double D;
        switch (S.pick(7)) {
        case 0: D = cl + S.uni(0.0, 3.0 * scale); break;
        case 1: D = cl - S.uni(0.0, 3.0 * scale); break;
        case 2: D = cl + (S.pick(2) ? 1 : -1) * std::exp(S.uni(std::log(1e-7), std::log(1e-2))); break;
        case 3: D = cl; break;
        case 4: D = (S.pick(2) ? 1 : -1) * std::exp(S.uni(std::log(1e-7), std::log(1e-2))); break;
        case 5: D = S.uni(-20.0 * scale, 20.0 * scale); break;
        default: D = cl + S.uni(-0.3, 0.3) * scale; break;
        }
        const double p0 = S.uni(-2.0, 2.0), t0 = S.uni(0.0, 5.0);
        D = (p0 + D) - p0;  // the distance the segment actually sees

        TrajSegment seg;
        seg.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
        seg.setInitialTraj(p0, v0, a0);
        seg.setTargetTraj(p0 + D, v1, a1);
        seg.setInitialTime(t0);
        seg.setupTraj(7);
        Stats& st = perGen[static_cast<int>(seg.generator)];
        ++st.selected;
        if (seg.generatorPassed) ++st.primaryOk;
        if (seg.usedFallback) ++st.fallback;
        maxIter = std::max<long>(maxIter, seg.newtonIterations);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "V=%.17g A=%.17g v0=%.17g a0=%.17g v1=%.17g a1=%.17g D=%.17g (critical %.17g, case %d, %s)", L.V,
                      L.A, v0, a0, v1, a1, D, cl, seg.criticalCase, profileGeneratorName(seg.generator));
        if (!seg.generatorPassed && st.example.empty()) st.example = buf;
        if (seg.failed) {
            ++st.failed;
            ++failures;
            if (firstFailure.empty()) firstFailure = buf;
            continue;
        }
        if (seg.direction < 0) ++mirrored;
        if (D == 0.0) {
            // A zero distance is a hold at the start, whatever the velocities.
            double p, vv, aa;
            seg.traj(t0 + 1.0, p, vv, aa);
            if (p != p0 || vv != 0.0 || aa != 0.0) {
                ++violations;
                if (firstViolation.empty()) firstViolation = std::string("hold: ") + buf;
            }
            continue;
        }

        // Independent re-integration of the durations with the phase jerk pattern.
        double T[7];
        seg.times.get(T);
        const double sign = seg.direction < 0 ? -1.0 : 1.0;
        const double pat[7] = {1, 0, -1, 0, -1, 0, 1};
        double x = p0, v = v0, a = a0;
        bool bad = false;
        const char* why = "";
        for (int k = 0; k < 7; ++k) {
            if (!(T[k] >= 0.0)) bad = true, why = "negative duration";
            const double j = sign * pat[k] * L.J, t = T[k];
            if (std::fabs(seg.phaseJerk[k]) != 0.0 && std::fabs(std::fabs(seg.phaseJerk[k]) - L.J) > 1e-12 * L.J) bad = true, why = "jerk";
            x += v * t + a * t * t / 2 + j * t * t * t / 6;
            v += a * t + j * t * t / 2;
            a += j * t;
        }
        if (std::fabs(x - (p0 + D)) > 1e-4 || std::fabs(v - v1) > 1e-4 || std::fabs(a - a1) > 1e-4) bad = true, why = "re-integration";

        // Dense resampling: limits, finiteness and continuity at every boundary.
        const double total = seg.totalDuration();
        const double tolV = 1e-9 * (1.0 + L.V), tolA = 1e-9 * (1.0 + L.A);
        seg.reset();
        for (int i = 0; i <= 64 && !bad; ++i) {
            double p, vv, aa;
            seg.traj(t0 + total * i / 64.0, p, vv, aa);
            if (!std::isfinite(p) || !std::isfinite(vv) || !std::isfinite(aa)) bad = true, why = "NaN";
            if (std::fabs(vv) > L.V + tolV || std::fabs(aa) > L.A + tolA) bad = true, why = "limits";
        }
        double tb = t0;
        for (int k = 0; k < 6 && !bad; ++k) {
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
                bad = true, why = "continuity";
        }
        seg.reset();
        double pe, ve, ae;
        seg.traj(t0 + total - 1e-10, pe, ve, ae);
        if (std::fabs(pe - (p0 + D)) > 1e-4 || std::fabs(ve - v1) > 1e-4 || std::fabs(ae - a1) > 1e-4) bad = true, why = "sampled end state";
        if (bad) {
            ++violations;
            if (firstViolation.empty()) firstViolation = std::string(why) + ": " + buf;
        }
    }

    std::printf("%-34s %9s %9s %9s %7s\n", "generator", "selected", "own-ok", "fallback", "failed");
    for (int g = 0; g < static_cast<int>(ProfileGenerator::Count); ++g) {
        const Stats& st = perGen[g];
        if (st.selected == 0) continue;
        std::printf("%-34s %9ld %9ld %9ld %7ld   (own failure rate %.4f%%)\n",
                    profileGeneratorName(static_cast<ProfileGenerator>(g)), st.selected, st.primaryOk, st.fallback,
                    st.failed, 100.0 * double(st.selected - st.primaryOk) / double(st.selected));
    }
    if (std::getenv("ZORV_TRAJ_EXAMPLES"))
        for (const Stats& st : perGen)
            if (!st.example.empty()) std::printf("  %s\n", st.example.c_str());
    std::printf("mirrored plans %ld, largest Newton iteration count %ld\n", mirrored, maxIter);
    EXPECT_EQ(failures, 0) << "first refused plan: " << firstFailure;
    EXPECT_EQ(violations, 0) << "first plan breaking a property: " << firstViolation;
}
