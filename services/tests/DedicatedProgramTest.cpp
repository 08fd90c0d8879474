// Robot programs commanded over the wire on the closed-loop simulated arm:
// the run control rows 14-17 on a program loaded by the extended block, the
// temporary program that command 510 loads, and the extended program blocks
// 21/22. The test's thread plays the real-time cycle while a call is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/tests/DcpRig.h"

using namespace DcpTesting;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::RobotProgram::Program;
using ZorvSimulation::Vector6d;

namespace {

constexpr double kRad = 0.017453292519943295;

Vector6d turned(double delta) {
  Vector6d q = restPose();
  q[0] += delta;
  return q;
}

std::string degrees(const Vector6d& q) {
  std::string out = "[";
  for (int i = 0; i < 6; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.6f", i ? ", " : "", q[i] / kRad);
    out += text;
  }
  return out + "]";
}

double distance(const Vector6d& a, const Vector6d& b) { return (a - b).cwiseAbs().maxCoeff(); }

/// Move "m1" turns joint 1 through five waypoints, 0.05 rad apart, `segment`
/// s each; the program runs "m1".
std::string program(double segment) {
  std::string wps = "{\"id\": 1, \"name\": \"w0\", \"q\": " + degrees(restPose()) + "}";
  std::string ids;
  for (int i = 1; i <= 5; ++i) {
    wps += ", {\"id\": " + std::to_string(i + 1) + ", \"name\": \"w" + std::to_string(i) +
           "\", \"q\": " + degrees(turned(0.05 * i)) + "}";
    ids += std::string(i > 1 ? ", " : "") + "{\"id\": " + std::to_string(i + 1) +
           ", \"t\": " + std::to_string(segment) + "}";
  }
  return "{\"wpList\": [" + wps + "], \"moveList\": [{\"name\": \"m1\", \"type\": 102, \"intpl\": 0, " +
         "\"boundary\": {\"velLevel\": 9, \"accLevel\": 9}, \"wpList\": [" + ids +
         "]}], \"program\": [{\"id\": 50, \"type\": 102, \"name\": \"m1\"}]}";
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class DedicatedPrograms : public ::testing::Test {
 protected:
  DedicatedPrograms() : pm(*ProgramManager::getInstance()) {
    pm.controller = &rig.controller;
    pm.shmemManager = &rig.shm;
  }
  ~DedicatedPrograms() override {
    stopAndRelease();
    pm.controller = nullptr;
    pm.shmemManager = nullptr;
  }

  /// Sends the request and ticks the arm until its answer arrives.
  Answer call(const Bytes& raw) {
    Answer answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      if (client.sendRaw(raw)) answer = client.read(30.0);
      done = true;
    });
    while (!done.load()) rig.arm.loop.run(0.002);
    caller.join();
    return answer;
  }
  Answer call(int32_t cmd, const Bytes& data = Bytes()) {
    Request r;
    r.cmd = cmd;
    r.data = data;
    return call(r.bytes());
  }
  /// Extended block `id` after command 800.
  Answer extended(int32_t id, const Bytes& block) {
    Request r;
    r.cmd = 800;
    r.data = ints({id, static_cast<int32_t>(block.size())});
    Bytes b = r.bytes();
    b.insert(b.end(), block.begin(), block.end());
    return call(b);
  }
  /// Whether the row succeeded (its own id echoed).
  static bool ok(const Answer& a, int32_t cmd) { return a.ok && !a.error() && a.cmd() == cmd; }

  /// Ticks until `done` holds; gives up once both `seconds` of the arm's
  /// time and `seconds` of wall time have passed (a motion needs the first,
  /// the program's thread the second, and a slow machine shortens neither).
  bool tickUntil(const std::function<bool()>& done, double seconds = 30.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    double armTime = 0.0;
    while (!done()) {
      if (armTime > seconds && std::chrono::steady_clock::now() > end) return false;
      rig.arm.loop.run(0.002);
      armTime += 0.002;
    }
    return true;
  }
  bool atRest() {
    return tickUntil([&] { return !rig.controller.moving.load(); });
  }
  Program* current() {
    TOLMZorv::HRI::ProgramRefRight::Holding holding(pm.refRight());
    return pm.getCurrentProgram();
  }
  void stopAndRelease() {
    std::atomic<bool> done{false};
    std::thread releasing([&] {
      TOLMZorv::HRI::ProgramRefRight::Holding holding(pm.refRight());
      pm.releaseCurrentProgram();
      done = true;
    });
    while (!done.load()) rig.arm.loop.run(0.002);
    releasing.join();
    atRest();
  }
  Vector6d q() const { return rig.arm.arm.q; }

