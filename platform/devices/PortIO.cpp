/*
 * Picks the port back-end on each portIO() call: the pointer set last, or the linked default when
 * null.
 */
#include "platform/devices/PortIO.h"

#include <atomic>

namespace TOLMPlatform {

namespace {
std::atomic<PortIO*> override{nullptr};
}  // namespace

PortIO& portIO() {
  PortIO* p = override.load(std::memory_order_acquire);
  return p ? *p : defaultPortIO();
}

void setPortIO(PortIO* backend) { override.store(backend, std::memory_order_release); }

}  // namespace TOLMPlatform
