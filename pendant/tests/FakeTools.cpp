/*
 * Puts shell scripts named adb and sudo into a folder under the test home and places that folder
 * first on PATH. The scripts append to a log file, which the methods here read back, so calls made
 * by other processes are seen too. A process inherits PATH when it starts, so the first use of the
 * instance has to come before starting a program that should find the fakes.
 */
#include "FakeTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/testing/TestEnvironment.h"

namespace PendantTest {

FakeTools& FakeTools::instance() {
  static FakeTools tools;
  return tools;
}

FakeTools::FakeTools() {
  _dir = ZorvTesting::homeDir() + "/fakebin";
  _log = _dir + "/calls.log";
  // The shell's $0 gives the name and each argument gets its own brackets, so "adb -s x" is logged
  // as adb[-s][x]. That is the form waitForCall compares with.
  const std::string logger =
      "#!/bin/sh\n"
      "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
      _log + "'\n";
  ZorvTesting::writeFile(
      _dir + "/adb", logger + "if [ \"$1\" = devices ]; then cat '" + _dir + "/devices.txt' 2>/dev/null; fi\nexit 0\n");
  // The shift drops the word ethercattool, and exec lets the caller see the real tool's exit
  // status instead of 0.
  ZorvTesting::writeFile(_dir + "/sudo", logger + "if [ \"$1\" = ethercattool ] && [ -x '" + _dir +
                                             "/ethercattool' ]; then shift; exec '" + _dir +
                                             "/ethercattool' \"$@\"; fi\nexit 0\n");
  ZorvTesting::writeFile(_log, "");
  chmod((_dir + "/adb").c_str(), 0755);
  chmod((_dir + "/sudo").c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::vector<std::string> FakeTools::calls() {
  std::vector<std::string> lines;
  std::istringstream in(ZorvTesting::readFile(_log));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void FakeTools::provide(const std::string& name, const std::string& program) {
  const std::string link = _dir + "/" + name;
  // symlink fails on an existing name, so an earlier link goes first.
  std::remove(link.c_str());
  if (symlink(program.c_str(), link.c_str()) != 0) std::perror("FakeTools: symlink");
}

void FakeTools::clearCalls() { ZorvTesting::writeFile(_log, ""); }

void FakeTools::setAdbDevicesOutput(const std::string& text) {
  // Whole or not at all: the fake may be reading it right now.
  ZorvTesting::writeFile(_dir + "/devices.txt.new", text);
  std::rename((_dir + "/devices.txt.new").c_str(), (_dir + "/devices.txt").c_str());
}

// The log is read before the clock is checked, so even a timeout of 0 looks once.
bool FakeTools::waitForCall(const std::string& line, double timeoutS) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutS * 1000));
  for (;;) {
    for (const std::string& l : calls())
      if (l == line) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace PendantTest
