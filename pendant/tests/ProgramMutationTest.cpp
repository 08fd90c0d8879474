// Program JSON with absurd numbers, loaded and started over the link and run
// on the simulated arm: whatever a careless or hostile pendant app sends, the
// arm stays near the places the sound program would take it, the controller
// makes no value that is not a number, and the status push goes on.
//
// Every case takes one of the sound programs (a time-based joint move, a
// pick at a point, a pick from a pallet), puts absurd numbers (1e308, 1e61,
// 400 and the like) in place of one or two of its numbers, loads it, and when
// the load is taken runs it for half a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PendantClient.h"
#include "PendantRig.h"
#include "ProgramManagerWiring.h"
#include "ProgramSamples.h"
#include "controller/ZorvController.h"
#include "platform/testing/JsonMutation.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace PendantTest;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;
using namespace TOLMZorv::HRI::RobotProgram;

namespace {

/// How far a joint may go beyond the joint positions the sound program
/// names, rad (the task strokes between them and the tracking of the
/// simulated arm stay well inside).
constexpr double kMargin = 5.0 / kDegreesPerRadian;
/// Simulated time each loaded program runs, s.
constexpr double kRunTime = 0.5;

const double kAbsurd[] = {1e308, 1e308, -1e308, 1e61, -1e61, 1e9, 400.0, -400.0, 86401.0};

/// The joint positions a program's moves name: its own moves and the moves
/// of its pick-and-place groups.
struct JointBox {
  double low[6], high[6];
  JointBox() {
    for (int j = 0; j < 6; ++j) low[j] = high[j] = kPalletPose[j];
  }
  /// The joints of a waypoint (the record is packed: its doubles are read
  /// one by one, never through a pointer or a reference).
  static ZorvSimulation::Vector6d jointsOf(const TOLMMotion::Waypoint& wp) {
    ZorvSimulation::Vector6d q;
    for (int j = 0; j < 6; ++j) q[j] = wp.q[j];
    return q;
  }
  void add(const Move& move) {
    for (const auto& item : move.waypoints) add(jointsOf(item.first));
  }
  /// Calls `f` with every move of the pick-and-place groups.
  template <class F>
  static void forEachPnPMove(const Program& program, F f) {
    for (const Command* command : program.commands) {
      if (const auto* pnp = dynamic_cast<const PnP*>(command))
        for (const Move& move : pnp->body->moves) f(move);
      if (const auto* palletizing = dynamic_cast<const Palletizing*>(command))
        for (const Group* group : palletizing->groups)
          for (const Move& move : group->moves) f(move);
    }
  }
  void add(const Program& program) {
    for (const Move& move : program.moves) add(move);
    forEachPnPMove(program, [this](const Move& move) { add(move); });
  }
  /// Whether the joint positions the geometry computed for the program's
  /// pick-and-place moves lie inside (the controller would take any joint
  /// position inside the joints' range from them; the program's own
  /// waypoints it checks itself).
  bool holdsPnPMoves(const Program& program) const {
    bool inside = true;
    forEachPnPMove(program, [&](const Move& move) {
      for (const auto& item : move.waypoints) inside = inside && holds(jointsOf(item.first));
    });
    return inside;
  }
  void add(const ZorvSimulation::Vector6d& q) {
    for (int j = 0; j < 6; ++j) {
      low[j] = std::min(low[j], q[j]);
      high[j] = std::max(high[j], q[j]);
    }
  }
  bool holds(const ZorvSimulation::Vector6d& q) const {
    for (int j = 0; j < 6; ++j)
      if (!(q[j] >= low[j] - kMargin && q[j] <= high[j] + kMargin)) return false;
    return true;
  }
};

/// Every number of the tree that is not a boolean in `all`; those that are
/// quantities (joint angles, poses, times, distances, sizes) also by their
/// key in `quantities`.
void numbersOf(Json::Value& node, std::vector<Json::Value*>& all,
               std::map<std::string, std::vector<Json::Value*>>& quantities, const std::string& key = "") {
  static const char* kQuantities[] = {"q", "p", "t", "time", "waitTime", "distance", "tcp", "size"};
  if (node.isObject()) {
    for (const std::string& member : node.getMemberNames()) numbersOf(node[member], all, quantities, member);
  } else if (node.isArray()) {
    for (Json::Value& element : node) numbersOf(element, all, quantities, key);
  } else if (node.isNumeric() && !node.isBool()) {
    all.push_back(&node);
    if (std::find(std::begin(kQuantities), std::end(kQuantities), key) != std::end(kQuantities))
      quantities[key].push_back(&node);
  }
}

struct ProgramMutationTest : ::testing::Test {
  void SetUp() override {
    // The arm goes where the sound programs work, so that each one's joint
    // positions lie close together.
    ASSERT_EQ(c().jointMoveTo(kPalletPose, 1.5, 0), 0);
    ASSERT_TRUE(rig.arm->loop.runUntil([&] { return c().targetReached.load() && !c().moving.load(); }, 5.0));
    wireProgramManager(rig);
    ASSERT_TRUE(client.connect(rig.port));
  }
  void TearDown() override { unwireProgramManager(rig); }
  TOLMZorv::ZorvController& c() { return rig.controller(); }

  /// Whether the values the control task's safety check looks at are numbers:
  /// the torque command, the desired joint position and velocity, the task
  /// pose and the external torque estimate.
  bool finite() {
    const TOLMZorv::ZorvController& k = c();
    for (int j = 0; j < 6; ++j)
      for (double v : {k.robot.tau[j], k.qd[j], k.qdotd[j], k.p[j], k.tauext[j]})
        if (!std::isfinite(v)) return false;
    return true;
  }

