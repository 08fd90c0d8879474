// The pendant link worker with real sockets: a wire-format pendant on the TCP
// path, a listening pendant behind fake debug-bridge forwards, fake "adb" and
// "sudo" recording their command lines; and the short-command worker's
// hand-over of keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "framework/EventGenerator.h"
#include "pendant/DruxoHRIWorker.h"
#include "pendant/ShortCmdHRIWorker.h"
#include "platform/testing/TcpState.h"

using namespace PendantTest;
using TOLMZorv::HRI::DruxoHRIWorker;
using TOLMZorv::HRI::ShortCmdHRIWorker;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F condition, double seconds = 5.0) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<int> linkEvents(ZorvSimulation::EventRecorder& recorder) {
  std::vector<int> values;
  for (const auto& e : recorder.events(2, 100))
    if (e.sub == 2) values.push_back(e.value);
  return values;
}

std::string forwardCall(int port) {
  return "adb[forward][tcp:" + std::to_string(port) + "][tcp:" + std::to_string(port) + "]";
}

struct WorkerTest : ::testing::Test {
  void SetUp() override {
    FakeTools::instance().clearCalls();
    FakeTools::instance().setAdbDevicesOutput("");
  }
  std::unique_ptr<DruxoHRIWorker> makeWorker(int b0 = 0, int b1 = 0, int b2 = 0) {
    if (!b0) b0 = closedPort();
    if (!b1) b1 = closedPort();
    if (!b2) b2 = closedPort();
    return std::make_unique<DruxoHRIWorker>(&rig.controller(), &rig.drives, rig.shm.get(), 0, b0, b1, b2);
  }
  Rig rig;
  ZorvSimulation::EventRecorder recorder;
};

}  // namespace

TEST_F(WorkerTest, StartStopAndTheDebugBridgeKillAtDestruction) {
  {
    auto worker = makeWorker();
    EXPECT_TRUE(worker->stop()) << "never started";
  }
  EXPECT_TRUE(FakeTools::instance().waitForCall("sudo[adb][kill-server]"));
  FakeTools::instance().clearCalls();

  auto worker = makeWorker();
  ASSERT_TRUE(worker->start());
  EXPECT_FALSE(worker->start());
  EXPECT_TRUE(worker->isRunning());
  // A second worker cannot open the same port.
  auto other = std::make_unique<DruxoHRIWorker>(&rig.controller(), &rig.drives, rig.shm.get(),
                                                worker->serverSocket().localPort(), 1, 2, 3);
  EXPECT_FALSE(other->start());
  EXPECT_FALSE(other->isRunning());
  other.reset();
  EXPECT_TRUE(worker->stop());
  EXPECT_FALSE(worker->isRunning());

  EXPECT_EQ(worker->setAdbSendDataInterval(32), 33);
  EXPECT_EQ(worker->setAdbSendDataInterval(5000), 1000);
  EXPECT_EQ(worker->setWifiSendDataInterval(9), 10);
  EXPECT_EQ(worker->setWifiSendDataInterval(77), 77);
  EXPECT_EQ(worker->tcpSendInterval(), 77);
}

// The server listens where ZORV_BIND_ADDRESS says (all interfaces by
// default; an address that is not one starts nothing), and its start line
// names where it is reached.
TEST_F(WorkerTest, ListensOnTheBindAddressAndSaysWhere) {
  struct Case {
    const char* bind;
    bool starts, otherLoopbackAddress;
  };
  for (const Case& c : {Case{"", true, true}, Case{"127.0.0.1", true, false}, Case{"controller.local", false, false}}) {
    SCOPED_TRACE(c.bind);
    setenv("ZORV_BIND_ADDRESS", c.bind, 1);
    auto worker = makeWorker();
    ::testing::internal::CaptureStdout();
    const bool started = worker->start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, c.starts) << out;
    if (!started) continue;
    const size_t line = out.find("started at IP of '");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string where = out.substr(line + 18, out.find('\'', line + 18) - line - 18);
    EXPECT_NE(where.find("127.0.0.1"), std::string::npos) << where;
    EXPECT_NE(where[0], ',') << where;
    if (*c.bind) {
      EXPECT_EQ(where, c.bind);
    }
    const int port = worker->serverSocket().localPort();
    const int local = ZorvTesting::connectLoopback(port);
    EXPECT_GE(local, 0);
    const int other = ZorvTesting::connectLoopback(port, "127.0.0.2");
    EXPECT_EQ(other >= 0, c.otherLoopbackAddress);
    for (int fd : {local, other})
      if (fd >= 0) ::close(fd);
    worker->stop();
  }
  unsetenv("ZORV_BIND_ADDRESS");
}

