#pragma once
// Cases the property harness once found, kept as named regression cases and
// checked exactly as the harness checks its random ones (limits from V and A,
// the jerk limit 10·A, start at position 0).
namespace TOLMMotionTesting {

struct KnownCase {
    const char* name;
    double V, A, v0, a0, v1, a1, D;
};

const KnownCase kKnownCases[] = {
    {"both ends at +amax, behind and slower", 2.58857, 9.6574, -1.26294435, 9.6574, -0.31982398, 9.6574,
     -0.115876404},
};

}  // namespace TOLMMotionTesting
