// A fatal signal in the controller's process stops the arm before anything
// else, whichever thread takes it: the drives' last command is off with the
// brakes holding, and the published record says so and that the control task
// has ended, within a few periods of the signal. Then one line names the
// signal and the thread.
//
// - In lock-step: the control task on the simulated bus in a child process
//   (a death test) with the host's crash handlers, a joint move under way;
//   the signal is raised in a client thread (the cycle answers at its next
//   period), on the cycle's own thread between two periods, or in a command
//   body the cycle runs (both answered by the handler on that thread). The
//   child leaves the trace of its cycles in memory shared with this process,
//   the simulated drives' last snapshot in their control block and the
//   records in "zorvSHM".
// - In the host: the control task's plug-in in zorv_host, the signal sent
//   from here to a client thread during a move over direct control, or to
//   the control cycle's thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PendantClient.h"
#include "PreparedHostRun.h"
#include "control_task/records/RobotSharedData.h"
#include "control_task/records/tests/ZorvBlockView.h"
#include "control_task/tests/task/TaskRig.h"
#include "framework/shmem.h"
#include "platform/FatalSignal.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/EventHandlerTypes.h"
#include "services/tests/DcpClient.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "tools/HostConsole.h"

namespace SD = TOLMZorv::SharedData;
using Clock = std::chrono::steady_clock;

namespace {

/// CiA 402 "operation enabled".
constexpr uint16_t kOperationEnabled = 0x0004;
/// At 4 kHz, periods from the signal within which the drives are off.
constexpr uint64_t kFewPeriods = 4;

/// What a status reader finds: the simulated drives' last snapshot and the
/// records of "zorvSHM", as the process left them.
struct Published {
  bool found = false;
  ZorvSimulation::SimObservation drives{};
  SD::RobotControlSharedData control{};
  SD::RobotMotorSharedData motor{};
  SD::RobotStatusRecord status{};
  SD::ControlStatusRecord controlStatus{};

