// Monitoring reports over a real POSIX message queue, with a second process
// playing the monitoring service (it reads the records, advances the counter
// in "quenVOShm" and sets its two status bytes in "zorvSHM"). The kernel here
// allows 10 messages per queue, so the queue is opened at that depth.
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RunRig.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::RunRig;

namespace {

/// The monitoring service in a process of its own, driven line by line.
class ServicePeer {
 public:
  ServicePeer() {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(QUENVO_PEER, QUENVO_PEER, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~ServicePeer() {
    request("quit", false);
    close(in);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  /// Sends one command; the lines before its "ok ...", and the "ok" line
  /// itself last.
  std::vector<std::string> request(const std::string& command, bool answer = true) {
    const std::string line = command + "\n";
    EXPECT_EQ(write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::vector<std::string> lines;
    while (answer) {
      const std::string got = readLine();
      if (got.empty()) {
        ADD_FAILURE() << "no answer to " << command;
        break;
      }
      lines.push_back(got);
      if (got.rfind("ok", 0) == 0 || got.rfind("unknown", 0) == 0) break;
    }
    return lines;
  }
  /// The records the service reads (without the final "ok").
  std::vector<std::string> read(int count, int ms = 2000) {
    std::vector<std::string> lines = request("read " + std::to_string(count) + " " + std::to_string(ms));
    if (!lines.empty()) lines.pop_back();
    return lines;
  }
  /// Messages waiting, the queue's depth and message size.
  std::vector<long> depth() {
    std::istringstream in(request("depth").back());
    std::string ok;
    long waiting = 0, maxmsg = 0, size = 0;
    in >> ok >> waiting >> maxmsg >> size;
    return {waiting, maxmsg, size};
  }

 private:
  std::string readLine() {
    while (true) {
      const size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return std::string();
      char chunk[512];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;
};

class MonitoringTest : public ::testing::Test {
 protected:
  MonitoringTest() {
    SharedData::RobotSystemInfoRecord info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.buildVersion, "2.3.0-test");
    // A serial number without its terminating zero: the copy stops at 127.
    std::memset(info.robotSN, 'S', sizeof info.robotSN);
    std::memcpy(rig.io.shm.data + SharedData::kSystemInfoOffset, &info, sizeof info);
    peer.request("status 1 1");
    rig.tick(1.0);  // the first report of a run needs the counter to move
  }
  ~MonitoringTest() override {
    rig.clearStatus();
    peer.request("status 0 0");
    ::mq_unlink(TOLMPlatform::Settings::objectName(kQuenvoQueueName).c_str());
  }

  static std::string monitoredProgram(const std::string& slots, const std::string& items) {
    return R"({"program": [{"id": 999, "type": 999,
                            "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.0.0.7", "dataConfig": )" +
           slots + "}}, " + items + "]}";
  }
  bool waitState(Program& program, int state) {
    for (int i = 0; i < 10000; ++i) {
      if (program.getRunningState() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  /// Waits until the run has got past its start (its first item is `id`):
  /// the start messages are sent and the counter is taken.
  bool waitStarted(Program& program, int id = 1) {
    for (int i = 0; i < 10000; ++i) {
      const Command* c = program.getCurrentCommand();
      if (c != nullptr && c->id == id) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool waitQueued(long count) {
    for (int i = 0; i < 2000; ++i) {
      if (peer.depth()[0] == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  RunRig rig;
  ServicePeer peer;
};

}  // namespace

TEST_F(MonitoringTest, StartMessagesThenACountReport) {
  // A stale queue with old messages is emptied at the next run start.
  {
    const std::string name = TOLMPlatform::Settings::objectName(kQuenvoQueueName);
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = kQuenvoQueueMessageSize;
    mqd_t stale = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
    ASSERT_NE(stale, static_cast<mqd_t>(-1)) << std::strerror(errno);
    const char junk[16] = "old";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::mq_send(stale, junk, sizeof junk, 1), 0);
    ::mq_close(stale);
  }
  Program* program = rig.load(monitoredProgram(R"([{}, {}, {"name": "parts", "type": 1, "target": 1}])",
                                               R"({"id": 1, "type": 22, "time": 0.1},
                                                  {"id": 2, "type": 300, "careIdx": 2})"));
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(waitStarted(*program));
  const std::vector<std::string> start = peer.read(8);
  const std::string serial(127, 'S');
  EXPECT_EQ(start, (std::vector<std::string>{
                       "msg 101 8 264 zero ip_address|10.0.0.7",
                       "msg 102 127 264 zero robot_sn|" + serial,
                       "msg 200 10 264 zero zorv_sw_ver|2.3.0-test",
                       "msg 100 17 264 zero kpi_config|kpi0,,hour,none,0",
                       "msg 100 17 264 zero kpi_config|kpi1,,hour,none,0",
                       "msg 100 23 264 zero kpi_config|kpi2,parts,hour,count,1",
                       "msg 100 17 264 zero kpi_config|kpi3,,hour,none,0",
                       "msg 100 17 264 zero kpi_config|kpi4,,hour,none,0",
                   }));
  EXPECT_EQ(peer.depth(), (std::vector<long>{0, 10, kQuenvoQueueMessageSize}))
      << "the old messages went; the queue has the kernel's depth";
  peer.request("count");
  ASSERT_TRUE(rig.runToEnd(*program, 5.0));
  EXPECT_EQ(peer.read(1), (std::vector<std::string>{"msg 1 2 264 zero kpi2|1"}));
  rig.recorder.settle();
  EXPECT_TRUE(rig.recorder.events(5, kProgramErrorEventCode).empty());
  EXPECT_TRUE(rig.recorder.events(5, kProgramWarningEventCode).empty());
}

TEST_F(MonitoringTest, ValueReportsOfTheSources) {
  const double peaks[6] = {1.0, 2.5, -3.25, 0.0, 4.125, 6.0};
  std::memcpy(rig.io.shm.data + SharedData::kRobotMotorOffset + offsetof(SharedData::RobotMotorSharedData, monitorMax),
              peaks, sizeof peaks);
  rig.io.io().setSmartAI(0, 321);
  Program* program = rig.load(monitoredProgram(
      R"([{"name": "torque", "type": 2, "target": 100}, {"name": "ai", "type": 2, "target": 1},
          {"name": "other", "type": 2, "target": 7}])",
      R"({"id": 1, "type": 22, "time": 0.1}, {"id": 2, "type": 301, "careIdx": 0},
         {"id": 3, "type": 301, "careIdx": 1}, {"id": 4, "type": 301, "careIdx": 2})"));
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(waitStarted(*program));
  const std::vector<std::string> start = peer.read(8);
  ASSERT_EQ(start.size(), 8u);
  EXPECT_EQ(start[3], "msg 100 23 264 zero kpi_config|kpi0,torque,hour,mean,6");
  EXPECT_EQ(start[4], "msg 100 19 264 zero kpi_config|kpi1,ai,hour,mean,1");
  EXPECT_EQ(start[5], "msg 100 22 264 zero kpi_config|kpi2,other,hour,mean,0");
  peer.request("count");
  // The three reports fall in one liveness window: controller time stops
  // once the wait is over (the run may have ended by the time that is seen).
  ASSERT_TRUE(rig.tickUntil([&] {
    const Command* c = program->getCurrentCommand();
    return (c != nullptr && c->id >= 2) || program->getRunningState() == 0;
  }));
  ASSERT_TRUE(waitState(*program, 0));
  EXPECT_EQ(peer.read(3), (std::vector<std::string>{"msg 2 37 264 zero kpi0|1.000,2.500,-3.250,0.000,4.125,6.000",
                                                    "msg 2 4 264 zero kpi1|321", "msg 2 3 264 zero kpi2|-1"}));
}

// With the queue holding 10 unread messages (the kernel's depth) a report is
// refused: the program pauses, and after a resume the same item tries again.
TEST_F(MonitoringTest, FullQueuePausesAndTheItemIsSentAfterResume) {
  Program* program =
      rig.load(monitoredProgram(R"([{"name": "n", "type": 1, "target": 1}])",
                                R"({"id": 1, "type": 22, "time": 0.1}, {"id": 2, "type": 300, "careIdx": 0},
         {"id": 3, "type": 300, "careIdx": 0}, {"id": 4, "type": 300, "careIdx": 0})"));
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(waitStarted(*program));
  ASSERT_TRUE(waitQueued(8));
  peer.request("count");
  // Controller time stops once the wait is over: the three reports fall in
  // one liveness window.
  ASSERT_TRUE(rig.tickUntil([&] {
    const Command* c = program->getCurrentCommand();
    return c != nullptr && c->id >= 2;
  }));
  ASSERT_TRUE(waitState(*program, 2));
  EXPECT_EQ(program->getCurrentCommand()->id, 4);
  EXPECT_TRUE(rig.waitEvent(5, kProgramWarningEventCode, 53, EAGAIN));
  EXPECT_EQ(peer.depth()[0], 10);
  EXPECT_EQ(peer.read(10).size(), 10u);
  program->resume();
  ASSERT_TRUE(waitState(*program, 0));
  EXPECT_EQ(peer.read(1), (std::vector<std::string>{"msg 1 2 264 zero kpi0|1"}));
}

// A counter that did not move for 0.25 s of controller time since the last
// accepted report means the service is not alive: the report pauses the run.
TEST_F(MonitoringTest, StaleCounterPausesUntilTheServiceMovesIt) {
  Program* program =
      rig.load(monitoredProgram(R"([{"name": "n", "type": 1, "target": 1}])",
                                R"({"id": 1, "type": 22, "time": 0.1}, {"id": 2, "type": 300, "careIdx": 0},
         {"id": 3, "type": 22, "time": 0.5}, {"id": 4, "type": 300, "careIdx": 0})"));
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(waitStarted(*program));
  ASSERT_EQ(peer.read(8).size(), 8u);
  peer.request("count");
  // Controller time runs through the 0.5 s wait and stops at the report:
  // the run thread's refusal waits 100 ms of its own before it pauses, which
  // free-running cycles would outrun by seconds of controller time.
  ASSERT_TRUE(rig.tickUntil(
      [&] {
        const Command* c = program->getCurrentCommand();
        return (c != nullptr && c->id >= 4) || program->getRunningState() == 2;
      },
      5.0));
  ASSERT_TRUE(waitState(*program, 2));
  EXPECT_EQ(program->getCurrentCommand()->id, 4);
  ASSERT_TRUE(rig.waitEvent(5, kProgramWarningEventCode, 61));
  for (const auto& e : rig.recorder.events(5, kProgramWarningEventCode)) {
    EXPECT_EQ(e.value, 0) << "counter difference";
    EXPECT_EQ(e.third, 1) << "reporter state";
  }
  peer.request("count");
  program->resume();
  ASSERT_TRUE(rig.runToEnd(*program, 5.0));
  EXPECT_EQ(peer.read(2), (std::vector<std::string>{"msg 1 2 264 zero kpi0|1", "msg 1 2 264 zero kpi0|1"}));
}

TEST_F(MonitoringTest, ServiceNotUpEndsTheRunBeforeAnyItem) {
  struct Case {
    const char* status;
    int code;
  };
  for (const Case& c : {Case{"status 0 1", 61}, Case{"status 1 0", 62}}) {
    SCOPED_TRACE(c.status);
    peer.request(c.status);
    rig.recorder.clear();
    Program* program = rig.load(monitoredProgram("[]", R"({"id": 1, "type": 4, "doList": [{"idx": 5, "value": 1}]})"));
    ASSERT_TRUE(program->execute());
    ASSERT_TRUE(waitState(*program, 0));
    ASSERT_TRUE(program->joinUntilFinished(2000));
    EXPECT_TRUE(rig.waitEvent(5, kProgramErrorEventCode, c.code));
    EXPECT_FALSE(rig.io.io().getSmartDO(5)) << "no item ran";
    EXPECT_EQ(program->quenvoQueue, -1) << "the link was closed";
    peer.read(8, 200);
  }
}

TEST_F(MonitoringTest, SendRefusals) {
  Program* program = rig.load(monitoredProgram("[]", R"({"id": 1, "type": 0})"));
  EXPECT_EQ(program->_initQuenvo(), -1) << "not running";
  QuenvoIPCMessage message;
  message.msgType = 1;
  EXPECT_EQ(program->_sendQuenvoMessage(message), -1);
  EXPECT_TRUE(rig.waitEvent(5, kProgramErrorEventCode, 56, -1));

  const std::string name = TOLMPlatform::Settings::objectName(kQuenvoQueueName);
  mq_attr attr{};
  attr.mq_maxmsg = 10;
  attr.mq_msgsize = kQuenvoQueueMessageSize;
  const mqd_t queue = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
  ASSERT_NE(queue, static_cast<mqd_t>(-1));
  program->quenvoQueue = queue;
  EXPECT_EQ(program->_sendQuenvoMessage(program->_makeQuenvoReport(3)), -1) << "a slot without a kind";
  EXPECT_TRUE(rig.waitEvent(5, kProgramErrorEventCode, 54, 0));
  message.msgType = 2;
  std::strcpy(message.msgName, "kpi1");
  EXPECT_EQ(program->_sendQuenvoMessage(message), 0);
  EXPECT_EQ(peer.read(1), (std::vector<std::string>{"msg 2 0 264 zero kpi1|"}));
  program->_finishQuenvo();
  EXPECT_EQ(program->quenvoQueue, -1);
}
