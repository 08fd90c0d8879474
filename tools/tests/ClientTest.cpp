// zorv_client as a user runs it from the shell, against the real servers on
// the loopback interface: the pendant server and the direct-control server of
// their rigs, each around a controller holding the simulated arm, which the
// test ticks. What it prints, its exit status, and that the arm did what the
// answer says; a system that is not there, is silent or sends bytes that are
// no frame gets one line and status 3.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "control_task/records/RobotSharedData.h"
#include "platform/testing/TestEnvironment.h"
#include "services/tests/DcpRig.h"

namespace {

constexpr double kDeg = 0.017453292519943295;

struct ClientRun {
  int status = -1;
  std::string out;  ///< standard output and error
};

/// zorv_client with these arguments, to its end.
ClientRun client(const std::vector<std::string>& args) {
  ClientRun r;
  const std::string out = ZorvTesting::homeDir() + "/client.out";
  r.status = ZorvTesting::runProgram(ZORV_CLIENT, args, out, 30);
  r.out = ZorvTesting::readFile(out);
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The numbers of a line of output (units in parentheses left out).
std::vector<double> numbers(const std::string& line) {
  std::vector<double> v;
  std::istringstream in(line.substr(0, line.find('(')));
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

/// A loopback port where a socket listens (the kernel completes every
/// connection) and nobody ever reads or answers.
struct SilentServer {
  PendantTest::Listener listener;
  SilentServer() { EXPECT_TRUE(listener.listen()); }
};

}  // namespace

// ---- pendant -----------------------------------------------------------------

class ClientPendant : public ::testing::Test {
 protected:
  ClientRun call(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", std::to_string(rig.port), "pendant"};
    all.insert(all.end(), args.begin(), args.end());
    return client(all);
  }
  ZorvSimulation::ClosedLoop& loop() { return rig.arm->loop; }
  bool settle() {
    loop().run(0.01);
    return loop().runUntil([&] { return !rig.controller().moving.load(); }, 10.0);
  }
  PendantTest::ServerRig rig;
};

TEST_F(ClientPendant, AJointMoveOfTwoDegreesAndBackPrintsTheAnswerAndMovesTheArm) {
  const double start = rig.arm->arm.q[0];
  const ClientRun there = call({"moveJointRel", R"({"qdes":[2,0,0,0,0,0]})"});
  EXPECT_EQ(there.status, 0) << there.out;
  EXPECT_TRUE(contains(there.out, R"("message" : "Success")")) << there.out;
  EXPECT_TRUE(contains(there.out, R"("method" : "moveJointRel")")) << there.out;
  ASSERT_TRUE(settle());
  EXPECT_NEAR((rig.arm->arm.q[0] - start) / kDeg, 2.0, 0.01);
  const ClientRun back = call({"moveJointRel", R"({"qdes":[-2,0,0,0,0,0]})"});
  EXPECT_EQ(back.status, 0) << back.out;
  ASSERT_TRUE(settle());
  EXPECT_NEAR((rig.arm->arm.q[0] - start) / kDeg, 0.0, 0.01);
}

// The host by name as by address, on both links; a host without an address
// is bad usage.
TEST_F(ClientPendant, TheHostIsANameOrAnAddress) {
  DcpTesting::Rig dcp;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } rows[] = {
      {{"--host", "localhost", "--port", std::to_string(rig.port), "pendant", "getMotionTime"}, 0, R"("time" :)"},
      {{"--host", "localhost", "--port", std::to_string(dcp.port()), "dcp", "is-ready"}, 0, "\n"},
      {{"--host", "127.0.0.1", "--port", std::to_string(dcp.port()), "dcp", "is-ready"}, 0, "\n"},
      {{"--host", "", "--port", std::to_string(dcp.port()), "dcp", "is-ready"}, 2, "zorv_client: --host names no host"},
  };
  for (const auto& row : rows) {
    const ClientRun r = client(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[1] << ": " << r.out;
    EXPECT_TRUE(contains(r.out, row.said)) << row.args[1] << ": " << r.out;
  }
}

TEST_F(ClientPendant, RefusalsAndBadRequestsAreSaidAndEndNonZero) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } rows[] = {
      {{"moveJointRel", R"({"qdes":[2]})"}, 1, "zorv_client: refused: Invalid parameter: qdes"},
      {{"noSuchProcedure"}, 1, "zorv_client: refused: error -32601"},
      {{"moveJointRel", R"({"qdes":[2,0,0,0,0,0]})", "extra"}, 2, "usage: zorv_client"},
      {{"moveJointRel", "{"}, 2, "zorv_client: the parameters are not JSON"},
      {{}, 2, "usage: zorv_client"},
  };
  for (const auto& row : rows) {
    const ClientRun r = call(row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_TRUE(contains(r.out, row.said)) << r.out;
  }
  // Nothing moved.
  loop().run(0.2);
  EXPECT_FALSE(rig.controller().moving.load());
}

// The status pushes the link sends: printed one JSON line each; after a
// refusal, the latest one says why the robot took nothing.
TEST_F(ClientPendant, PushesArePrintedAndARefusalOfARobotNotReadySaysSo) {
  auto runPushing = [&](const std::vector<std::string>& args, int& status) {
    HostTesting::HostProcess p;
    std::vector<std::string> all = {"--port", std::to_string(rig.port), "pendant"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(p.start(ZORV_CLIENT, all, HostTesting::HostProcess::Console::Pipe));
    // The server pushes as the link's worker does, until the client ends.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      rig.server->sendUpdateCurrentData();
      ended = p.waitExit(0.02, status);
    }
    EXPECT_TRUE(ended) << p.output();
    return p.output();
  };
  int status = -1;
  std::string out = runPushing({"--pushes", "3"}, status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  size_t pushes = 0;
  for (size_t at = out.find("\"method\":\"updateCurrentData\""); at != std::string::npos;
       at = out.find("\"method\":\"updateCurrentData\"", at + 1))
    ++pushes;
  EXPECT_EQ(pushes, 3u) << out;

  // Not ready (servos off, an emergency recorded): a move is refused, and
  // the client says why it could not be taken.
  rig.setControlStatus(0, 0);
  rig.setControlStatus(1, 1);
  rig.setEmergencyCode(96);
  for (int j = 0; j < 6; ++j) rig.controller().robot.servo[j] = 0;
  out = runPushing({"moveJointRel", R"({"qdes":[2,0,0,0,0,0]})"}, status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_TRUE(contains(out, "zorv_client: refused: Move failed.")) << out;
  EXPECT_TRUE(contains(out, "zorv_client: the robot is not ready (emergency code 96)")) << out;
  for (int j = 0; j < 6; ++j) rig.controller().robot.servo[j] = 1;
}

// ---- direct control --------------------------------------------------------------

class ClientDcp : public ::testing::Test {
 protected:
  ClientRun call(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", std::to_string(rig.port()), "dcp"};
    all.insert(all.end(), args.begin(), args.end());
    return client(all);
  }
  DcpTesting::Rig rig;
};

TEST_F(ClientDcp, ATaskMoveOfTenMillimetresAndTheStateReadBack) {
  const ClientRun before = call({"get-task-position"});
  ASSERT_EQ(before.status, 0) << before.out;
  EXPECT_TRUE(contains(before.out, "(m, deg)")) << before.out;
  const std::vector<double> p0 = numbers(before.out);
  ASSERT_EQ(p0.size(), 6u) << before.out;

  const ClientRun move = call({"task-move-by", "0.01", "0", "0", "0", "0", "0"});
  EXPECT_EQ(move.status, 0) << move.out;
  EXPECT_EQ(move.out, "done\n");
  ASSERT_TRUE(rig.settle());

  const std::vector<double> p1 = numbers(call({"get-task-position"}).out);
  ASSERT_EQ(p1.size(), 6u);
  EXPECT_NEAR(p1[0] - p0[0], 0.010, 1e-4) << "m";
  EXPECT_NEAR(p1[1] - p0[1], 0.0, 1e-4) << "m";
  EXPECT_NEAR(p1[2] - p0[2], 0.0, 1e-4) << "m";

  // The joints in degrees, as the controller has them.
  const std::vector<double> q = numbers(call({"get-joint-position"}).out);
  ASSERT_EQ(q.size(), 6u);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(q[j], rig.jointDeg(j), 1e-3) << "joint " << j + 1;
  EXPECT_EQ(call({"is-ready"}).out, rig.controlStatus().isReady ? "yes\n" : "no\n");
}

TEST_F(ClientDcp, RefusalsInWordsUsageErrorsAndVariables) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } rows[] = {
      {{"set-collision-level", "9"}, 1, "refused: 11, an argument is out of its range"},
      {{"set-variable", "double", "1000", "1"}, 1, "refused: 23, the variable address is above 999"},
      {{"no-such-command"}, 2, "zorv_client: no direct-control command \"no-such-command\""},
      {{"joint-move-by", "2", "0"}, 2, "joint-move-by takes 6 arguments, got 2"},
      {{"joint-move-by", "2", "0", "0", "0", "0", "x"}, 2, "\"x\" is no number"},
      {{"set-variable", "text", "1", "1"}, 2, "\"text\" is no variable type"},
      {{"set-variable", "double", "5", "2.5"}, 0, "done"},
      {{"get-variable", "double", "5"}, 0, "2.5"},
      {{"set-variables", "byte", "10", "7", "8", "9"}, 0, "done"},
      {{"get-variables", "byte", "10", "3"}, 0, "7 8 9"},
  };
  for (const auto& row : rows) {
    const ClientRun r = call(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.out;
    EXPECT_TRUE(contains(r.out, row.said)) << row.args[0] << ": " << r.out;
  }
  const ClientRun list = client({"dcp", "--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(contains(list.out, "  12  task-move-by <x m> <y m> <z m> <u deg> <v deg> <w deg>")) << list.out;
}

TEST_F(ClientDcp, ARefusedMoveOfARobotNotReadySaysSo) {
  for (int j = 0; j < 6; ++j) rig.controller.robot.servo[j] = 0;
  rig.controlStatus().isReady = 0;
  rig.shm.getRefObjByAddr<TOLMZorv::SharedData::RobotEmergencySharedData>(TOLMZorv::SharedData::kEmergencyOffset).code =
      6;
  const ClientRun r = call({"joint-move-by", "2", "0", "0", "0", "0", "0"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "refused: 16, the controller refused the move")) << r.out;
  EXPECT_TRUE(contains(r.out, "zorv_client: the robot is not ready (emergency code 6 recorded)")) << r.out;
  for (int j = 0; j < 6; ++j) rig.controller.robot.servo[j] = 1;
}

// ---- no system, a silent one, one that sends no frames -------------------------

TEST(ClientWithoutASystem, SaysInOneLineWhatFailedAndEndsWithThree) {
  const std::string closed = std::to_string(PendantTest::closedPort());
  SilentServer silent;
  const std::string quiet = std::to_string(silent.listener.port());
  const struct {
    std::vector<std::string> args;
    const char* said;
  } rows[] = {
      {{"--port", closed, "pendant", "getSystemInfo"}, "zorv_client: no pendant server at 127.0.0.1:"},
      {{"--port", closed, "dcp", "is-ready"}, "zorv_client: no direct-control server at 127.0.0.1:"},
      {{"--timeout", "0.5", "--port", quiet, "pendant", "getSystemInfo"},
       "no answer within 0.5 s (it serves one pendant at a time: is another one connected?)"},
      {{"--timeout", "0.5", "--port", quiet, "dcp", "is-ready"}, "no answer within 0.5 s"},
  };
  for (const auto& row : rows) {
    const auto t0 = std::chrono::steady_clock::now();
    const ClientRun r = client(row.args);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, row.said)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_LT(took, 10.0) << r.out;
  }
}

// A pendant server whose answer frame is not this request's (another id), or
// that only pushes, back to back, and never answers: the call ends with 3
// within its time-out, never printing another request's answer as its own.
TEST(ClientWithoutASystem, AnotherRequestsAnswerOrPushesWithoutEndAreNoAnswer) {
  const std::string push =
      PendantTest::Client::request(R"({"jsonrpc":"2.0","method":"updateCurrentData","params":{}})");
  const struct {
    const char* what;
    std::string answer;  ///< sent once the request is in ("": none)
    bool pushing;        ///< pushes sent back to back until the client ends
    const char* said;
  } rows[] = {
      {"another id",
       PendantTest::Client::frame(0x04, R"({"jsonrpc":"2.0","id":2,"result":{"message":"Success"}})", 0x05), false,
       "an answer that is not this request's (id 2, the request's 1)"},
      {"no id", PendantTest::Client::frame(0x04, R"({"jsonrpc":"2.0","result":{"message":"Success"}})", 0x05), false,
       "an answer that is not this request's (id none"},
      {"pushes without end", "", true, "no answer within 0.5 s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PendantTest::Listener server;
    ASSERT_TRUE(server.listen());
    HostTesting::HostProcess p;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start(ZORV_CLIENT,
                        {"--timeout", "0.5", "--port", std::to_string(server.port()), "pendant", "getMotionTime"},
                        HostTesting::HostProcess::Console::Pipe));
    PendantTest::Client peer;
    ASSERT_TRUE(server.accept(peer));
    PendantTest::Frame request;
    ASSERT_TRUE(peer.readFrame(request));
    if (!row.answer.empty()) {
      ASSERT_TRUE(peer.sendRaw(row.answer));
    }
    int status = 0;
    bool ended = false;
    // Pushes as fast as the link takes them, for at most 10 s.
    while (!ended && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      if (row.pushing) {
        for (int i = 0; i < 50; ++i) peer.sendRaw(push);
        ended = p.waitExit(0.0, status);
      } else {
        ended = p.waitExit(0.05, status);
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(ended || p.waitExit(5.0, status)) << "still waiting after " << took << " s: " << p.output();
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 3) << p.output();
    EXPECT_TRUE(contains(p.output(), row.said)) << p.output();
    EXPECT_FALSE(contains(p.output(), "Success")) << p.output();
    EXPECT_LT(took, 5.0) << p.output();
  }
}

TEST(ClientWithoutASystem, BytesThatAreNoFrameOrAnswerAreSaidSo) {
  const struct {
    const char* link;
    std::string sent;
    const char* said;
  } rows[] = {
      {"pendant", "HTTP/1.1 400 Bad Request\r\n\r\n", "a frame starts with 0x48"},
      {"pendant", std::string("\x04\xff\xff\xff\x7f", 5), "a frame announces 2147483647 bytes"},
      {"dcp", std::string(56, 'x'), "the answer's start of frame is 0x78"},
  };
  for (const auto& row : rows) {
    PendantTest::Listener server;
    ASSERT_TRUE(server.listen());
    HostTesting::HostProcess p;
    ASSERT_TRUE(p.start(ZORV_CLIENT, {"--port", std::to_string(server.port()), row.link, "is-ready"},
                        HostTesting::HostProcess::Console::Pipe));
    PendantTest::Client peer;
    ASSERT_TRUE(server.accept(peer));
    ASSERT_TRUE(peer.sendRaw(row.sent));
    int status = 0;
    ASSERT_TRUE(p.waitExit(10.0, status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 3) << p.output();
    EXPECT_TRUE(contains(p.output(), row.said)) << p.output();
  }
}
