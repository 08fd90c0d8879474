/*
 * Opens and configures serial ports through termios and polls standard input for a key.
 * serial_open sets a rate that has a termios code directly and sends any other through the
 * driver's custom divisor, which has to be in place before the terminal settings are applied. It
 * closes the descriptor on each failure after the open; on success the caller owns it.
 * tp_configure_serial_port works on a port that is already open and leaves closing it to the
 * caller.
 */
#include "control_task/hardware/TOLMserial.h"

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/devices/SerialDriver.h"

namespace {

/// The termios code of a standard rate, or 0.
speed_t standardSpeed(int rate) {
  switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    // 0 is no listed rate's code, so serial_open can take it as the sign to use the custom
    // divisor.
    default: return 0;
  }
}

/// Sets the driver's custom divisor for `rate`: false when a settings call fails.
bool customDivisor(int fd, int rate) {
  TOLMPlatform::SerialDriver& driver = TOLMPlatform::serialDriver();
  serial_struct info;
  std::memset(&info, 0, sizeof info);
  if (driver.getSerialInfo(fd, info) != 0) return false;
  // The speed bits form one field, cleared before the custom choice is set; with it, B38400 stands
  // for baud_base / custom_divisor.
  info.flags &= ~ASYNC_SPD_MASK;
  info.flags |= ASYNC_SPD_CUST;
  // Adding half the rate rounds to the nearest divisor: base 115200 at rate 31250 gives 4 where
  // plain division gives 3, and the line runs at 28800.
  int divisor = (info.baud_base + rate / 2) / rate;
  // A rate above twice the base rounds to 0: base 115200 at 250000 does, and is raised to 1.
  if (divisor < 1) divisor = 1;
  info.custom_divisor = divisor;
  // Read back after writing, so the warning below reports the divisor the driver kept and not the
  // one asked for.
  if (driver.setSerialInfo(fd, info) != 0 || driver.getSerialInfo(fd, info) != 0) return false;
  if (static_cast<int64_t>(info.baud_base) != static_cast<int64_t>(rate) * info.custom_divisor && info.custom_divisor)
    warnx("actual baudrate is %d / %d = %f", info.baud_base, info.custom_divisor,
          static_cast<double>(info.baud_base) / info.custom_divisor);
  return true;
}

}  // namespace

extern "C" {

int serial_open(const char* path, int rate) {
  // The custom divisor divides by the rate: no rate, no port.
  if (!path || rate <= 0) return -1;
  const int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  speed_t speed = standardSpeed(rate);
  if (!speed) {
    if (!customDivisor(fd, rate)) {
      close(fd);
      return -1;
    }
    speed = B38400;  // the driver maps it to the custom divisor
  }
  const int flags = fcntl(fd, F_GETFL);
  // Adds the flag to those already set, so the open mode's other flags survive.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    close(fd);
    return -1;
  }
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  cfmakeraw(&tio);
  // cfmakeraw leaves hardware flow control as it was, so it is switched off here. CLOCAL ignores
  // the modem lines and CREAD enables the receiver.
  tio.c_cflag &= ~CRTSCTS;
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int tp_open_serial_port(const char* path, int rate) {
  const int fd = serial_open(path, rate);
  if (fd == 0) close(fd);  // descriptor 0 counts as a failure: do not leak it
  return fd > 0 ? fd : -1;
}

// Unlike serial_open it does not make the port raw: input, output and line modes stay as they
// were. A failed step does not stop the later ones, so the returned descriptor says nothing about
// success.
int tp_configure_serial_port(int fd, speed_t speed) {
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  if (tcgetattr(fd, &tio) != 0)
    std::printf("tp_configure_serial_port : cannot read the terminal settings (%s)\n", std::strerror(errno));
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
    std::printf("tp_configure_serial_port : cannot make the port non-blocking (%s)\n", std::strerror(errno));
  if (tcsetattr(fd, TCSANOW, &tio) != 0)
    std::printf("tp_configure_serial_port : cannot apply the terminal settings (%s)\n", std::strerror(errno));
  serial_struct info;
  std::memset(&info, 0, sizeof info);
  if (TOLMPlatform::serialDriver().getSerialInfo(fd, info) == 0)
    std::printf("baud_base=%i\n", info.baud_base);
  else
    std::printf("tp_configure_serial_port : no serial settings (%s)\n", std::strerror(errno));
  return fd;
}

int TOLMkbhit() {
  termios saved;
  // Fails when standard input is a pipe or a file; then only the non-blocking flag is switched.
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // Without ICANON a key arrives before Enter is pressed, and without ECHO the test does not
    // print it.
    raw.c_lflag &= ~(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  const int c = std::getchar();
  // Both settings are restored before the result is looked at, so either return leaves the console
  // as it was found.
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);
  if (c != EOF) {
    // Back into standard input's buffer: the next read gets the key.
    std::ungetc(c, stdin);
    return 1;
  }
  // An empty non-blocking read marks the stream with an error, which would otherwise linger for
  // later readers.
  std::clearerr(stdin);
  return 0;
}

}  // extern "C"