  bool drivesOff() const {
    for (int j = 0; j < 6; ++j)
      if (drives.controlWord[j] != 0 || (drives.statusWord[j] & kOperationEnabled) || drives.brake[j] != 1)
        return false;
    return true;
  }
  bool recordOff() const {
    for (int j = 0; j < 6; ++j)
      if (control.servo[j] != 0 || control.brake[j] != 1 || (motor.statusWord[j] & kOperationEnabled)) return false;
    return status.controlTaskRunning == 0 && controlStatus.isReady == 0 && controlStatus.isBusy == 0;
  }
  std::string text() const {
    std::string s = "drives at tick " + std::to_string(drives.tick) + ": control words";
    for (int j = 0; j < 6; ++j) s += " " + std::to_string(drives.controlWord[j]);
    s += ", status words";
    char hex[8];
    for (int j = 0; j < 6; ++j) {
      std::snprintf(hex, sizeof hex, " %04x", drives.statusWord[j]);
      s += hex;
    }
    s += ", brakes";
    for (int j = 0; j < 6; ++j) s += " " + std::to_string(drives.brake[j]);
    s += "; record: servo";
    for (int j = 0; j < 6; ++j) s += " " + std::to_string(control.servo[j]);
    s += ", brake";
    for (int j = 0; j < 6; ++j) s += " " + std::to_string(control.brake[j]);
    s += ", control task running " + std::to_string(status.controlTaskRunning) + ", ready " +
         std::to_string(controlStatus.isReady) + ", busy " + std::to_string(controlStatus.isBusy);
    return s;
  }
};

/// Reads what the (ended) process published.
Published readPublished() {
  Published p;
  bool missing = false;
  ZorvSimulation::SimControlBlock* block = ZorvSimulation::openSimControlBlock(&missing);
  const bool drives = block != nullptr && ZorvSimulation::readSimObservation(*block, p.drives);
  if (block) ::munmap(block, sizeof *block);
  shmem* zorv = shmem_create_or_open(SD::kZorvShmBlock, SD::kZorvShmSize);
  if (!zorv) return p;
  const bool records = !shmem_was_created(zorv);
  const unsigned char* data = static_cast<const unsigned char*>(shmem_ptr(zorv));
  std::memcpy(&p.control, data + SD::kRobotControlOffset, sizeof p.control);
  std::memcpy(&p.motor, data + SD::kRobotMotorOffset, sizeof p.motor);
  std::memcpy(&p.status, data + SD::kRobotStatusOffset, sizeof p.status);
  std::memcpy(&p.controlStatus, data + SD::kControlStatusOffset, sizeof p.controlStatus);
  shmem_close(zorv);
  p.found = drives && records;
  return p;
}

/// Died of the signal, or of a sanitizer's handler that took it over.
bool diedOfTheSignal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// ---- In lock-step ----------------------------------------------------------------------

/// The child's cycles after the signal, in memory this process shares.
struct CycleTrace {
  struct Cycle {
    uint64_t tick;   ///< bus cycles after the cycle
    bool drivesOff;  ///< every drive's latched control word 0 and brake holding
    bool recordOff;  ///< "zorvSHM": every servo off, brake on, the control task not running
  };
  static constexpr int kCycles = 512;
  std::atomic<uint64_t> signalTick;  ///< bus cycles when the signal was raised
  std::atomic<int> raisingThread;    ///< a client thread about to raise it
  std::atomic<int> count;
  Cycle cycles[kCycles];
};

enum class Where { kClientThread, kCycleThread, kCycleBody };

/// Whether thread `tid` of this process waits in a handler of `signal` (the
/// signal is blocked on it while the handler runs, and it sleeps).
bool waitsInHandlerOf(int tid, int signal) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(task + "/status");
  bool blocked = false;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) blocked = (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  std::ifstream stat(task + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');
  return blocked && name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

/// The child: the task with the host's crash handlers, a joint move under
/// way, then the signal where the row raises it. Dies of it.
void runChild(Where where, CycleTrace& trace) {
  // A loaded machine may hold the ticking thread back longer than the box's
  // wait for the cycle's answer.
  setenv("ZORV_CYCLE_ANSWER_MS", "10000", 1);
  ZorvHost::HostConsole console;
  console.keepLastLinesOnCrash();
  ZorvTesting::TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  if (!rig.start()) return;
  rig.bus().attachControlBlock();
  TOLMZorv::ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  // As on the host's periodic thread: a command waits for the next tick.
  task.periodsBegin();
  rig.tick(50);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) return;
  rig.tickTo(15.05);  // the robot takes moves
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 0.5 : 0.0);
  if (c.jointMoveTo(target, 2.0, 1) != 0) return;
  rig.tick(400);
  if (!c.moving.load()) return;
  std::fprintf(stderr, "moving; the signal follows\n");

  auto record = [&] {
    const int n = trace.count.load();
    if (n >= CycleTrace::kCycles) return;
    CycleTrace::Cycle& cycle = trace.cycles[n];
    cycle.tick = rig.bus().cycles();
    cycle.drivesOff = true;
    for (int j = 1; j <= 6; ++j)
      cycle.drivesOff = cycle.drivesOff && rig.bus().controlWord(j) == 0 && rig.bus().brakeEngaged(j);
    SD::RobotControlSharedData record;
    std::memcpy(&record, rig.shm() + SD::kRobotControlOffset, sizeof record);
    SD::RobotStatusRecord status;
    std::memcpy(&status, rig.shm() + SD::kRobotStatusOffset, sizeof status);
    cycle.recordOff = status.controlTaskRunning == 0;
    for (int j = 0; j < 6; ++j) cycle.recordOff = cycle.recordOff && record.servo[j] == 0 && record.brake[j] == 1;
    trace.count.store(n + 1);
  };
  std::thread client;
  switch (where) {
    case Where::kClientThread:
      client = std::thread([&] {
        trace.raisingThread.store(static_cast<int>(::syscall(SYS_gettid)));
        ::raise(SIGSEGV);
      });
      break;
    case Where::kCycleThread:
      trace.signalTick.store(rig.bus().cycles());
      ::raise(SIGSEGV);
      break;
    case Where::kCycleBody:
      client = std::thread([&] {
        (void)c.onCycle([&] {
          trace.signalTick.store(rig.bus().cycles());
          ::raise(SIGSEGV);
        });
      });
      break;
  }
  // The cycle goes on until the process ends. The signal of a client thread
  // counts from the moment its handler waits: no period passes while the
  // handler runs up to there (on a loaded machine that may take long).
  for (;;) {
    if (const int raising = trace.raisingThread.load(); raising != 0 && trace.signalTick.load() == 0) {
      while (!waitsInHandlerOf(raising, SIGSEGV)) std::this_thread::sleep_for(std::chrono::microseconds(50));
      trace.signalTick.store(rig.bus().cycles());
    }
    rig.tick(1);
    if (trace.signalTick.load() != 0) record();
  }
}

