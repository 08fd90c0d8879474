// The task host's contract with a plug-in, through the real host program:
// start before configure, no period for a task that stopped itself in
// configure, stop for the tasks still running at the end, cleanup once; and
// the run's end even when a period does not return.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "platform/testing/TestEnvironment.h"

namespace {

std::string runHost(const std::vector<std::string>& args, bool fail) {
  const std::string log = ZorvTesting::homeDir() + "/contract.log";
  std::remove(log.c_str());
  setenv("ZORV_CONTRACT_LOG", log.c_str(), 1);
  if (fail)
    setenv("ZORV_CONTRACT_FAIL", "1", 1);
  else
    unsetenv("ZORV_CONTRACT_FAIL");
  const std::string out = ZorvTesting::homeDir() + "/host.out";
  // A host whose only task did not start has nothing to run: exit status 1.
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST, args, out, 60), fail ? 1 : 0) << ZorvTesting::readFile(out);
  return ZorvTesting::readFile(log);
}

}  // namespace

TEST(HostContract, StartBeforeConfigurePeriodsThenStopAndCleanupOnce) {
  const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
  EXPECT_EQ(runHost({"--periods", "20", plugin}, false),
            "start\nconfigure running=1\nperiods begin\nperiods end\nstop\nexecutes 1\ncleanup\n");
}

TEST(HostContract, ATaskThatStoppedInConfigureGetsNoPeriodAndOneCleanup) {
  const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
  EXPECT_EQ(runHost({"--periods", "20", plugin}, true), "start\nconfigure running=1\nstop\nexecutes 0\ncleanup\n");
}

TEST(HostContract, InterruptStopsTheTaskAndCleansUp) {
  const std::string log = ZorvTesting::homeDir() + "/contract-int.log";
  std::remove(log.c_str());
  setenv("ZORV_CONTRACT_LOG", log.c_str(), 1);
  unsetenv("ZORV_CONTRACT_FAIL");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
    execl(ZORV_HOST, ZORV_HOST, plugin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the task runs its periods, then interrupt.
  for (int i = 0; i < 2000 && ZorvTesting::readFile(log).find("configure") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The stop comes between two periods, on the periodic thread.
  EXPECT_EQ(ZorvTesting::readFile(log),
            "start\nconfigure running=1\nperiods begin\nstop\nperiods end\nexecutes 1\ncleanup\n");
}

// The host's own block ("TOLMSystemData") goes with the host whichever way it
// ends: after the periods, with no task that started, with a plug-in it
// cannot load.
TEST(HostContract, TheHostRemovesItsBlockOnEveryWayOut) {
  const std::string block = "/dev/shm/" + ZorvTesting::shmPrefix() + "TOLMSystemData";
  const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
  const std::string out = ZorvTesting::homeDir() + "/host-block.out";
  setenv("ZORV_CONTRACT_LOG", (ZorvTesting::homeDir() + "/contract-block.log").c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    bool fail;
    int status;
  };
  for (const Case& c : {Case{{"--periods", "20", plugin}, false, 0}, Case{{"--periods", "20", plugin}, true, 1},
                        Case{{"--periods", "20", ZorvTesting::homeDir() + "/libNothing.so:Nothing@1000"}, false, 1}}) {
    SCOPED_TRACE(c.args.back() + (c.fail ? " (stops in configure)" : ""));
    if (c.fail)
      setenv("ZORV_CONTRACT_FAIL", "1", 1);
    else
      unsetenv("ZORV_CONTRACT_FAIL");
    EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST, c.args, out, 60), c.status) << ZorvTesting::readFile(out);
    EXPECT_NE(access(block.c_str(), F_OK), 0) << block << " is left behind";
  }
  unsetenv("ZORV_CONTRACT_FAIL");
}

