// Seeded mutations of requests to the motion, stop, reset, program and key
// procedures, answered with the real procedure table (the request fuzz
// entry): every answer is well formed, nothing crashes, servo and brake
// states stay states. The mount-angle procedure is left out: each accepted
// request starts a task that waits seconds on a cycle that does not run here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/PendantFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

// Puts JSON-RPC request texts straight into PendantFuzz::checkRequestText, with no network client
// in between. The small helper wraps a method name, a ready-made params text and an id into one
// request, and the test builds its seed list from it. Each seed first goes in unchanged and has to
// be answered with a result; the same list then feeds the mutator, whose cases pass through the
// same check. Both stages count into one outcome table, and the minimum counts at the end show
// that the mutations reached error answers as well as results.
std::string request(const std::string& method, const std::string& params, int id) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" + std::to_string(id) + "}";
}

// The raw literals join into one JSON object whose parts refer to each other: the move "m" takes
// waypoints 1 and 2 by id, and program item 50 takes the move by name. Renaming one side alone
// breaks the chain, and the unmutated requests that carry this text must be answered with a
// result.
const char* kProgram = R"({"wpList":[{"id":1,"q":[0,0,90,0,90,0]},{"id":2,"q":[10,0,90,0,90,0]}],)"
                       R"("moveList":[{"name":"m","type":102,"intpl":0,"wpList":[{"id":1,"t":1.0},{"id":2,"t":1.0}]}],)"
                       R"("program":[{"id":50,"type":102,"name":"m"}]})";

}  // namespace

TEST(PendantFuzz, CommandRequestsSeededMutations) {
  // A constant seed, so that a failing run can be repeated; it is printed so that the log of a
  // failure names it.
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  // The params text is spliced in verbatim, so each one must itself be valid JSON. The ids run
  // from 1 to 40, one per seed.
  const std::vector<std::string> seeds = {
      request("moveJointAbs", R"({"qdes":[0,10,20,30,40,50]})", 1),
      request("moveJointRel", R"({"qdes":[1,0,0,0,0,-1]})", 2),
      request("moveTaskAbs", R"({"pos":[0.4,0,0.5],"rot":[180,0,90],"tBase":0})", 3),
      request("moveTaskRel", R"({"pos":[0.01,0,0],"rot":[0,0,5],"tBase":1})", 4),
      request("moveJogging", R"({"pos":[0.01,0,0],"rot":[0,0,0],"tBase":0})", 5),
      request("moveJoggingJoint", R"({"vel":[5,0,0,0,0,0]})", 6),
      request("stopJogging", "{}", 7),
      request("stopMotion", R"({"time":0.5})", 8),
      request("stopEmergency", "{}", 9),
      request("moveJointHome", "{}", 10),
      request("moveJointZero", "{}", 11),
      request("switchDirectTeachingMode", R"({"enable":true})", 12),
      request("resetRobot", R"({"strongHardReset":false})", 13),
      request("resetRobotWithPosition", "{}", 14),
      request("resetRobotOvercurrent", "{}", 15),
      request("alignToHorizontal", "{}", 16),
      request("alignToVertical", "{}", 17),
      request("setMotionTime", R"({"time":2.5})", 18),
      request(
          "setVisionArrayMotion",
          R"({"visionPos":[1],"startZPos":0.1,"targetZpos":0.2,"startArrPos":[1],"connerArrPos":[1],"endArrPos":[1],"arrayInfo":[1]})",
          19),
      request("loadProgram", kProgram, 20),
      request("startProgram", "{}", 21),
      request("pauseProgram", "{}", 22),
      request("resumeProgram", "{}", 23),
      request("stopProgram", "{}", 24),
      request("restartProgram", "{}", 25),
      request("terminateProgram", "{}", 26),
      request("getCurrentProgram", "{}", 27),
      request("getDefaultProgramList", "{}", 28),
      request("getProgramStatus", "{}", 29),
      request("setCollisionPolicyInProgram", R"({"policy":3,"time":0.5})", 30),
      request("getCollisionPolicyInProgram", "{}", 31),
      request("executeKeyCmd", R"({"keyCode":66,"subKeyCode":84})", 32),
      request("executeKeyCmd", R"({"keyCode":72,"subKeyCode":85})", 33),
      request("executeKeyCmd", R"({"keyCode":67,"subKeyCode":82})", 34),
      request("executeKeyCmd", R"({"keyCode":87,"subKeyCode":0})", 35),
      request("startCollisionThresholdAutoTuning", kProgram, 36),
      request("stopCollisionThresholdAutoTuning", "{}", 37),
      request("executeKeyCmd", R"({"keyCode":65,"subKeyCode":0})", 38),
      request("executeKeyCmd", R"({"keyCode":90,"subKeyCode":0})", 39),
      request(
          "startCollisionThresholdAutoTuning",
          R"({"precisionLevel":1,"spaceOption":2,"wpList":[{"id":1,"q":[0,0,0,0,0,0]}],"moveList":[{"name":"m","type":102,"wpList":[{"id":1}]}],"program":[{"id":1,"type":102,"name":"m"}]})",
          40),
  };
  // Key fragments carry their colon, so that one insertion can start a new member. Among the
  // values, 1e400 is beyond the double range, 18446744073709551615 is the largest unsigned 64-bit
  // number and does not fit a signed one, and the array of seven zeros is one longer than the
  // six-joint arrays of the seeds.
  const std::vector<std::string> tokens = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "null",
                                           "true",
                                           "[]",
                                           "{}",
                                           "-1",
                                           "1e400",
                                           "18446744073709551615",
                                           "\"x\"",
                                           "\"qdes\":",
                                           "\"pos\":",
                                           "\"rot\":",
                                           "\"vel\":",
                                           "\"keyCode\":",
                                           "\"subKeyCode\":",
                                           "\"program\":",
                                           "\"time\":",
                                           "[1,2,3]",
                                           "[0,0,0,0,0,0,0]",
                                           "\"moveJointAbs\"",
                                           "\"loadProgram\"",
                                           "\"executeKeyCmd\""};
  // Indexed by the return value of checkRequestText, which therefore has to stay within 0 to 2:
  // empty, error, result.
  int outcomes[3] = {0, 0, 0};
  for (const std::string& s : seeds) {
    const int outcome = PendantFuzz::checkRequestText(s.data(), s.size());
    EXPECT_EQ(outcome, 2) << s;
    ++outcomes[outcome];
  }
  // Text and length are passed separately, so a mutated case may contain a zero byte without being
  // cut short there.
  ZorvTesting::forEachMutation(
      seed, 3000, seeds, ZorvTesting::ByteMutator(tokens),
      [&](const ZorvTesting::FuzzCase& c) { ++outcomes[PendantFuzz::checkRequestText(c.bytes.data(), c.size())]; });
  std::printf("empty %d, errors %d, results %d\n", outcomes[0], outcomes[1], outcomes[2]);
  // The minimum counts below belong to a full run, so a replay ends before them.
  if (ZorvTesting::fuzzReplaying()) return;
  // The 40 seeds count as results too, so more than 50 results means that at least 11 mutated
  // requests were still answered with one. Errors come from mutations alone once the seeds have
  // passed.
  EXPECT_GT(outcomes[1], 300);
  EXPECT_GT(outcomes[2], 50);
}
