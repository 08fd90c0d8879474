#include "platform/devices/PortIO.h"

#include <atomic>

#ifdef ZORV_REAL_PORT_IO
#include <sys/io.h>
#endif

namespace TOLMPlatform {

namespace {

#ifdef ZORV_REAL_PORT_IO
/// The control box's own ports.
class RealPortIO : public PortIO {
 public:
  int requestPrivilege() override { return iopl(3); }
  uint8_t inb(uint16_t port) override { return ::inb(port); }
  void outb(uint8_t value, uint16_t port) override { ::outb(value, port); }
};
#endif

std::atomic<PortIO*> override{nullptr};

}  // namespace

#ifdef ZORV_REAL_PORT_IO
PortIO& defaultPortIO() {
  static RealPortIO real;
  return real;
}
#endif

PortIO& portIO() {
  PortIO* p = override.load(std::memory_order_acquire);
  return p ? *p : defaultPortIO();
}

void setPortIO(PortIO* backend) { override.store(backend, std::memory_order_release); }

}  // namespace TOLMPlatform