  Rig rig;
  Client client{rig.port()};
  ProgramManager& pm;
};

}  // namespace

TEST_F(DedicatedPrograms, RunControlRowsStartPauseResumeAndStopAProgram) {
  ASSERT_TRUE(ok(extended(21, text(program(1.0))), 800)) << "loaded, not started";
  Program* loaded = current();
  ASSERT_NE(loaded, nullptr);
  rig.arm.loop.run(0.2);
  EXPECT_FALSE(rig.controller.moving.load());
  EXPECT_FALSE(loaded->isRunning());
  for (int id : {15, 16, 17}) EXPECT_EQ(call(id).code(), 19) << id << ": not running";

  ASSERT_TRUE(ok(call(14), 14));
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  EXPECT_EQ(call(14).code(), 19) << "already running";
  EXPECT_EQ(call(16).code(), 19) << "not paused";
  EXPECT_EQ(extended(22, text(program(0.2))).code(), 14) << "the arm moves";
  rig.arm.loop.run(0.5);

  // Paused: the arm comes to rest part-way; a new program is refused while
  // the paused one holds the arm.
  ASSERT_TRUE(ok(call(15), 15));
  EXPECT_TRUE(loaded->isPaused());
  ASSERT_TRUE(atRest());
  const Vector6d paused = q();
  EXPECT_GT(paused[0] - restPose()[0], 0.001) << "it had moved";
  EXPECT_GT(distance(paused, turned(0.25)), 0.01) << "not yet at the end";
  EXPECT_EQ(call(15).code(), 19) << "already paused";
  EXPECT_EQ(extended(21, text(program(0.2))).code(), 15);
  EXPECT_EQ(extended(22, text(program(0.2))).code(), 15);
  EXPECT_EQ(current(), loaded) << "the paused program stays current";
  rig.arm.loop.run(0.3);
  EXPECT_LT(distance(q(), paused), 1e-3) << "a paused program does not move the arm";

  ASSERT_TRUE(ok(call(16), 16));
  ASSERT_TRUE(tickUntil([&] { return q()[0] > paused[0] + 0.01; })) << "moving on";

  ASSERT_TRUE(ok(call(17), 17));
  ASSERT_TRUE(tickUntil([&] { return !loaded->isThreadAlive(); }));
  ASSERT_TRUE(atRest());
  EXPECT_GT(distance(q(), turned(0.25)), 0.005) << "stopped before the end";
  EXPECT_EQ(call(17).code(), 19) << "nothing to stop";

  // Started again, it runs to its end.
  ASSERT_TRUE(ok(call(14), 14));
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  ASSERT_TRUE(tickUntil([&] { return !loaded->isThreadAlive(); }, 60.0));
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.25)), 2e-3) << "at the last waypoint";
}

TEST_F(DedicatedPrograms, LoadAndRunBlockReplacesAnIdleProgramAndMovesTheArm) {
  ASSERT_TRUE(ok(extended(21, text(program(5.0))), 800));
  Program* first = current();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(ok(extended(22, text(program(0.2))), 800));
  Program* second = current();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  ASSERT_TRUE(tickUntil([&] { return !second->isThreadAlive(); }, 60.0));
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.25)), 2e-3) << "the block's program ran to its end";

  // A block that does not load leaves no program behind.
  EXPECT_EQ(extended(22, text("{\"wpList\": ")).code(), 22);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(call(14).code(), 18);
}

TEST_F(DedicatedPrograms, TemporaryProgramLoadedByEndRunsOnStart) {
  const double target[6] = {12, -17.2, 68.8, 0, 34.4, 5};
  Bytes move = doubles({target[0], target[1], target[2], target[3], target[4], target[5]});
  const Bytes level = ints({9});
  move.insert(move.end(), level.begin(), level.end());
  for (const auto& step : {std::make_pair(500, Bytes()), std::make_pair(502, move), std::make_pair(504, doubles({0.1})),
                           std::make_pair(510, Bytes())})
    ASSERT_TRUE(ok(call(step.first, step.second), step.first)) << step.first;
  Program* temp = current();
  ASSERT_NE(temp, nullptr) << rig.server.tempProgram.loadMessage << "\n" << rig.server.tempProgram.programText;
  rig.arm.loop.run(0.2);
  EXPECT_FALSE(rig.controller.moving.load()) << "loading does not start it";

  ASSERT_TRUE(ok(call(14), 14));
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  ASSERT_TRUE(tickUntil([&] { return !temp->isThreadAlive(); }, 60.0));
  ASSERT_TRUE(atRest());
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(q()[j] / kRad, target[j], 0.1) << j;
}
