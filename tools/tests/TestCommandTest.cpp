// The test command (scripts/run-tests.sh) interrupted as a user interrupts
// it: in a terminal of its own (a pseudo-terminal), Ctrl-C typed while a tree
// builds or its tests run, or SIGINT sent to its process group. One Ctrl-C
// ends the whole command: the running step ends, the command says it was
// interrupted and exits with 130, reports no build or test failure and starts
// nothing after it. (It used to report the interrupted tree as "did not
// build" and go on with the next one.)
//
// The command runs on a copy of the script in a scratch project, with
// stand-ins for cmake, ctest, clang-format and python3 (the checks of the
// floors) on its PATH: it builds and tests nothing. A stand-in asked for the step the
// row interrupts says so and waits; like cmake and ctest, it ends with a
// failure status when it gets SIGINT, not by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "HostProcess.h"
#include "platform/testing/TestEnvironment.h"

using HostTesting::HostProcess;

namespace {

/// A stand-in that logs how it was called and, when asked for the step in
/// $ZORV_STUB_HANG, says so and waits for a signal.
const char* const kStandIn = R"sh(#!/usr/bin/env bash
name=${0##*/}
[ "$name" = python3 ] && exit 0
if [ "$name" = clang-format ] && [ "${1:-}" = --version ]; then echo "clang-format version 14.0.6"; exit 0; fi
what=$name
if [ "$name" = cmake ] && [ "${1:-}" = --build ]; then what="build $2"; fi
if [ "$name" = cmake ] && [ "${3:-}" = -B ]; then mkdir -p "$4"; fi
if [ "$name" = ctest ]; then what="ctest build/${PWD##*/}"; fi
echo "$what" >> "$ZORV_STUB_LOG"
if [ "$what" = "$ZORV_STUB_HANG" ]; then
  sleep 60 &
  sleeper=$!
  trap 'kill $sleeper 2>/dev/null; echo "stand-in: $what interrupted"; exit 1' INT
  echo "stand-in: $what running"
  wait $sleeper
fi
exit 0
)sh";

void writeExecutable(const std::string& path, const std::string& text) {
  ZorvTesting::writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

class TestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = ZorvTesting::homeDir();
    project = home + "/project";
    log = home + "/stand-ins.log";
    const std::string bin = home + "/stand-ins";
    writeExecutable(project + "/scripts/run-tests.sh", ZorvTesting::readFile(RUN_TESTS));
    ASSERT_FALSE(ZorvTesting::readFile(project + "/scripts/run-tests.sh").empty()) << RUN_TESTS;
    for (const char* tool : {"cmake", "ctest", "clang-format", "python3"}) writeExecutable(bin + "/" + tool, kStandIn);
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("ZORV_STUB_LOG", log.c_str(), 1);
  }

  /// Runs the command until the stand-in of `hang` runs ("" none), then
  /// interrupts it (typed or by a signal to its group); its wait status.
  int run(const std::string& hang, bool typed, HostProcess& command) {
    setenv("ZORV_STUB_HANG", hang.c_str(), 1);
    ZorvTesting::writeFile(log, "");
    EXPECT_TRUE(command.start(project + "/scripts/run-tests.sh", {}, HostProcess::Console::Terminal));
    if (!hang.empty()) {
      EXPECT_TRUE(command.waitFor("stand-in: " + hang + " running", 60.0)) << command.output();
      if (typed)
        command.interrupt();
      else
        ::kill(-command.pid(), SIGINT);
    }
    int status = 0;
    EXPECT_TRUE(command.waitExit(60.0, status)) << command.output();
    return status;
  }

  std::string project, log;
};

// The stand-ins make a whole run without an interruption pass: every tree's
// build and tests come in their order.
TEST_F(TestCommand, RunsEveryTreeWithTheStandIns) {
  HostProcess command;
  const int status = run("", true, command);
  ASSERT_TRUE(WIFEXITED(status)) << command.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << command.output();
  EXPECT_NE(command.output().find("every check, build and test passed"), std::string::npos) << command.output();
  const std::string calls = ZorvTesting::readFile(log);
  const size_t asan = calls.find("ctest build/asan"), tsan = calls.find("ctest build/tsan"),
               rel = calls.find("ctest build/rel");
  ASSERT_NE(rel, std::string::npos) << calls;
  EXPECT_LT(calls.find("build build/rel"), asan) << calls;
  EXPECT_LT(asan, tsan) << calls;
  EXPECT_LT(tsan, rel) << calls;
}

TEST_F(TestCommand, OneCtrlCEndsTheWholeCommand) {
  struct Row {
    const char* what;
    const char* hang;  ///< the step interrupted
    bool typed;        ///< Ctrl-C typed on the terminal; else SIGINT to the process group
    const char* step;  ///< how the command names it
  };
  const Row rows[] = {
      {"typed while the first tree builds", "build build/asan", true, "the build of build/asan"},
      {"typed while a later tree builds", "build build/tsan", true, "the build of build/tsan"},
      {"typed while a tree's tests run", "ctest build/asan", true, "the tests of build/asan"},
      {"sent to the group while a tree builds", "build build/tsan", false, "the build of build/tsan"},
      {"sent to the group while the last tree's tests run", "ctest build/rel", false, "the tests of build/rel"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostProcess command;
    const int status = run(row.hang, row.typed, command);
    const std::string& out = command.output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 130) << out;
    EXPECT_NE(out.find("stand-in: " + std::string(row.hang) + " interrupted"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("run-tests: interrupted (SIGINT) during ") + row.step), std::string::npos) << out;
    EXPECT_EQ(out.find("did not build"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    EXPECT_EQ(out.find("passed"), std::string::npos) << out;
    // Nothing started after the interrupted step.
    const std::string calls = ZorvTesting::readFile(log);
    ASSERT_GE(calls.size(), 1u);
    const std::string last = calls.substr(calls.rfind('\n', calls.size() - 2) + 1);
    EXPECT_EQ(last, std::string(row.hang) + "\n") << calls;
  }
}

}  // namespace