// One event when the pendant connects, one when it leaves; none at start-up,
// while the server only listens.
TEST_F(WorkerTest, TcpPendantLinkEventsAndStatusPushes) {
  auto worker = makeWorker();
  ASSERT_TRUE(worker->start());
  // The idle worker has probed the debug bridge (and found no device).
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  recorder.settle();
  EXPECT_TRUE(linkEvents(recorder).empty());
  EXPECT_FALSE(worker->isConnected());

  {
    Client pendant;
    ASSERT_TRUE(pendant.connect(worker->serverSocket().localPort()));
    Json::Value push;
    int lastId = -1;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pendant.readPush(push, "updateCurrentData"));
      EXPECT_GT(push["id"].asInt(), lastId);
      lastId = push["id"].asInt();
    }
    EXPECT_TRUE(worker->isConnected());
    // Procedures are answered beside the pushes.
    EXPECT_EQ(pendant.call("getMotorVersions")["message"].asString(), "Success");
  }
  ASSERT_TRUE(eventually([&] { return !worker->isConnected(); }));
  recorder.settle();
  EXPECT_EQ(linkEvents(recorder), (std::vector<int>{1, 0}));
  worker->stop();
}

// A push that throws (here the status of a drive named by a reported drive
// fault cannot be read) costs its period only: the worker says so once and
// goes on, and the pushes come again once the status can be read.
TEST_F(WorkerTest, AFailingPushCostsOnlyItsPeriod) {
  auto worker = makeWorker();
  ASSERT_TRUE(worker->start());
  rig.drives.statusThrows = true;
  TOLMZorv::Events::_Event fault;
  fault.type = 0;
  fault.code = 4;
  fault.argInt[0] = 2;
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(fault);

  Client pendant;
  ASSERT_TRUE(pendant.connect(worker->serverSocket().localPort()));
  ASSERT_TRUE(eventually([&] { return worker->isConnected(); }));
  Json::Value push;
  EXPECT_FALSE(pendant.readPush(push, "updateCurrentData", 0.5)) << "no status while the drive cannot be read";
  EXPECT_GT(worker->failedPeriods(), 0u);
  rig.drives.statusThrows = false;
  ASSERT_TRUE(pendant.readPush(push, "updateCurrentData"));
  ASSERT_TRUE(push["params"].isMember("event"));
  EXPECT_EQ(push["params"]["event"]["type"].asInt(), 4);
  EXPECT_EQ(push["params"]["event"]["motorStatus"]["index"].asInt(), 2);
  EXPECT_EQ(pendant.call("getMotorVersions")["message"].asString(), "Success");
  pendant.close();
  ASSERT_TRUE(eventually([&] { return !worker->isConnected(); }));
  recorder.settle();
  EXPECT_EQ(linkEvents(recorder), (std::vector<int>{1, 0})) << "the link is still watched";
  worker->stop();
}

TEST_F(WorkerTest, QueuedCommandsWaitForALink) {
  auto worker = makeWorker();
  ASSERT_TRUE(worker->start());
  worker->sendAddCurrentWaypoint(true);
  worker->sendToolStateUpdated(4, true);
  worker->sendAddCurrentWaypoint(false);  // no link: dropped at once
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  EXPECT_EQ(worker->queuedCommands(), 2u);

  Client pendant;
  ASSERT_TRUE(pendant.connect(worker->serverSocket().localPort()));
  // One queued command after each status push, in order.
  std::vector<std::string> methods;
  Json::Value push;
  while (methods.size() < 4 && pendant.readPush(push)) methods.push_back(push["method"].asString());
  EXPECT_EQ(methods,
            (std::vector<std::string>{"updateCurrentData", "addWaypoint", "updateCurrentData", "updateToolState"}));
  // A command leaves the queue once its frame is written whole, just after
  // the pendant may have read it.
  EXPECT_TRUE(eventually([&] { return worker->queuedCommands() == 0u; }));
  worker->sendToolStateUpdated(1, false);
  ASSERT_TRUE(pendant.readPush(push, "updateToolState"));

  worker->pause();
  pendant.pushes.clear();
  Json::Value drained;
  while (pendant.readPush(drained, "", 0.2)) {
  }
  EXPECT_TRUE(pendant.silentFor(0.3)) << "no pushes while paused";
  worker->resume();
  EXPECT_TRUE(pendant.readPush(push, "updateCurrentData"));
  worker->stop();
}

