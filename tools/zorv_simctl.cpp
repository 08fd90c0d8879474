// The simulated hardware's control from another process: press the
// emergency stop, inject faults into the simulated bus, watch what the
// control task sends. It works through the shared control block of the
// installation (ZORV_SHM_PREFIX selects which).
//
//   zorv_simctl [-t <seconds>] <command>     -t: how long to wait for the bus (2 s)
//
//   zorv_simctl home <folder> [<robot description>]
//       prepares a home folder for a run on the simulated hardware (the
//       description, its robot-spec files, the stand-in tools, the log
//       folder) and prints the environment for the run
//   zorv_simctl status
//   zorv_simctl estop press|release
//   zorv_simctl fault <joint 1-6> <error code> [latched]
//   zorv_simctl clear-fault <joint>
//   zorv_simctl switched-on <joint> hold|release
//   zorv_simctl monitor <joint> <0x609A> <0x60B1> <0x607C>
//   zorv_simctl torque <t1> <t2> <t3> <t4> <t5> <t6>      external joint torques, N·m
//   zorv_simctl payload <kg> [<x> <y> <z>]                 in the flange frame, m
//   zorv_simctl wall <joint> <degrees>|off   a rigid stop where the controller
//       reports the joint at that angle, on the side the joint is on
//   zorv_simctl slave <position 0-7> drop|restore
//   zorv_simctl link down|up
//   zorv_simctl input <position 0|7> <index> <subindex> <value>
//   zorv_simctl sdo <position 0-7> ok|silent|abort <code>
//   zorv_simctl product <position 0-7> <product code>
//
// Exit status: 0 done, 1 bad usage or refused by the bus, 2 no simulated bus
// answered (the command was withdrawn), or nothing runs. A command never
// creates the control block: one typed without the run's prefix reaches no
// run, and says so (how to reach one) instead of pressing a button nobody
// reads.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/model/Zorv7Limits.h"
#include "platform/Settings.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"

using namespace ZorvSimulation;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zorv_simctl [-t <seconds>] <command>\n"
               "commands: home <folder> [<description>] | status | estop press|release |\n"
               "       fault <joint> <code> [latched] |\n"
               "       clear-fault <joint> | switched-on <joint> hold|release | monitor <joint> <v1> <v2> <v3> |\n"
               "       torque <t1..t6> | payload <kg> [<x> <y> <z>] | wall <joint> <degrees>|off |\n"
               "       slave <pos> drop|restore | link down|up |\n"
               "       input <pos> <index> <subindex> <value> | sdo <pos> ok|silent|abort <code> |\n"
               "       product <pos> <code>\n");
  return 1;
}

bool toInt(const char* s, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(s, &end, 0);
  if (errno || end == s || *end || x < lo || x > hi) return false;
  v = x;
  return true;
}

bool toDouble(const char* s, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s, &end);
  return !errno && end != s && !*end && std::isfinite(v);
}

const char* resultText(int32_t r) {
  switch (r) {
    case kSimOk: return "done";
    case kSimBadCommand: return "unknown command";
    case kSimBadTarget: return "no such joint, board or entry";
    case kSimBadValue: return "value out of range";
    case kSimNoBus: return "no simulated bus answered";
    case kSimMailboxBusy: return "another tool holds the mailbox";
  }
  return "unknown result";
}

/// The stand-in tools sit in <build>/simtools, next to this program's folder.
std::string stubDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.find_last_of('/'));
  return dir + "/../simtools";
}

