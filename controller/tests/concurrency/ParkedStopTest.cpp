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
#include <memory>
#include <string>
#include <thread>

#include "ParkedClient.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/tests/ControllerTestAccess.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/dcp/DedicatedCommTypes.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/events/SharedMemoryCommand.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/DcpClient.h"

namespace {

using namespace TOLMZorv;
using namespace ParkedClientTesting;
namespace SD = TOLMZorv::SharedData;
namespace SMC = TOLMZorv::Service::SharedMemoryCommand;

/// Waits (bounded, wall time) until `done` holds; the test does not tick meanwhile.
bool within(double seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// The parked client's arm with the three links around it, as the control
/// task puts them: direct control, the pendant and the shared-memory command
/// block (served by the event handler's command thread), on one "zorvSHM".
struct Links {
  explicit Links(const Vector6d& q0) : run(q0, true), c(run.c) {
    ::setenv("ZORV_DELAY_SCALE", "0.01", 1);
    shm = std::make_unique<TOLMFramework::ShmemManager>(SD::kZorvShmBlock, SD::kZorvShmSize);
    io().setShmemManager(shm.get());
    io().setEmgDI(false);
    io().setEmgDO(false);

    dcp = std::make_unique<Service::DedicatedTCPServer>(0);
    dcp->controller = &c;
    dcp->shmemManager = shm.get();
    dcp->directVariableManager.reset(new SD::DirectVariableManager(*shm));
    EXPECT_TRUE(dcp->start());
    EXPECT_TRUE(within(10.0, [this] { return dcp->boundPort() != 0; }));

    pendant = std::make_unique<HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    pendant->controller = &c;
    pendant->systemInterface = &drives;
    pendant->setZorvShmem(shm.get());
    pendant->startServer(0, 0, 0);

    hw = std::make_unique<Service::ZorvEventHandler::SystemInterface>();
    hw->slavesInitialized = hw->zeroPositionsSet = hw->torqueConstantsValid = hw->serialNumberSet = true;
    handler = std::make_unique<Service::ZorvEventHandler>(c, *hw, *shm);
    handler->startHandler();
  }
  ~Links() {
    run.parking.letGo = true;
    if (sender.joinable()) sender.join();
    handler->stopHandler();
    handler.reset();
    pendant.reset();
    dcp->finish();
    dcp.reset();
    io().setShmemManager(nullptr);
  }
  static HRI::SmartIOManager& io() { return *HRI::SmartIOManager::getInstance(); }

  /// The link's stop, sent on a thread of its own; `answered` once its answer
  /// has come back, `done` whether it said so.
  void send(const std::function<bool(Links&)>& stop) {
    sender = std::thread([this, stop] {
      done = stop(*this);
      answered = true;
    });
  }

  ParkedCommand run;
  ZorvController& c;
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<Service::DedicatedTCPServer> dcp;
  PendantTest::FakeDrives drives;
  std::unique_ptr<HRI::TOLMGUISocket> pendant;
  std::unique_ptr<Service::ZorvEventHandler::SystemInterface> hw;
  std::unique_ptr<Service::ZorvEventHandler> handler;
  std::thread sender;
  std::atomic<bool> answered{false};
  std::atomic<bool> done{false};
};

bool dcpStop(Links& links, int32_t command) {
  DcpTesting::Client client(links.dcp->boundPort());
  const DcpTesting::Answer a = client.call(command, DcpTesting::Bytes(), 20.0);
  return a.ok && !a.error() && a.cmd() == command;
}

bool pendantStop(Links& links, const char* method, const Json::Value& params = Json::Value(Json::objectValue)) {
  PendantTest::Client client;
  if (!client.connect(links.pendant->localPort())) return false;
  const Json::Value r = client.call(method, params);
  return r["message"].asString() == "Success";
}

Json::Value stopTime(double seconds) {
  Json::Value p(Json::objectValue);
  p["time"] = seconds;
  return p;
}

bool shmStop(Links& links, uint16_t code) {
  char step[32];
  std::snprintf(step, sizeof step, "cmd:0x%x", code);
  const std::string out = ZorvTesting::homeDir() + "/stop-writer-" + std::to_string(code) + ".out";
  const std::vector<std::string> args = {TOLMPlatform::Settings::objectName("/" + links.shm->name), "timeout:20000",
                                         step};
  if (ZorvTesting::runProgram(SHM_COMMAND_WRITER, args, out) != 0) return false;
  char ack[32];
  std::snprintf(ack, sizeof ack, "ack 0x%03x 1", code);
  return ZorvTesting::readFile(out).find(ack) != std::string::npos;
}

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
