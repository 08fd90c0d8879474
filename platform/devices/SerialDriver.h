#pragma once
// The serial driver's settings of a port (TIOCGSERIAL / TIOCSSERIAL: baud
// base, custom divisor, speed flags) behind a seam, so the custom-divisor
// paths can be tested: pseudo-terminals refuse these requests (ENOTTY). The
// default back-end makes the two ioctl calls; tests put a FakeSerialDriver in
// force. The UART device paths can be redirected the same way (to ptys).
//
// Threads: set the back-end and the redirections before the serial functions
// run; the fake is for one test thread.
#include <linux/serial.h>

#include <string>
#include <vector>

namespace TOLMPlatform {

class SerialDriver {
 public:
  virtual ~SerialDriver() = default;
  /// TIOCGSERIAL: 0, or -1 with errno.
  virtual int getSerialInfo(int fd, serial_struct& info) = 0;
  /// TIOCSSERIAL: 0, or -1 with errno.
  virtual int setSerialInfo(int fd, const serial_struct& info) = 0;
};

SerialDriver& serialDriver();
/// Puts `driver` in force; null restores the ioctl back-end.
void setSerialDriver(SerialDriver* driver);

/// The device of UART `index` (0-5): `fixedPath` unless a test redirected it.
std::string serialDevicePath(int index, const char* fixedPath);
/// Redirects UART `index` to `path` ("" undoes it).
void setSerialDevicePath(int index, const std::string& path);

/// A driver that keeps one port's settings in memory and can refuse.
class FakeSerialDriver : public SerialDriver {
 public:
  FakeSerialDriver();
  int getSerialInfo(int fd, serial_struct& out) override;
  int setSerialInfo(int fd, const serial_struct& in) override;

  serial_struct info;
  bool refuseGet = false, refuseSet = false;
  int gets = 0;
  std::vector<serial_struct> written;
};

}  // namespace TOLMPlatform
