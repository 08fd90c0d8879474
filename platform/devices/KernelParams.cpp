/*
 * Takes a kernel setting only when its name is on a fixed list and its value is plain digits and
 * spaces. Depending on the build it then writes the value or just prints it, and appends it to a
 * record guarded by a mutex. A refused setting or a failed write leaves the record unchanged.
 */
#include "platform/devices/KernelParams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace TOLMPlatform {
namespace KernelParams {

namespace {
std::mutex mutex;
std::vector<Setting> settings;

/// The settings the control task makes; nothing else is ever written.
const char* const kAllowed[] = {"net.core.rmem_default", "net.core.wmem_default", "net.core.rmem_max",
                                "net.core.wmem_max",     "net.ipv4.tcp_rmem",     "net.ipv4.tcp_wmem"};

bool allowed(const std::string& name) {
  for (const char* a : kAllowed)
    if (name == a) return true;
  return false;
}

// "262144 262144 4194304" passes; "1; reboot" fails at the ';'.
bool plainValue(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == ' ')) return false;
  return true;
}

#ifdef ZORV_WRITE_KERNEL_PARAMS
bool writeProcfs(const std::string& name, const std::string& value) {
  std::string path = "/proc/sys/" + name;
  // Starts at 10, the length of "/proc/sys/", so only the name is changed: "net.core.rmem_max"
  // becomes /proc/sys/net/core/rmem_max.
  for (size_t i = 10; i < path.size(); ++i)
    if (path[i] == '.') path[i] = '/';
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("KernelParams : %s cannot be set: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  const std::string line = value + "\n";
  // The value and its newline go in a single write; a short write counts as failure.
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (!ok) std::printf("KernelParams : %s cannot be set: %s\n", name.c_str(), std::strerror(errno));
  close(fd);
  return ok;
}
#endif
}  // namespace

bool writesProcfs() {
#ifdef ZORV_WRITE_KERNEL_PARAMS
  return true;
#else
  return false;
#endif
}

bool set(const std::string& name, const std::string& value) {
  if (!allowed(name) || !plainValue(value)) {
    // A refused name can be of any length, so at most 64 characters of it are printed.
    std::printf("KernelParams : %s is not a setting of this system; left alone\n", name.substr(0, 64).c_str());
    return false;
  }
#ifdef ZORV_WRITE_KERNEL_PARAMS
  if (!writeProcfs(name, value)) return false;
#else
  std::printf("KernelParams : %s = %s (recorded, not written)\n", name.c_str(), value.c_str());
#endif
  // The lock covers only the record, so no thread holds it during file access or printing.
  std::lock_guard<std::mutex> lock(mutex);
  settings.push_back({name, value});
  return true;
}

std::vector<Setting> recorded() {
  std::lock_guard<std::mutex> lock(mutex);
  return settings;
}

void clearRecorded() {
  std::lock_guard<std::mutex> lock(mutex);
  settings.clear();
}

}  // namespace KernelParams
}  // namespace TOLMPlatform