  /// A sound program as the builder makes it here.
  std::unique_ptr<Program> built(const Json::Value& json) {
    std::string error;
    std::unique_ptr<Program> program;
    {
      const ZorvTesting::QuietStdout quiet;
      program.reset(Program::Builder::createProgram(json, error));
    }
    EXPECT_TRUE(program) << error;
    return program;
  }

  /// A status push from a thread of its own: it must go out while the test
  /// waits (it takes the reference right, which nobody may keep).
  void expectStatusPush(const char* when) {
    std::future<bool> push = std::async(std::launch::async, [&] { return rig.server->sendUpdateCurrentData(); });
    EXPECT_EQ(push.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the status push stalled " << when;
    EXPECT_TRUE(push.get()) << when;
  }

  /// The message of `method`'s answer; pushes that come meanwhile are kept
  /// by the client.
  std::string call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return client.call(method, params)["message"].asString();
  }

  /// Loads `json`; when the load is taken, starts it and runs it for
  /// kRunTime, with every value a number and the arm inside `box` (which
  /// takes the arm's present position too: a move starts there), then
  /// discards it. Whether it was taken.
  bool loadAndRun(const Json::Value& json, JointBox box) {
    box.add(rig.arm->arm.q);
    EXPECT_TRUE(client.sendRequest(Client::requestText("loadProgram", json, 500)));
    expectStatusPush("during the load");
    Json::Value answer;
    EXPECT_TRUE(client.readAnswer(answer, 60.0));
    const std::string message = answer["result"]["message"].asString();
    if (message != "Success") {
      EXPECT_EQ(message.rfind("Parsing Program Json is Failed.\n", 0), 0u) << message;
      return false;
    }
    {
      ProgramRefRight::Holding holding(manager.refRight());
      const Program* program = manager.getCurrentProgram();
      EXPECT_TRUE(program && box.holdsPnPMoves(*program)) << "the pick-and-place points lie beyond the sound ones";
    }
    EXPECT_EQ(call("startProgram"), "Success");
    for (long tick = 0; tick < static_cast<long>(kRunTime / c().period); ++tick) {
      rig.arm->loop.tick();
      if (!finite()) {
        ADD_FAILURE() << "a value that is not a number at tick " << tick;
        break;
      }
      if (!box.holds(rig.arm->arm.q)) {
        ADD_FAILURE() << "the arm left the sound program's joint positions at tick " << tick << ": "
                      << rig.arm->arm.q.transpose();
        break;
      }
      if (tick == 1000) expectStatusPush("during the run");
    }
    EXPECT_EQ(call("terminateProgram"), "Success");
    EXPECT_TRUE(
        rig.arm->loop.runUntil([&] { return !c().moving.load() && c().cmode.load() == TOLMZorv::CMODE_HOLD; }, 5.0));
    EXPECT_FALSE(c().emergencyLatch.load());
    return true;
  }

  ServerRig rig;
  ProgramManager& manager = *ProgramManager::getInstance();
  Client client;
};

}  // namespace

TEST_F(ProgramMutationTest, AbsurdNumbersNeverMoveTheArmAwayOrBreakItsArithmetic) {
  // The sound programs, and the joint positions each names; each runs within
  // them itself.
  const std::vector<Json::Value> corpus = {moveProgram(10.0, 0.4, 4, kPalletPose), pickProgram(kPalletPose),
                                           palletProgram(c(), kPalletPose)};
  std::vector<JointBox> boxes(corpus.size());
  for (size_t k = 0; k < corpus.size(); ++k) {
    const std::unique_ptr<Program> program = built(corpus[k]);
    ASSERT_TRUE(program) << k;
    boxes[k].add(*program);
    const ZorvTesting::QuietStdout quiet;
    EXPECT_TRUE(loadAndRun(corpus[k], boxes[k])) << k;
  }
  ASSERT_FALSE(HasFailure());

  const unsigned seed = 20261216;
  const int runs = ZorvTesting::fuzzRuns(60);
  std::printf("seed %u, %d runs\n", seed, runs);
  int loaded = 0;
  ZorvTesting::forEachMutation(
      seed, runs, corpus,
      [](Json::Value tree, std::mt19937& rng) {
        // Mostly a quantity of a kind drawn first (so that the few segment
        // times weigh as much as the many joint angles), sometimes any number
        // (an id, a code, a level).
        std::vector<Json::Value*> all;
        std::map<std::string, std::vector<Json::Value*>> quantities;
        numbersOf(tree, all, quantities);
        for (int m = 0, n = 1 + static_cast<int>(rng() % 2); m < n; ++m) {
          auto kind = quantities.begin();
          std::advance(kind, rng() % quantities.size());
          const std::vector<Json::Value*>& from = rng() % 4 != 0 ? kind->second : all;
          *from[rng() % from.size()] = kAbsurd[rng() % (sizeof kAbsurd / sizeof kAbsurd[0])];
        }
        return ZorvTesting::writeJson(tree);
      },
      [&](const ZorvTesting::FuzzCase& k) {
        const ZorvTesting::QuietStdout quiet;
        if (loadAndRun(ZorvTesting::parseJson(k.bytes), boxes[k.origin])) ++loaded;
      });
  std::printf("%d loaded and run, %d refused\n", loaded, runs - loaded);
  if (ZorvTesting::fuzzReplaying()) return;
  // Some absurd numbers land where nothing reads them or in values a program
  // may hold (a long wait, a level the controller clamps): both outcomes come.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(runs - loaded, runs / 2);
}
