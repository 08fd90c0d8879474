// The streaming plug-in run by the host program in its own process, with the
// control task's blocks made here and a simulation client in this process.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "foundation/model/Zorv7.h"
#include "framework/shmem.h"
#include "framework/tests/ConnectionFlood.h"
#include "platform/testing/ElfExports.h"
#include "platform/testing/TestEnvironment.h"
#include "viskel_task/tests/ControlBlocks.h"
#include "viskel_task/tests/ViskelTestSupport.h"

extern char** environ;

using namespace ViskelTesting;
namespace SD = TOLMZorv::SharedData;

namespace {

// The port a server of the host reports in its output ("<what> server started
// ... on Port: N"), once it is there; 0 when it does not come within 30 s.
uint16_t reportedPort(const std::string& outputPath, const std::string& what) {
  const std::string marker = what + " server started at IP of : ";
  for (int i = 0; i < 3000; ++i) {
    const std::string out = ZorvTesting::readFile(outputPath);
    const size_t at = out.find(marker);
    const size_t port = at == std::string::npos ? at : out.find("on Port: ", at);
    const size_t end = port == std::string::npos ? port : out.find('\n', port);
    if (end != std::string::npos) return static_cast<uint16_t>(std::stoi(out.substr(port + 9, end - port - 9)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

pid_t spawnHost(const std::vector<std::string>& args, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ZORV_HOST));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, ZORV_HOST, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::unique_ptr<Client> connectWithin10s(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    try {
      return std::make_unique<Client>(port);
    } catch (const Poco::Exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return nullptr;
}

}  // namespace

TEST(ViskelHost, PluginStreamsForwardsKeysAndStopsWithTheControlTask) {
  ControlBlocks blocks;
  ASSERT_TRUE(blocks.ok());
  volatile unsigned char* shortCmd = blocks.shortCmd;
  SD::RobotControlSharedData* control = blocks.control();
  volatile unsigned char* status = blocks.status();
  const double q[6] = {-0.2, 0.5, 0.9, -1.0, 0.6, 0.1};
  for (int j = 0; j < 6; ++j) control->q[j] = q[j];
  status[0] = 1;

  // Port 0: the servers take free ports and the host's output names them.
  setenv("ZORV_VISKEL_SIM_PORT", "0", 1);
  setenv("ZORV_VISKEL_GRAPHICS_PORT", "0", 1);
  const std::string out = ZorvTesting::homeDir() + "/viskel-host.out";
  const pid_t host = spawnHost({std::string(VISKEL_PLUGIN) + ":Zorv7ViskelTask@200"}, out);
  ASSERT_GT(host, 0);
  const uint16_t simPort = reportedPort(out, "Simulation");
  if (simPort == 0) {
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    FAIL() << "no simulation server reported\n" << ZorvTesting::readFile(out);
  }

  auto client = connectWithin10s(simPort);
  ASSERT_NE(client, nullptr) << ZorvTesting::readFile(out);
  client->send("R");
  Bytes packet = client->read(347);
  ASSERT_EQ(packet.size(), 347u) << ZorvTesting::readFile(out);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 3), (Bytes{'N', 'S', 1}));
  EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{'N', 'U', '\r', '\n'}));
  TOLMZorv::Zorv7 reference(TOLMZorv::Zorv7Parameters::streaming());
  for (int j = 0; j < 6; ++j) reference.q[j] = q[j];
  reference.update(true);
  for (int b = 0; b < 7; ++b) {
    Bytes expected;
    appendPose(expected, reference.bodies[b]->transform);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(floatAt(packet, 7 + 48 * b + 4 * i), floatAt(expected, 4 * i), 1e-6);
  }

  client->send("k");
  bool forwarded = false;
  for (int i = 0; i < 2000 && !forwarded; ++i) {
    ASSERT_EQ(client->read(347).size(), 347u);  // keep the stream flowing
    forwarded = shortCmd[0] == 'k' && shortCmd[1] == 1;
  }
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(status[1], 1);

