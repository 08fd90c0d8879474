// The task host's contract with a plug-in, through the real host program:
// start before configure, no period for a task that stopped itself in
// configure, stop for the tasks still running at the end, cleanup once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_EQ(runHost({"--periods", "20", plugin}, false), "start\nconfigure running=1\nstop\nexecutes 1\ncleanup\n");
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
  EXPECT_EQ(ZorvTesting::readFile(log), "start\nconfigure running=1\nstop\nexecutes 1\ncleanup\n");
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