int home(const char* folder, const char* description) {
  SimulatedRobot robot = SimulatedRobot::standard();
  std::string error;
  if (description) {
    std::FILE* f = std::fopen(description, "rb");
    std::string text;
    char buf[4096];
    size_t got = 0;
    while (f && (got = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, got);
    if (f) std::fclose(f);
    if (!f || !SimulatedRobot::parse(text, robot, error)) {
      std::fprintf(stderr, "zorv_simctl: %s: %s\n", description, f ? error.c_str() : "cannot be read");
      return 1;
    }
  }
  if (folder[0] != '/') {
    std::fprintf(stderr, "zorv_simctl: the home folder must be an absolute path\n");
    return 1;
  }
  SimulatedHome paths;
  if (!prepareSimulatedHome(folder, robot, stubDir(), paths, error)) {
    std::fprintf(stderr, "zorv_simctl: %s\n", error.c_str());
    return 1;
  }
  // The log folder, as the control box's image has it: the logging task
  // writes into it and never creates it.
  const std::string logs = std::string(folder) + "/release/LogData";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) {
    std::fprintf(stderr, "zorv_simctl: cannot create %s: %s\n", logs.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("export ZORV_HOME_DIR=%s\nexport ZORV_ETHERCAT_TOOL=%s\n", folder, paths.ethercatTool.c_str());
  return 0;
}

int status(const SimControlBlock& b) {
  std::printf("emergency stop: %s; emergency output: %s\n", b.emergencyPressed.load() ? "pressed" : "released",
              b.emergencyOutput.load() ? "released (high)" : "asserted (low)");
  SimObservation o;
  if (!readSimObservation(b, o)) {
    std::printf("no simulated bus has published yet\n");
    return 0;
  }
  std::printf("bus of process %d: cycle %llu, %.4f s, link %s, %u boards respond, master %s\n", o.busPid,
              static_cast<unsigned long long>(o.tick), o.time, o.linkUp ? "up" : "down", o.responding,
              o.active ? "active" : "not active");
  std::printf("AL states (positions 0-7):");
  for (uint8_t s : o.alState) std::printf(" %u", s);
  std::printf(
      "\njoint  control  status  error  mode  brake  0x60FE:2    target-torque  actual-torque  target-pos  actual-pos"
      "        q/rad    qdot/rad/s   torque/Nm   wall/deg\n");
  // brake: "on" holds the joint, "off" the enabled drive controls it, "free"
  // the brake output opened it while the drive is not enabled. The target
  // torque is the command as sent; the actual torque and torque/Nm what the
  // drive applies, within the joint's torque limit. The wall is in the
  // controller's degrees.
  for (int j = 0; j < 6; ++j) {
    const bool enabled = (o.statusWord[j] & 0x6F) == 0x27;
    char wall[32] = "-";
    if (o.wall[j]) std::snprintf(wall, sizeof wall, "%.4f", o.wallAngle[j]);
    std::printf("%5d  0x%04X   0x%04X  0x%04X %4d  %5s  0x%08X  %13d  %13d  %10d  %10d  %11.6f  %11.6f  %10.4f  %9s\n",
                j + 1, o.controlWord[j], o.statusWord[j], o.errorCode[j], o.mode[j],
                o.brake[j] ? "on"
                : enabled  ? "off"
                           : "free",
                o.brakeOutput[j], o.targetTorque[j], o.actualTorque[j], o.targetPosition[j], o.actualPosition[j],
                o.q[j], o.qdot[j], o.torque[j], wall);
  }
  std::printf("IO module outputs 0x7100:01-14:");
  for (uint8_t v : o.ioOutputs) std::printf(" %02X", v);
  std::printf("\nend-tool outputs 0x7000:01-07:");
  for (uint8_t v : o.toolOutputs) std::printf(" %02X", v);
  std::printf("\n");
  return 0;
}

/// The control block of a running system, never created here; null, with a
/// line saying how to reach a run, when nothing has created it.
SimControlBlock* openRunning() {
  bool missing = false;
  SimControlBlock* block = openSimControlBlock(&missing);
  if (missing) {
    const std::string prefix = TOLMPlatform::Settings::shmPrefix();
    std::fprintf(stderr,
                 "zorv_simctl: nothing runs: no simulated hardware's control block \"%s%s\" (%s); a run prints its "
                 "prefix at its start: ZORV_SHM_PREFIX=<prefix> zorv_simctl <command>\n",
                 prefix.c_str(), kSimControlBlockName,
                 prefix.empty() ? "ZORV_SHM_PREFIX is not set" : "ZORV_SHM_PREFIX names no run");
  }
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 2.0;
  if (argc >= 3 && !std::strcmp(argv[1], "-t")) {
    if (!toDouble(argv[2], timeout) || timeout < 0.0 || timeout > 3600.0) return usage();
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  const int n = argc - 2;
  char** a = argv + 2;
  if (cmd == "home" && (n == 1 || n == 2)) return home(a[0], n == 2 ? a[1] : nullptr);
  if (cmd == "estop" && n == 1 && (!std::strcmp(a[0], "press") || !std::strcmp(a[0], "release"))) {
    SimControlBlock* block = openRunning();
    if (!block) return 2;
    block->emergencyPressed.store(!std::strcmp(a[0], "press") ? 1 : 0);
    return 0;
  }
  if (cmd == "status" && n == 0) {
    SimControlBlock* block = openRunning();
    return block ? status(*block) : 2;
  }

  SimCommand c{};
  long v = 0, w = 0;
  if (cmd == "fault" && (n == 2 || (n == 3 && !std::strcmp(a[2], "latched")))) {
    if (!toInt(a[0], 1, 6, v) || !toInt(a[1], 0, 0xFFFF, w)) return usage();
    c.code = kSimDriveFault;
    c.target = static_cast<int32_t>(v);
    c.i[0] = static_cast<int32_t>(w);
    c.i[1] = n == 3;
  } else if (cmd == "clear-fault" && n == 1) {
    if (!toInt(a[0], 1, 6, v)) return usage();
    c.code = kSimClearDriveFault;
    c.target = static_cast<int32_t>(v);
  } else if (cmd == "switched-on" && n == 2 && (!std::strcmp(a[1], "hold") || !std::strcmp(a[1], "release"))) {
    if (!toInt(a[0], 1, 6, v)) return usage();
    c.code = kSimHoldSwitchedOn;
    c.target = static_cast<int32_t>(v);
    c.i[0] = !std::strcmp(a[1], "hold");
  } else if (cmd == "monitor" && n == 4) {
    if (!toInt(a[0], 1, 6, v)) return usage();
    c.code = kSimMonitorValues;
    c.target = static_cast<int32_t>(v);
    for (int k = 0; k < 3; ++k)
      if (!toDouble(a[1 + k], c.d[k])) return usage();
  } else if (cmd == "torque" && n == 6) {
    c.code = kSimExternalTorque;
    for (int k = 0; k < 6; ++k)
      if (!toDouble(a[k], c.d[k])) return usage();
  } else if (cmd == "payload" && (n == 1 || n == 4)) {
    c.code = kSimPayload;
    for (int k = 0; k < n; ++k)
      if (!toDouble(a[k], c.d[k])) return usage();
  } else if (cmd == "wall" && n == 2) {
    if (!toInt(a[0], 1, 6, v)) {
      std::fprintf(stderr, "zorv_simctl: wall: no joint \"%s\" (joints 1 to 6)\n", a[0]);
      return 1;
    }
    c.code = kSimWall;
    c.target = static_cast<int32_t>(v);
    if (std::strcmp(a[1], "off") != 0) {
      const double range = TOLMZorv::ZORV_JOINT_RANGE_DEG[v - 1];
      if (!toDouble(a[1], c.d[0])) {
        std::fprintf(stderr, "zorv_simctl: wall: \"%s\" is neither an angle in degrees nor \"off\"\n", a[1]);
        return 1;
      }
      if (std::fabs(c.d[0]) > range) {
        std::fprintf(stderr, "zorv_simctl: wall: %s degrees is outside joint %ld's range of -%g to %g degrees\n", a[1],
                     v, range, range);
        return 1;
      }
      c.i[0] = 1;
    }
  } else if (cmd == "slave" && n == 2 && (!std::strcmp(a[1], "drop") || !std::strcmp(a[1], "restore"))) {
    if (!toInt(a[0], 0, 7, v)) return usage();
    c.code = kSimSlavePresent;
    c.target = static_cast<int32_t>(v);
    c.i[0] = !std::strcmp(a[1], "restore");
  } else if (cmd == "link" && n == 1 && (!std::strcmp(a[0], "down") || !std::strcmp(a[0], "up"))) {
    c.code = kSimLinkUp;
    c.i[0] = !std::strcmp(a[0], "up");
  } else if (cmd == "input" && n == 4) {
    long index = 0, sub = 0, value = 0;
    if (!toInt(a[0], 0, 7, v) || !toInt(a[1], 0, 0xFFFF, index) || !toInt(a[2], 0, 0xFF, sub) ||
        !toInt(a[3], INT32_MIN, INT32_MAX, value))
      return usage();
    c.code = kSimInput;
    c.target = static_cast<int32_t>(v);
    c.i[0] = static_cast<int32_t>(index);
    c.i[1] = static_cast<int32_t>(sub);
    c.i[2] = static_cast<int32_t>(value);
  } else if (cmd == "sdo" && (n == 2 || n == 3)) {
    if (!toInt(a[0], 0, 7, v)) return usage();
    c.code = kSimSdoFault;
    c.target = static_cast<int32_t>(v);
    if (n == 2 && !std::strcmp(a[1], "ok")) {
      c.i[0] = 0;
    } else if (n == 2 && !std::strcmp(a[1], "silent")) {
      c.i[0] = 2;
    } else if (n == 3 && !std::strcmp(a[1], "abort") && toInt(a[2], 0, 0xFFFFFFFFL, w)) {
      c.i[0] = 1;
      c.i[1] = static_cast<int32_t>(static_cast<uint32_t>(w));
    } else {
      return usage();
    }
  } else if (cmd == "product" && n == 2) {
    if (!toInt(a[0], 0, 7, v) || !toInt(a[1], 0, 0xFFFFFFFFL, w)) return usage();
    c.code = kSimProductCode;
    c.target = static_cast<int32_t>(v);
    c.i[0] = static_cast<int32_t>(static_cast<uint32_t>(w));
  } else {
    return usage();
  }
  SimControlBlock* block = openRunning();
  if (!block) return 2;
  const int32_t result = sendSimCommand(*block, c, timeout);
  if (result != kSimOk) {
    std::fprintf(stderr, "zorv_simctl: %s\n", resultText(result));
    return result == kSimNoBus || result == kSimMailboxBusy ? 2 : 1;
  }
  return 0;
}