struct LockStepRow {
  const char* name;
  Where where;
  const char* line;  ///< what the crash line says after the thread
};

class HostCrashLockStep : public ::testing::TestWithParam<LockStepRow> {};

TEST_P(HostCrashLockStep, TheDrivesAreOffAndTheRecordSaysSoWithinAFewPeriods) {
  const LockStepRow& row = GetParam();
  ZorvTesting::removePrefixedObjects();
  void* shared = ::mmap(nullptr, sizeof(CycleTrace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  CycleTrace& trace = *new (shared) CycleTrace{};

  const std::string line = std::string("zorv_host : fatal signal SIGSEGV on thread [0-9]+.*") + row.line +
                           "; the lines held back follow \\(at most 2 s\\)";
  EXPECT_EXIT(runChild(row.where, trace), diedOfTheSignal, line);

  const uint64_t signal = trace.signalTick.load();
  const Published last = readPublished();
  ASSERT_TRUE(last.found);
  std::printf("%s: signal at tick %llu; last %s\n", row.name, static_cast<unsigned long long>(signal),
              last.text().c_str());
  ASSERT_GT(signal, 0u) << "the child did not come to the signal";
  EXPECT_TRUE(last.drivesOff()) << last.text();
  EXPECT_TRUE(last.recordOff()) << last.text();
  EXPECT_GT(last.drives.tick, signal) << "no frame after the signal";
  if (row.where == Where::kClientThread) {
    // The cycle's answer, period by period: off from a few periods after the
    // signal on, record and drives alike.
    const int n = trace.count.load();
    ASSERT_GT(n, 0);
    int firstOff = -1;
    for (int i = 0; i < n; ++i) {
      const CycleTrace::Cycle& cycle = trace.cycles[i];
      if (firstOff < 0 && cycle.drivesOff && cycle.recordOff) firstOff = i;
      if (firstOff >= 0) {
        EXPECT_TRUE(cycle.drivesOff && cycle.recordOff) << "on again at tick " << cycle.tick;
      }
    }
    ASSERT_GE(firstOff, 0) << "no cycle after the signal had the drives off";
    const uint64_t after = trace.cycles[firstOff].tick - signal;
    std::printf("%s: drives and record off %llu period(s) after the signal\n", row.name,
                static_cast<unsigned long long>(after));
    EXPECT_LE(after, kFewPeriods);
  } else {
    // No period follows on that thread: the stop's frames are the last the
    // drives got.
    EXPECT_LE(last.drives.tick - signal, kFewPeriods) << last.text();
  }
  ::munmap(shared, sizeof(CycleTrace));
  ZorvTesting::removePrefixedObjects();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostCrashLockStep,
    ::testing::Values(
        LockStepRow{"client thread", Where::kClientThread,
                    ": the control cycle stopped the arm \\(drives off, brakes on\\) 1 period after it"},
        LockStepRow{"cycle thread", Where::kCycleThread,
                    ", the control cycle's: the arm was stopped from this thread \\(drives off, brakes on\\)"},
        LockStepRow{"body on the cycle", Where::kCycleBody,
                    ", the control cycle's: the arm was stopped from this thread \\(drives off, brakes on\\)"}),
    [](const ::testing::TestParamInfo<LockStepRow>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

/// The child of the records' test below: what it finds wrong goes to the
/// error output, and it exits with 1 when anything is.
void runRecordsChild() {
  namespace Events = TOLMZorv::Events;
  namespace Service = TOLMZorv::Service;
  struct Row {
    const char* what;
    int type, code, sub, value;
  };
  const Row rows[] = {
      {"the ready report", Events::EVENT_TYPE_CONTROL, Service::EVT_ROBOT_READY, 1, 0},
      {"the control task's running report", Events::EVENT_TYPE_ROBOT_STATUS, Service::EVT_ROBOT_STATUS,
       Service::STATUS_CONTROL_TASK_RUNNING, 1},
      {"direct teaching begun", Events::EVENT_TYPE_CONTROL, TOLMZorv::EVT_MODE_CHANGED, TOLMZorv::CMODE_DIRECT_TEACHING,
       TOLMZorv::CMODE_HOLD},
  };
  std::string wrong;
  {
    ZorvTesting::TaskRig rig;
    rig.scriptTools();
    rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
    if (!rig.start()) std::_Exit(2);
    TOLMZorv::ZorvControlTask& task = rig.task();
    rig.tick(50);
    for (int j = 0; j < 6; ++j) task.controller.robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) std::_Exit(3);
    rig.tickTo(15.05);
    // What says the control task still runs.
    auto running = [&] {
      const unsigned char* data = rig.shm();
      std::string what;
      if (data[SD::kRobotStatusOffset + offsetof(SD::RobotStatusRecord, controlTaskRunning)] != 0)
        what += " control task running";
      if (data[SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isReady)] != 0) what += " ready";
      if (data[SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isBusy)] != 0) what += " busy";
      return what;
    };

    TOLMPlatform::FatalSignalRecord& record = TOLMPlatform::FatalSignal::record();
    record.periodsAtSignal.store(record.periods.load());
    record.signal.store(SIGSEGV);
    rig.tick(8);  // the cycle's answer
    if (!rig.allServos(0)) wrong += "the servos are on after the cycle's answer\n";
    TOLMPlatform::FatalSignal::processEnds();  // the handler's last step
    if (!running().empty()) wrong += "published at the end:" + running() + "\n";
    for (const Row& row : rows) {
      Events::_Event event;
      event.type = row.type;
      event.code = row.code;
      event.argInt[0] = row.sub;
      event.argInt[1] = row.value;
      task.eventHandler._handleEvent(nullptr, event);
      if (!running().empty()) wrong += std::string("after ") + row.what + ":" + running() + "\n";
    }
  }
  std::fprintf(stderr, "%s", wrong.c_str());
  std::fflush(stderr);
  std::_Exit(wrong.empty() ? 0 : 1);
}

// The event handler keeps copies of the status records and writes them whole
// when an event reaches it; one that reaches it after the signal (the
// cycle's emergency stop, a ready report of the period before) comes in its
// own time, possibly after the handler published the end just before the
// process goes. Such a write leaves the end as it was published: the
// control task not running, not ready, not busy. In a child process, the
// signal recorded as a handler on another thread records it, the events
// delivered as the bus's threads deliver them.
TEST(HostCrashRecords, AWriteOfTheEventHandlerAfterTheEndLeavesItPublished) {
  ZorvTesting::removePrefixedObjects();
  EXPECT_EXIT(runRecordsChild(), ::testing::ExitedWithCode(0), "");
  ZorvTesting::removePrefixedObjects();
}

// ---- In the host ----------------------------------------------------------------------

using HostTesting::waitFor;

/// The threads of process `pid`: system id and name.
std::vector<std::pair<int, std::string>> threadsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return threads;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    threads.emplace_back(std::atoi(e->d_name), name);
  }
  ::closedir(d);
  return threads;
}