  // The client leaves and comes back: the host's threads stay as they were
  // (the server's receive thread waits for the next client) and the new
  // connection is streamed to as the first was.
  const int threads = SocketTesting::threadCount(host);
  client->close();
  ASSERT_TRUE(eventually([&] {
    return ZorvTesting::readFile(out).find("Simulation Server Connection abandoned") != std::string::npos;
  })) << ZorvTesting::readFile(out);
  ASSERT_TRUE(eventually([&] { return status[1] == 0; }));
  EXPECT_EQ(SocketTesting::threadCount(host), threads);
  client = connectWithin10s(simPort);
  ASSERT_NE(client, nullptr);
  client->send("R");
  packet = client->read(347);
  ASSERT_EQ(packet.size(), 347u) << ZorvTesting::readFile(out);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 3), (Bytes{'N', 'S', 1}));
  EXPECT_TRUE(eventually([&] { return status[1] == 1; }));

  // The control task ends: the plug-in stops itself and the host cleans up.
  status[0] = 0;
  int wstatus = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((done = waitpid(host, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    client->drain(10);
  }
  if (done == 0) {
    kill(host, SIGKILL);
    waitpid(host, &wstatus, 0);
    FAIL() << "host did not end\n" << ZorvTesting::readFile(out);
  }
  // Nobody stopped the host: the tasks ended themselves (exit status 3).
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 3);
  EXPECT_EQ(status[1], 0);
  const std::string printed = ZorvTesting::readFile(out);
  for (const char* line :
       {"Zorv7ViskelTask task: Binding \"zorvSHM\" success!", "Zorv7ViskelTask task: Binding \"zorvShortCmd\" success!",
        "ZorvViskelTask : Simulation server started at IP of : ",
        "ZorvViskelTask : Graphics server started at IP of : ", "One client has connected to the Simulation Server...",
        "Sim Key: 0x6b", "ZorvViskelTask : Control Task was stopped. Stop also this Task.",
        "ZorvViskelTask is cleaned up!", "Zorv7ViskelTask: Deallocation success!"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
  EXPECT_NE(printed.find("on Port: " + std::to_string(simPort)), std::string::npos) << printed;
}

// A viewer that connects with a small receive buffer, takes the handshake,
// declares itself ready and then reads nothing: the streaming task's periods
// go on (the worst stays below 100 ms), the client is dropped, and Ctrl-C
// ends the run within 5 s.
TEST(ViskelHost, AViewerThatStopsReadingHoldsUpNeitherThePeriodsNorTheStop) {
  ControlBlocks blocks;
  ASSERT_TRUE(blocks.ok());
  blocks.status()[0] = 1;
  setenv("ZORV_VISKEL_SIM_PORT", "0", 1);
  setenv("ZORV_VISKEL_GRAPHICS_PORT", "0", 1);
  const std::string out = ZorvTesting::homeDir() + "/viskel-slow.out";
  const pid_t host = spawnHost({std::string(VISKEL_PLUGIN) + ":Zorv7ViskelTask@1000"}, out);
  ASSERT_GT(host, 0);
  auto fail = [&](const char* what) {
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    return std::string(what) + "\n" + ZorvTesting::readFile(out);
  };
  const uint16_t simPort = reportedPort(out, "Simulation");
  if (simPort == 0) FAIL() << fail("no simulation server reported");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 2048;  // bytes, before connecting
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(simPort);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << fail("no connection");
  ASSERT_EQ(::send(fd, "O", 1, 0), 1);
  unsigned char handshake[39 + 343];
  size_t got = 0;
  while (got < sizeof handshake) {
    const ssize_t n = ::recv(fd, handshake + got, sizeof handshake - got, 0);
    if (n <= 0) FAIL() << fail("no handshake");
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(::send(fd, "R", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return blocks.status()[1] == 1; })) << fail("the client is not reported ready");
  // The connection's buffers fill (the server's send buffer grows to a few
  // MB first: a send that waits for the client would block after about 10 s);
  // a client that took nothing for 3 s is dropped.
  const std::string dropped = "Simulation Server Connection abandoned";
  const auto ready = std::chrono::steady_clock::now();
  while (ZorvTesting::readFile(out).find(dropped) == std::string::npos &&
         std::chrono::steady_clock::now() - ready < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double droppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();

  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(host, SIGINT), 0);
  int wstatus = 0;
  pid_t done = 0;
  while ((done = waitpid(host, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - interrupted < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(fd);
  if (done != host) FAIL() << fail("the host did not end");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
  const std::string printed = ZorvTesting::readFile(out);
  EXPECT_LT(took, 5.0) << "s from Ctrl-C to the end of the run\n" << printed;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << printed;
  const std::string mark = "zorv_host : Zorv7ViskelTask ended (";
  const size_t at = printed.find(mark);
  ASSERT_NE(at, std::string::npos) << printed;
  const size_t worst = printed.find("worst ", at);
  ASSERT_NE(worst, std::string::npos) << printed;
  const long worstUs = std::stol(printed.substr(worst + 6));
  std::printf(
      "client dropped %.2f s after it stopped reading; Ctrl-C to the end of the run: %.2f s; worst period %ld us\n",
      droppedAfter, took, worstUs);
  EXPECT_LT(worstUs, 100000) << printed;
  EXPECT_NE(printed.find(dropped), std::string::npos) << "the client was not dropped\n" << printed;
  EXPECT_NE(printed.find(" pose packets were not sent: the client did not take them"), std::string::npos) << printed;
}

TEST(ViskelHost, PluginExportsOnlyItsManifest) {
  void* lib = dlopen(VISKEL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "pocoBuildManifest"), nullptr);
  EXPECT_EQ(dlsym(lib, "shmem_create_or_open"), nullptr);
  dlclose(lib);
  EXPECT_EQ(ZorvTesting::exportedSymbols(VISKEL_PLUGIN), std::vector<std::string>{"pocoBuildManifest"});
}