// A period that never returns (a task blocked in a call) cannot keep the
// wind-down limit itself: the host ends the run anyway, 5 s and a little
// after the interrupt, names the task, skips its cleanup (its code is still
// running) and ends with its own status; its block still goes.
TEST(HostContract, APeriodThatDoesNotReturnEndsTheRunAtTheLimit) {
  const std::string log = ZorvTesting::homeDir() + "/contract-hang.log";
  const std::string out = ZorvTesting::homeDir() + "/host-hang.out";
  std::remove(log.c_str());
  setenv("ZORV_CONTRACT_LOG", log.c_str(), 1);
  unsetenv("ZORV_CONTRACT_FAIL");
  setenv("ZORV_CONTRACT_HANG", "1", 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
    execl(ZORV_HOST, ZORV_HOST, plugin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  unsetenv("ZORV_CONTRACT_HANG");
  for (int i = 0; i < 2000 && ZorvTesting::readFile(log).find("hangs") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(ZorvTesting::readFile(log).find("hangs"), std::string::npos);
  const auto interrupted = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - interrupted < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the host did not end\n" << ZorvTesting::readFile(out);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 6.5) << "s from the interrupt to the end of the run";
  ASSERT_TRUE(WIFEXITED(status)) << ZorvTesting::readFile(out);
  EXPECT_EQ(WEXITSTATUS(status), 4) << ZorvTesting::readFile(out);
  EXPECT_NE(ZorvTesting::readFile(out).find("zorv_host : ContractTask did not stop: its period has not returned"),
            std::string::npos)
      << ZorvTesting::readFile(out);
  // A period that never returns never ends the periods either.
  EXPECT_EQ(ZorvTesting::readFile(log), "start\nconfigure running=1\nperiods begin\nhangs\n");
  const std::string block = "/dev/shm/" + ZorvTesting::shmPrefix() + "TOLMSystemData";
  EXPECT_NE(access(block.c_str(), F_OK), 0) << block << " is left behind";
}

// A program a task starts (as the control task starts its tools) gets the
// host's own standard error, not the console's pipe: a daemon it leaves
// behind still writes to the host's output once the host is gone.
TEST(HostContract, AProgramATaskStartsWritesToTheHostsOwnErrorOutput) {
  setenv("ZORV_CONTRACT_LOG", (ZorvTesting::homeDir() + "/contract-run.log").c_str(), 1);
  unsetenv("ZORV_CONTRACT_FAIL");
  // The daemon waits for the host's end (the host is its shell's parent).
  setenv("ZORV_CONTRACT_RUN",
         "host=$PPID; (while kill -0 $host 2>/dev/null; do sleep 0.05; done; "
         "echo 'the daemon outlived the host' >&2) </dev/null >/dev/null &",
         1);
  HostTesting::HostProcess host;
  const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
  ASSERT_TRUE(host.start(ZORV_HOST, {"--periods", "20", plugin}, HostTesting::HostProcess::Console::Pipe));
  unsetenv("ZORV_CONTRACT_RUN");
  int status = 0;
  ASSERT_TRUE(host.waitExit(60, status)) << host.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.output();
  EXPECT_TRUE(host.waitFor("the daemon outlived the host\n", 15)) << host.output();
}

// A task that crashes the host (a segmentation fault, an exception out of
// its period and with it std::terminate) while the host's output is stalled:
// the lines it printed last wait in the console's pipe and buffer. They
// still come out once the output is read again, in order, before the process
// dies of its crash as before (the terminate message after them).
TEST(HostContract, ACrashingHostStillPrintsItsLastLines) {
  struct Case {
    const char* how;
    int signal;
    const char* after;  ///< what the dying process prints after the lines
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitized = true;  // the sanitizer's report, then its exit status
#else
  constexpr bool kSanitized = false;
#endif
  constexpr int kLines = 2000;  // about 120 KB: more than the test's pipe takes unread
  for (const Case& c : {Case{"segv", SIGSEGV, kSanitized ? "ERROR: AddressSanitizer: SEGV" : nullptr},
                        Case{"terminate", SIGABRT,
                             "terminate called after throwing an instance of 'std::runtime_error'\n"
                             "  what():  the contract task fails on purpose"}}) {
    SCOPED_TRACE(c.how);
    const std::string log = ZorvTesting::homeDir() + "/contract-crash.log";
    std::remove(log.c_str());
    setenv("ZORV_CONTRACT_LOG", log.c_str(), 1);
    unsetenv("ZORV_CONTRACT_FAIL");
    setenv("ZORV_CONTRACT_CRASH", c.how, 1);
    setenv("ZORV_CONTRACT_LINES", std::to_string(kLines).c_str(), 1);
    HostTesting::HostProcess host;
    const std::string plugin = std::string(CONTRACT_PLUGIN) + ":ContractTask@1000";
    ASSERT_TRUE(host.start(ZORV_HOST, {plugin}, HostTesting::HostProcess::Console::Pipe));
    unsetenv("ZORV_CONTRACT_CRASH");
    unsetenv("ZORV_CONTRACT_LINES");
    // Nothing is read until the task has crashed.
    for (int i = 0; i < 6000 && ZorvTesting::readFile(log).find("crashes") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(ZorvTesting::readFile(log).find("crashes"), std::string::npos);
    int status = 0;
    // A host without a way to keep its lines dies at once; this one waits
    // for its reader (within its limit).
    bool ended = host.waitExit(0.2, status, false);
    if (!ended) ended = host.waitExit(60, status);
    ASSERT_TRUE(ended);
    char last[128];
    std::snprintf(last, sizeof last, "ContractTask : line %d of %d before the crash", kLines, kLines);
    host.waitFor(last, 5);
    const std::string& out = host.output();
    long expected = 1;
    for (size_t at = out.find("ContractTask : line "); at != std::string::npos;
         at = out.find("ContractTask : line ", at + 1)) {
      ASSERT_EQ(std::atol(out.c_str() + at + 20), expected) << "a line lost or out of order";
      ++expected;
    }
    EXPECT_EQ(expected, kLines + 1) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    if (c.after) {
      const size_t lastAt = out.find(last);
      EXPECT_TRUE(lastAt != std::string::npos && out.find(c.after, lastAt) != std::string::npos)
          << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    }
    if (kSanitized && c.signal == SIGSEGV) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
    }
  }
}
