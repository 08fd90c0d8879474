/*
 * Runs the adb and EtherCAT tools for the pendant link. The wrappers pass an argument list to run,
 * which swaps the program name for its full path from findOnPath, starts it through the command
 * runner and hands back or prints what it wrote. A true result says only that the program was
 * started, not that it succeeded.
 */
#include "pendant/PendantCommands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/devices/CommandRunner.h"

namespace TOLMZorv {
namespace HRI {
namespace PendantCommands {

namespace {
constexpr size_t kMaxOutput = 1 << 20;
}  // namespace

std::string findOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // The test lets at equal the size, where substr still gives an empty entry, so a PATH ending in
  // a colon is walked to its end.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    // Only absolute folders: a relative PATH entry would depend on the
    // controller's working folder.
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return std::string();
}

bool run(const std::vector<std::string>& argv, std::string* output, double timeoutSeconds) {
  if (argv.empty()) return false;
  std::vector<std::string> args = argv;
  args[0] = findOnPath(argv[0]);
  if (args[0].empty()) return false;
  const TOLMPlatform::CommandOutput out = TOLMPlatform::commandRunner().run(args, kMaxOutput, timeoutSeconds);
  if (!out.started) return false;
  if (output) {
    *output = out.output;
  } else if (!out.output.empty()) {
    std::fwrite(out.output.data(), 1, out.output.size(), stdout);
    std::fflush(stdout);
  }
  return true;
}

bool adbDevices(std::string& output) { return run({"adb", "devices"}, &output); }

bool adbForward(int port) {
  const std::string forwardArg = "tcp:" + std::to_string(port);
  // With a string to fill, run keeps adb's text off the controller's standard output.
  std::string ignored;
  return run({"adb", "forward", forwardArg, forwardArg}, &ignored);
}

// Only sudo is looked up by findOnPath here; finding adb is left to sudo.
void adbKillServer() { run({"sudo", "adb", "kill-server"}); }

void setDriveBrake(int busPosition, bool hold) {
  run({"sudo", "ethercattool", "download", "-p" + std::to_string(busPosition), "-t", "uint32", "0x60fe", "0x2",
       hold ? "0x0" : "0xAAAA"});
}

}  // namespace PendantCommands
}  // namespace HRI
}  // namespace TOLMZorv
