/*
 * Keeps one program port for the whole process in an atomic pointer, null until install sets it.
 */
#include "io_tools/ProgramPort.h"

#include <atomic>

namespace TOLMZorv {
namespace HRI {

namespace {

std::atomic<ProgramPort*>& port() {
  static std::atomic<ProgramPort*> installed{nullptr};
  return installed;
}

}  // namespace

ProgramPort* ProgramPort::installed() { return port().load(std::memory_order_acquire); }

void ProgramPort::install(ProgramPort* p) { port().store(p, std::memory_order_release); }

void ProgramPort::uninstall(ProgramPort* p) {
  ProgramPort* expected = p;
  // The exchange succeeds only while `p` is still installed, so a later port stays.
  port().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace HRI
}  // namespace TOLMZorv
