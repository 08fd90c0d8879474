// The control box's own ports as the default port I/O back-end (PortIO.h):
// built only with ZORV_REAL_PORT_IO, linked by the executables and plug-ins
// of the control box's build.
#include <sys/io.h>

#include "platform/devices/PortIO.h"

namespace TOLMPlatform {

namespace {
class RealPortIO : public PortIO {
 public:
  int requestPrivilege() override { return iopl(3); }
  uint8_t inb(uint16_t port) override { return ::inb(port); }
  void outb(uint8_t value, uint16_t port) override { ::outb(value, port); }
};
}  // namespace

PortIO& defaultPortIO() {
  static RealPortIO real;
  return real;
}

}  // namespace TOLMPlatform
