// A stop from any link while another client is parked inside a command with
// the command lock held (a getter, a setter, a move): the stop is posted
// without that lock, and the next period applies it. Each link is reached as
// its clients reach it: direct control over TCP with a client written from
// the packet table, the pendant over TCP with a JSON-RPC client, and the
// shared-memory command block from a program of its own that maps the block
// by its name. The test ticks the cycle period by period once the stop is
// posted, and counts the periods until the drives are off (an emergency
// stop) or the stop's ramp has begun (a safe or slow stop).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ParkedLinks.h"
#include "controller/tests/ControllerTestAccess.h"
#include "services/dcp/DedicatedCommTypes.h"
#include "services/events/SharedMemoryCommand.h"

namespace {

using namespace TOLMZorv;
using namespace ParkedClientTesting;
namespace SMC = TOLMZorv::Service::SharedMemoryCommand;

enum class Effect { kDrivesOff, kSafeStop, kSlowStop };

struct Stop {
  const char* name;
  Effect effect;
  std::function<bool(Links&)> send;
};

bool inEffect(const ZorvController& c, Effect effect) {
  switch (effect) {
    case Effect::kDrivesOff:
      for (int i = 0; i < 6; ++i)
        if (c.robot.servo[i].load() != 0 || c.robot.brake[i].load() != 1) return false;
      return true;
    case Effect::kSafeStop: return c.cmode.load() == CMODE_SAFE_STOP;
    case Effect::kSlowStop: return c.cmode.load() == CMODE_SLOW_STOP;
  }
  return false;
}

TEST(ParkedClientStops, EveryLinksStopIsInEffectWithinTwoPeriodsWhileAnotherClientIsParkedInACommand) {
  const std::vector<Stop> stops = {
      {"direct control stop-emergency", Effect::kDrivesOff,
       [](Links& l) { return dcpStop(l, Service::CMD_STOP_EMERGENCY); }},
      {"direct control stop-slow", Effect::kSlowStop, [](Links& l) { return dcpStop(l, Service::CMD_STOP_SLOW); }},
      {"pendant stopEmergency", Effect::kDrivesOff, [](Links& l) { return pendantStop(l, "stopEmergency"); }},
      {"pendant stopMotion", Effect::kSlowStop, [](Links& l) { return pendantStop(l, "stopMotion", stopTime(0.5)); }},
      {"shared memory stop emergency", Effect::kDrivesOff,
       [](Links& l) { return shmStop(l, SMC::CMD_STOP_EMERGENCY); }},
      {"shared memory stop safe", Effect::kSafeStop, [](Links& l) { return shmStop(l, SMC::CMD_STOP_SAFE); }},
      {"shared memory stop", Effect::kSlowStop, [](Links& l) { return shmStop(l, SMC::CMD_STOP); }},
  };
  constexpr long kPeriodsWatched = 800;  // 200 ms
  const Vector6d q0 = startPose();
  for (const Stop& stop : stops) {
    for (const Case& parked : commands(q0)) {
      SCOPED_TRACE(std::string(stop.name) + ", a client parked in a " + parked.name);
      Links links(q0);
      ZorvController& c = links.c;
      ZorvSimulation::ClosedLoop& loop = links.run.loop;
      // A move runs, so that every stop has something to stop.
      links.run.parking.armed = false;
      double target[6];
      for (int i = 0; i < 6; ++i) target[i] = q0[i] + 0.2;
      ASSERT_EQ(c.jointMoveTo(target, 2.0, 0), CMD_ACCEPTED);
      ASSERT_TRUE(loop.runUntil([&] { return c.moving.load(); }, 0.1));
      loop.run(0.05);

      links.run.parking.armed = true;
      links.run.start(parked.call);
      while (!links.run.parking.parked.load()) loop.tick();
      links.send(stop.send);
      const bool posted = within(5.0, [&] { return ZorvControllerTestAccess::stopPosted(c); });
      EXPECT_TRUE(posted) << "the stop was not posted while the client was parked";
      long periods = 0;
      while (!inEffect(c, stop.effect) && periods < kPeriodsWatched) {
        loop.tick();
        ++periods;
      }
      std::printf("[ stops ] %s, client parked in a %s: %s after %ld periods of the client parked\n", stop.name,
                  parked.name, inEffect(c, stop.effect) ? "in effect" : "NOT in effect", periods);
      EXPECT_TRUE(inEffect(c, stop.effect)) << "not in effect after " << periods << " periods";
      EXPECT_LE(periods, 2);

      // Let go, the parked command and the stop both answer.
      links.run.parking.letGo = true;
      // (The answers come over the links' own threads and, for the shared
      // memory, from a process of its own: the test ticks until they are
      // there, within a bound of wall time.)
      const bool late = !inEffect(c, stop.effect);
      long afterLetGo = 0;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (long k = 1; !(links.answered.load() && links.run.answered.load()); ++k) {
        if (std::chrono::steady_clock::now() > giveUp) break;
        loop.tick();
        if (late && afterLetGo == 0 && inEffect(c, stop.effect)) afterLetGo = k;
        if (k % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (late && afterLetGo > 0)
        std::printf("[ stops ]   ... in effect %ld periods after the parked client was let go\n", afterLetGo);
      EXPECT_TRUE(links.answered.load()) << "the stop did not answer";
      EXPECT_TRUE(links.done.load()) << "the stop was not answered as done";
      EXPECT_TRUE(links.run.answered.load()) << "the parked command did not answer";
    }
  }
}

}  // namespace
