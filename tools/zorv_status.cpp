// Shows what the control task publishes in "zorvSHM", one line per second:
// task time, master state, responding slaves, control mode, servo states,
// joint angles and the worst cycle so far. It maps the block read-only under
// the installation's prefix (ZORV_SHM_PREFIX) and never creates it.
//
//   zorv_status [--count N] [--interval SECONDS]
//   zorv_status --ready-line
//
// --count 0 (the default) runs until Ctrl-C. Exit status 0, or 1 when the
// block never appeared within the run. --ready-line waits until the control
// task reports the robot ready, then prints the one line "ready: pendant on
// port P, direct control on port D" (the ports in force for the controller,
// from the same settings) and ends with 0; 1 when ended before.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "platform/Settings.h"

namespace SD = TOLMZorv::SharedData;

namespace {

constexpr size_t kHeader = 64;
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

const char* modeName(int cmode) {
  switch (cmode) {
    case 0: return "hold";
    case 1: return "joint move";
    case 2: return "task move";
    case 3: return "direct teaching";
    case 4: return "impedance";
    case 5: return "slow stop";
    case 6: return "safe stop";
    case 7: return "joint jog";
    case 8: return "task jog";
    case 9: return "joint timed move";
    case 10: return "task timed move";
    case 11: return "range recovery";
    case 15: return "const-velocity move";
    case 61: return "ext. joint trajectory";
    case 62: return "ext. task trajectory";
  }
  return "?";
}

const char* masterName(int state) {
  switch (state) {
    case 0: return "link down";
    case 1: return "INIT";
    case 2: return "PRE-OP";
    case 4: return "SAFE-OP";
    case 8: return "OP";
  }
  return "?";
}

/// The data of "zorvSHM", mapped read-only; null while it is not there.
const unsigned char* mapBlock(std::string& why) {
  const std::string name = TOLMPlatform::Settings::objectName("/" + std::string(SD::kZorvShmBlock));
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    why = "no block " + name + " (is the controller running?)";
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kHeader + SD::kZorvShmSize) {
    close(fd);
    why = "block " + name + " is too small";
    return nullptr;
  }
  void* p = mmap(nullptr, kHeader + SD::kZorvShmSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    why = "cannot map " + name;
    return nullptr;
  }
  const unsigned char* base = static_cast<const unsigned char*>(p);
  if (std::memcmp(base, "SMEM", 4) != 0) {
    munmap(p, kHeader + SD::kZorvShmSize);
    why = "block " + name + " has no header yet";
    return nullptr;
  }
  return base + kHeader;
}

void printLine(const unsigned char* data) {
  SD::RobotRTSharedData rt;
  SD::RobotControlSharedData c;
  SD::RobotStatusRecord status;
  std::memcpy(&rt, data + SD::kRobotRTOffset, sizeof rt);
  std::memcpy(&c, data + SD::kRobotControlOffset, sizeof c);
  std::memcpy(&status, data + SD::kRobotStatusOffset, sizeof status);
  char servos[7];
  for (int j = 0; j < 6; ++j)
    servos[j] = static_cast<char>('0' + (c.servo[j] >= 0 && c.servo[j] <= 9 ? c.servo[j] : 9));
  servos[6] = '\0';
  std::printf("t=%9.3f s  master %-9s slaves %d  mode %2d %-16s servo %s  q[deg]", rt.time, masterName(rt.masterState),
              rt.slaveCount, c.cmode, modeName(c.cmode), servos);
  for (int j = 0; j < 6; ++j) std::printf(" %7.2f", c.q[j] * 57.29577951308232);
  std::printf("  worst cycle %llu us%s\n", static_cast<unsigned long long>(rt.ctrlTaskWorst / 1000),
              status.controlTaskRunning ? "" : "  (control task not reported running)");
  std::fflush(stdout);
}

std::string portText(int port) {
  return port == 0 ? std::string("the port its server printed") : "port " + std::to_string(port);
}

/// Waits for the robot's ready flag (the control status record); prints the
/// ready line once it is set.
int waitForReady() {
  std::string why;
  const unsigned char* data = nullptr;
  while (!stopRequested) {
    if (!data) data = mapBlock(why);
    if (data) {
      SD::ControlStatusRecord s;
      std::memcpy(&s, data + SD::kControlStatusOffset, sizeof s);
      if (s.isReady == 1) {
        std::printf("ready: pendant on %s, direct control on %s\n",
                    portText(TOLMPlatform::Settings::pendantPort()).c_str(),
                    portText(TOLMPlatform::Settings::dcpPort()).c_str());
        std::fflush(stdout);
        return 0;
      }
    }
    usleep(100000);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  double interval = 1.0;
  bool readyLine = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ready-line") {
      readyLine = true;
    } else if (a == "--count" && i + 1 < argc) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--interval" && i + 1 < argc) {
      interval = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: zorv_status [--count N] [--interval SECONDS] | --ready-line\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (!(interval >= 0.01 && interval <= 3600.0)) interval = 1.0;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  if (readyLine) return waitForReady();

  const unsigned char* data = nullptr;
  std::string why, said;
  bool seen = false;
  for (long n = 0; !stopRequested && (count <= 0 || n < count); ++n) {
    if (n > 0) usleep(static_cast<useconds_t>(interval * 1e6));
    if (!data) data = mapBlock(why);
    if (!data) {
      if (why != said) std::printf("zorv_status: %s\n", why.c_str());
      said = why;
      std::fflush(stdout);
      continue;
    }
    seen = true;
    printLine(data);
  }
  return seen ? 0 : 1;
}