struct HostRow {
  const char* name;
  bool cycleThread;  ///< to the control cycle's thread (else a client thread, during a move)
};

class HostCrash : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostCrash, TheDrivesAreOffAndTheRecordSaysSoBeforeTheHostEnds) {
  const HostRow& row = GetParam();
  ZorvTesting::removePrefixedObjects();
  HostTesting::PreparedHostRun run;
  ASSERT_TRUE(run.prepare()) << run.error;
  // No user configuration (the rows above leave theirs): the automatic servo-on.
  std::remove(TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/UserConfig.json").c_str());
  const std::string bridge = std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort());
  setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);
  // A loaded machine may hold the cycle's thread back longer than the box's
  // wait for its answer.
  setenv("ZORV_CYCLE_ANSWER_MS", "10000", 1);

  HostTesting::HostProcess host;
  ASSERT_TRUE(host.start(ZORV_HOST, {std::string(CONTROL_PLUGIN) + ":Zorv7ControlTask@4000"},
                         HostTesting::HostProcess::Console::Pipe));
  ASSERT_TRUE(host.waitFor("Robot Initialized Done! Enable Control Robot.", 300.0)) << host.output();
  const int dcpPort =
      std::atoi(HostTesting::wordAfter(host.output(), "DedicatedTCPServer : Listening on port ").c_str());
  ASSERT_GT(dcpPort, 0) << host.output();
  ZorvTesting::ZorvBlockView block;
  ASSERT_TRUE(block.open());

  // The thread the signal goes to: the cycle's (named after its task), or a
  // thread of the task's clients, neither the main one nor a periodic one
  // (the newest that is still there when it is sent).
  std::vector<std::pair<int, std::string>> candidates;
  std::unique_ptr<DcpTesting::Client> dcp;
  if (row.cycleThread) {
    ASSERT_TRUE(waitFor([&] { return block.allServos(1); }, 300.0)) << "the drives did not switch on";
    host.pump(0.1);
    for (const auto& t : threadsOf(host.pid()))
      if (t.second == "Zorv7ControlTas") candidates.push_back(t);
  } else {
    ASSERT_TRUE(waitFor([&] { return block.allServos(1) && block.ready(); }, 300.0)) << "the robot is not ready";
    dcp = std::make_unique<DcpTesting::Client>(dcpPort);
    const DcpTesting::Answer moved = dcp->call(10, DcpTesting::doubles({30, 0, 0, 0, 0, 0}), 10.0);
    ASSERT_TRUE(moved.ok);
    ASSERT_EQ(moved.code(), 0);
    ASSERT_TRUE(waitFor([&] { return std::abs(block.control().qdot[0]) > 0.05; }, 10.0)) << "the arm does not move";
    for (const auto& t : threadsOf(host.pid()))
      if (t.first != host.pid() && t.second == "zorv_host") candidates.insert(candidates.begin(), t);
  }
  int target = 0;
  std::string targetName;
  for (const auto& t : candidates) {
    if (::syscall(SYS_tgkill, host.pid(), t.first, SIGSEGV) != 0) continue;  // ended meanwhile
    target = t.first;
    targetName = t.second;
    break;
  }
  ASSERT_GT(target, 0) << "no such thread";
  int status = 0;
  ASSERT_TRUE(host.waitExit(60.0, status)) << host.output().substr(host.output().size() - 3000);
  EXPECT_TRUE(diedOfTheSignal(status)) << status;
  const Published last = readPublished();
  ASSERT_TRUE(last.found);
  std::printf("host, %s: last %s\n", row.name, last.text().c_str());
  EXPECT_TRUE(last.drivesOff()) << last.text();
  EXPECT_TRUE(last.recordOff()) << last.text();

  // One line names the signal and the thread, and says what became of the arm.
  const std::string thread =
      "zorv_host : fatal signal SIGSEGV on thread " + std::to_string(target) + " \"" + targetName + "\"";
  const size_t at = host.output().find(thread);
  ASSERT_NE(at, std::string::npos) << host.output().substr(host.output().size() - 3000);
  const std::string line = host.output().substr(at, host.output().find('\n', at) - at);
  std::printf("%s\n", line.c_str());
  if (row.cycleThread) {
    EXPECT_NE(line.find(", the control cycle's: the arm was stopped from this thread (drives off, brakes on)"),
              std::string::npos)
        << line;
  } else {
    const std::string said = "the control cycle stopped the arm (drives off, brakes on) ";
    const size_t count = line.find(said);
    ASSERT_NE(count, std::string::npos) << line;
    EXPECT_LE(std::strtoul(line.c_str() + count + said.size(), nullptr, 10), kFewPeriods) << line;
  }
  block.close();
  ZorvTesting::removePrefixedObjects();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostCrash,
                         ::testing::Values(HostRow{"client thread during a move", false},
                                           HostRow{"cycle thread", true}),
                         [](const ::testing::TestParamInfo<HostRow>& info) {
                           return std::string(info.param.cycleThread ? "CycleThread" : "ClientThreadDuringAMove");
                         });

}  // namespace
