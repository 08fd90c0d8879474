#pragma once
// Cases the property harness once found, kept as named regression cases and
// checked exactly as the harness checks its random ones (limits from V and A,
// the jerk limit 10·A, start at position 0). Seed and index of the run that
// found each are in its name.
namespace TOLMMotionTesting {

struct KnownCase {
  const char* name;
  double V, A, v0, a0, v1, a1, D;
};

const KnownCase kKnownCases[] = {
    // Plans 2.6 to 4.15 times the shortest: the hold-then-trough shape took
    // a root of its later stretch, its early stretch holding two roots
    // between ends of one sign.
    {"seed 20261214 #2609: trough root missed between ends of one sign", 0.72474751853867725, 5.2948815250571197,
     -0.65342802401727351, 0, 0.083574731491130594, 4.9958350556708027, -0.070111482987795792},
    {"seed 20261214 #34565: the same, from -vmax", 0.20656360643113691, 2.055099280054864, -0.20656360643113691, 0,
     0.029768432061573924, 1.9062905501897638, -0.019623456204411416},
    // (1.6e-7 short of its critical length: within the window, the critical
    // transition is the plan; checked as such.)
    {"seed 20261214 #44177: the same, mirrored, target at -amax", 0.35979102391533097, 2.8502507842147971,
     0.18959613584327267, 0.12851528726120254, -0.039201375894620416, -2.8502507842147971, 0.015217859755507546},
    {"seed 20261214 #52776: the same, start near +amax", 0.34900859676593493, 2.6208472821479671, 0.24070955279933917,
     2.3825837027860142, -0.035206374208545665, -2.6208472821479671, 0.067802271487679477},
    {"wide seed 5 #128096: the same, the slope at the stretch's start a rounding above zero", 0.37548549819283172,
     3.5922149186797836, 0.29893928231682165, -0.021494764159903479, -0.082647321655717199, -3.5922149186797836,
     0.024758996141159839},
    // Both ends at +amax, the target behind and slower: the selection's
    // both-plateaus plan takes 0.598 s, the other direction's dip then hold
    // at +amax 0.144 s.
    {"seed 20261214 #11445: both ends at +amax, the other direction shorter", 2.588572276485205, 9.6574017060097344,
     -1.2629443465903674, 9.6574017060097344, -0.31982397966245379, 9.6574017060097344, -0.11587640349489126},
    // A peak and trough within amax reach the distance, a short hold at
    // +amax reaches it 4.5% faster.
    {"seed 20261214 #26417: peak and trough against a hold at +amax", 0.050572773509503968, 0.70985458710815841,
     -0.050568998492138743, -0.0073208106014548413, 0.023638067779645618, 0.61838053680154503, -0.0035659757321728769},
    // Both plateaus over hours to land 3 mm behind the start (a check of
    // the reference's tolerance along a long path).
    {"wide seed 5 #14362: both plateaus over hours", 9.855340034467611, 0.013892099816427233, 2.8072938435339019, 0,
     9.855340034467611, 0, -0.0031696637900848756},
};

}  // namespace TOLMMotionTesting
