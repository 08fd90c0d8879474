/*
 * Sends serial-settings requests and UART device paths through replaceable state: an atomic driver
 * pointer, where null means the ioctl back-end, and six path overrides under a mutex, where an
 * empty one means the caller's own path. The fake answers from a single struct, so a get returns
 * what the last accepted set stored.
 */
#include "platform/devices/SerialDriver.h"

#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace TOLMPlatform {

namespace {

class IoctlSerialDriver : public SerialDriver {
 public:
  int getSerialInfo(int fd, serial_struct& info) override { return ioctl(fd, TIOCGSERIAL, &info); }
  int setSerialInfo(int fd, const serial_struct& info) override {
    // The request takes an untyped, writable pointer, so the caller's const struct is copied
    // first.
    serial_struct copy = info;
    return ioctl(fd, TIOCSSERIAL, &copy);
  }
};

std::atomic<SerialDriver*> override{nullptr};
std::mutex pathsMutex;
std::array<std::string, 6> paths;

}  // namespace

SerialDriver& serialDriver() {
  static IoctlSerialDriver ioctlDriver;
  SerialDriver* d = override.load(std::memory_order_acquire);
  return d ? *d : ioctlDriver;
}

void setSerialDriver(SerialDriver* driver) { override.store(driver, std::memory_order_release); }

std::string serialDevicePath(int index, const char* fixedPath) {
  std::lock_guard<std::mutex> lock(pathsMutex);
  // An index outside 0 to 5 is never looked up and yields fixedPath, or "" when that is null.
  if (index >= 0 && index < 6 && !paths[index].empty()) return paths[index];
  return fixedPath ? fixedPath : "";
}

void setSerialDevicePath(int index, const std::string& path) {
  std::lock_guard<std::mutex> lock(pathsMutex);
  if (index >= 0 && index < 6) paths[index] = path;
}

FakeSerialDriver::FakeSerialDriver() {
  std::memset(&info, 0, sizeof info);
  info.baud_base = 115200;
  info.custom_divisor = 0;
}

int FakeSerialDriver::getSerialInfo(int fd, serial_struct& out) {
  ++gets;
  if (refuseGet) {
    errno = EIO;
    return -1;
  }
  out = info;
  return 0;
}

int FakeSerialDriver::setSerialInfo(int fd, const serial_struct& in) {
  // Recorded before the refusal check: written also holds refused attempts, while info keeps the
  // last accepted settings.
  written.push_back(in);
  if (refuseSet) {
    errno = EPERM;
    return -1;
  }
  // The driver keeps the flags and divisor; the baud base is the hardware's
  // unless the caller changes it (as setserial does).
  info = in;
  return 0;
}

}  // namespace TOLMPlatform
