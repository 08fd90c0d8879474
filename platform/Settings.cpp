/*
 * Answers which directories, ports, names and limits the program uses, from environment variables
 * with built-in defaults. The environment is read again at each call and nothing is cached. An
 * unusable value mostly gives way to the default silently, but portFromEnvironment prints a line
 * and bindAddress returns false. Fixed paths go through path(), which puts homeDir() in place of
 * the default home.
 */
#include "platform/Settings.h"

#include <arpa/inet.h>

#include "platform/BindAddress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace TOLMPlatform {
namespace Settings {

namespace {
std::string env(const char* name, const char* fallback) {
  // The fallback stands in only for an unset variable. One set to nothing comes back as "", which
  // is why callers test for empty again.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

/// A TCP port from the environment: 1..65535, else the fallback.
int tcpPort(const char* name, int fallback, long lowest = 1) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  // Overflow needs no errno check: strtol then returns LONG_MAX or LONG_MIN, both outside the
  // range. Text without digits leaves end at its first character, which is not the terminator.
  if (*end != '\0' || port < lowest || port > 65535) return fallback;
  return static_cast<int>(port);
}
}  // namespace

std::string homeDir() {
  // Trailing slashes go because path() appends a remainder that starts with one: "/data//" becomes
  // "/data". A lone "/" is kept.
  std::string h = env("ZORV_HOME_DIR", kDefaultHomeDir);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h.empty() ? std::string(kDefaultHomeDir) : h;
}

std::string path(const std::string& fixedPath) {
  const std::string home = kDefaultHomeDir;
  // The match must end at a whole path component. With a home of "/a/b", "/a/b/c" is moved but
  // "/a/bc" is returned as it stands.
  if (fixedPath.compare(0, home.size(), home) == 0 &&
      (fixedPath.size() == home.size() || fixedPath[home.size()] == '/'))
    return homeDir() + fixedPath.substr(home.size());
  return fixedPath;
}

std::string shmPrefix() { return env("ZORV_SHM_PREFIX", ""); }

std::string objectName(const std::string& name) {
  // A leading slash stays in front of the prefix: with prefix "t_", "/x" becomes "/t_x" and "x"
  // becomes "t_x".
  if (!name.empty() && name[0] == '/') return "/" + shmPrefix() + name.substr(1);
  return shmPrefix() + name;
}

double startupDelay(double seconds) {
  const char* v = std::getenv("ZORV_DELAY_SCALE");
  if (!v || !*v) return seconds;
  char* end = nullptr;
  double scale = std::strtod(v, &end);
  // Written as a negated comparison so that NaN, which compares false with everything, also leaves
  // the delay unscaled. A scale of 0 is valid and removes the delay.
  if (end == v || !(scale >= 0.0) || scale > 1.0e3) return seconds;
  return seconds * scale;
}

std::string robotSpecDir() { return path("/home/user/release/RobotSpecs/Zorv7/"); }

std::string modbusHost() {
  const std::string h = env("ZORV_MODBUS_HOST", "");
  return h.empty() ? std::string(kDefaultModbusHost) : h;
}

int modbusPort() { return tcpPort("ZORV_MODBUS_PORT", kDefaultModbusPort); }

// The lowest port is 0 here, so "0" is accepted instead of falling back as it does for modbusPort.
int dcpPort() { return tcpPort("ZORV_DCP_PORT", kDefaultDcpPort, 0); }

std::string dcpSerialDevice() {
  const std::string p = env("ZORV_DCP_SERIAL_DEVICE", "");
  // Only an absolute path replaces the default; a relative one is ignored.
  return (!p.empty() && p[0] == '/') ? p : std::string(kDefaultDcpSerialDevice);
}
unsigned ethercatVendorId() {
  const char* v = std::getenv("ZORV_ETHERCAT_VENDOR_ID");
  if (!v || !*v) return kDefaultEthercatVendorId;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
  const unsigned long id = std::strtoul(v, &end, 0);
  // strtoul accepts a minus sign and wraps the result, hence the look at the first character. The
  // upper bound keeps the cast from cutting off high bits where unsigned long has 64.
  if (errno != 0 || end == v || *end != '\0' || id > 0xFFFFFFFFul || v[0] == '-') return kDefaultEthercatVendorId;
  return static_cast<unsigned>(id);
}

std::string ethercatToolPath() {
  const std::string p = env("ZORV_ETHERCAT_TOOL", "");
  return (!p.empty() && p[0] == '/') ? p : std::string(kDefaultEthercatToolPath);
}

std::string endToolReaderPath() { return path("/home/user/release/TasksDeployment/ZorvReadEndToolData"); }

std::string simulatedRobotFile() { return path("/home/user/release/Simulation/SimulatedZorv7.txt"); }

std::string overCurrentResetToolPath() {
  const std::string p = env("ZORV_OVERCURRENT_RESET_TOOL", "");
  return (!p.empty() && p[0] == '/') ? p : std::string(kDefaultOverCurrentResetTool);
}

std::string overCurrentResetToolSetPath() {
  return path("/home/user/release/Zorv7ToolSet/TOLM_Drive_SDO_OverCurrent_RESET");
}

bool bindAddress(uint32_t& address) {
  const char* v = std::getenv("ZORV_BIND_ADDRESS");
  in_addr parsed{};
  if (!v || !*v) {
    address = htonl(INADDR_ANY);
    return true;
  }
  // Only dotted IPv4 text parses, so a host name returns false and leaves address untouched. The
  // result is in network byte order, like the htonl value above.
  if (::inet_pton(AF_INET, v, &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

std::string bindAddressText() {
  const char* v = std::getenv("ZORV_BIND_ADDRESS");
  // The raw text, unchecked, so it can also show a value that bindAddress refused.
  return (!v || !*v) ? std::string("0.0.0.0") : std::string(v);
}

int pendantPort() {
  const char* v = std::getenv("ZORV_PENDANT_PORT");
  if (!v || !*v) return kDefaultPendantPort;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return kDefaultPendantPort;
  return static_cast<int>(port);
}

int cycleAnswerMs() {
  const char* v = std::getenv("ZORV_CYCLE_ANSWER_MS");
  if (!v || !*v) return kDefaultCycleAnswerMs;
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(v, &end, 10);
  // An out-of-range value is replaced, not clamped: 70000 gives the default, not 60000.
  if (*end != '\0' || errno != 0 || ms < 1 || ms > 60000) return kDefaultCycleAnswerMs;
  return static_cast<int>(ms);
}

int portFromEnvironment(const char* variable, int fallback, const char* owner) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || port < 0 || port > 65535) {
    std::printf("%s : %s=\"%s\" is not a port; using %d\n", owner, variable, text, fallback);
    // Output that does not go to a terminal is usually buffered, so the flush makes the line
    // appear at once.
    std::fflush(stdout);
    return fallback;
  }
  return static_cast<int>(port);
}

int pendantBridgePort(int i) {
  if (i < 0 || i > 2) return 0;
  int ports[3] = {kDefaultPendantBridgePorts[0], kDefaultPendantBridgePorts[1], kDefaultPendantBridgePorts[2]};
  const char* v = std::getenv("ZORV_PENDANT_BRIDGE_PORTS");
  if (v && *v) {
    const char* p = v;
    int parsed[3] = {0, 0, 0};
    int n = 0;
    // n reaches 3 only when three ports were read with commas between them. "7001,7002" breaks off
    // at n = 1.
    for (; n < 3; ++n) {
      char* end = nullptr;
      const long port = std::strtol(p, &end, 10);
      if (end == p || port < 1 || port > 65535) break;
      parsed[n] = static_cast<int>(port);
      p = end;
      if (n < 2) {
        if (*p != ',') break;
        ++p;
      }
    }
    // All or nothing: a short list, or text left over as in "1,2,3,4", keeps all three defaults.
    if (n == 3 && *p == '\0') std::memcpy(ports, parsed, sizeof(ports));
  }
  return ports[i];
}

}  // namespace Settings
}  // namespace TOLMPlatform