// The debug-bridge path: "adb devices" lists a device, the ports are forwarded
// and tried in turn, and a pendant listening behind one of them gets the link.
TEST_F(WorkerTest, DebugBridgeProbeTriesThePortsInTurn) {
  Listener pendantSide;
  ASSERT_TRUE(pendantSide.listen(0));
  const int dead0 = closedPort(), dead1 = closedPort();
  auto worker = makeWorker(dead0, dead1, pendantSide.port());

  // Daemon notices and the header alone, or an error: no forwarding.
  FakeTools::instance().setAdbDevicesOutput(
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\nList of devices attached\n\n");
  ASSERT_TRUE(worker->start());
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  FakeTools::instance().clearCalls();
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  FakeTools::instance().setAdbDevicesOutput("List of devices attached\nerror: device unauthorized\nR58M device\n");
  FakeTools::instance().clearCalls();
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  ASSERT_TRUE(FakeTools::instance().waitForCall("adb[devices]"));
  for (const std::string& call : FakeTools::instance().calls()) EXPECT_EQ(call.find("forward"), std::string::npos);

  FakeTools::instance().setAdbDevicesOutput("List of devices attached\nR58M20ABCDE\tdevice\n\n");
  Client pendant;
  ASSERT_TRUE(pendantSide.accept(pendant, 10.0));
  const std::vector<std::string> calls = FakeTools::instance().calls();
  std::vector<std::string> forwards;
  for (const std::string& c : calls)
    if (c.find("forward") != std::string::npos) forwards.push_back(c);
  ASSERT_GE(forwards.size(), 3u);
  EXPECT_EQ(forwards[0], forwardCall(dead0));
  EXPECT_EQ(forwards[1], forwardCall(dead1));
  EXPECT_EQ(forwards[2], forwardCall(pendantSide.port()));

  // The pendant behind the forward gets the status and answers come back.
  Json::Value push;
  ASSERT_TRUE(pendant.readPush(push, "updateCurrentData", 10.0));
  EXPECT_TRUE(worker->isConnected());
  EXPECT_EQ(pendant.call("getMotorVersions")["message"].asString(), "Success");

  // A TCP pendant arriving meanwhile takes the pushes; no new link event.
  {
    Client tcp;
    ASSERT_TRUE(tcp.connect(worker->serverSocket().localPort()));
    ASSERT_TRUE(tcp.readPush(push, "updateCurrentData"));
  }
  pendant.close();
  ASSERT_TRUE(eventually([&] { return !worker->isConnected(); }));
  recorder.settle();
  EXPECT_EQ(linkEvents(recorder), (std::vector<int>{1, 0}));

  // After a link, the next probe goes on with the next port.
  FakeTools::instance().clearCalls();
  ASSERT_TRUE(FakeTools::instance().waitForCall(forwardCall(dead0), 10.0));
  worker->stop();
}

TEST(ShortCommandWorker, HandsKeysToItsThread) {
  Rig rig;
  ShortCmdHRIWorker worker(&rig.controller());
  EXPECT_TRUE(worker.stop()) << "never started";
  EXPECT_EQ(worker.getDemoCode(), -1);
  ASSERT_TRUE(worker.start());
  EXPECT_FALSE(worker.start());

  worker.setCommand(0x01);
  worker.setCommand(ShortCmdHRIWorker::kDemoKey);
  ASSERT_TRUE(eventually([&] { return worker.isDemoMode(); }));
  EXPECT_EQ(worker.getDemoCode(), -1);

  // A key handed over while paused waits for resume.
  worker.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  worker.setCommand(ShortCmdHRIWorker::kDemoKey);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(worker.isDemoMode());
  worker.resume();
  ASSERT_TRUE(eventually([&] { return !worker.isDemoMode(); }));

  EXPECT_TRUE(worker.stop());
  EXPECT_FALSE(worker.isRunning());
  worker.setCommand(ShortCmdHRIWorker::kDemoKey);
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(eventually([&] { return worker.isDemoMode(); }))
      << "a key handed over while stopped is taken after start";
  EXPECT_TRUE(worker.stop());
}
