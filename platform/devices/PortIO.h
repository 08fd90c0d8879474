#pragma once
// x86 port I/O as three primitives: asking for the I/O privilege, reading a
// byte from a port, writing a byte to a port. The Super-I/O functions of the
// control task use nothing else of the machine.
//
// Back-ends: the simulated Super-I/O chip (library zorv_sim_port_io beside
// SimulatedSuperIO) is the default of every build; the real instructions
// (zorv_real_port_io, beside this file) exist only with the build option
// ZORV_REAL_PORT_IO for the control box (never in tests or CI: there the
// process may be root, and writing the chip's entry key to a machine's own
// Super-I/O chip reconfigures it). The default back-end is a link-time seam
// that no library fills: defaultPortIO() is defined by the back-end that the
// executable or plug-in at the top links (CMake's zorv_port_io names the one
// the build chose), so this library and those above it link only downwards.
//
// Threads: a back-end does no locking of its own beyond what it needs to stay
// consistent; callers keep their index/data sequences whole (TOLMnct6106d).
#include <cstdint>

namespace TOLMPlatform {

class PortIO {
 public:
  virtual ~PortIO() = default;
  /// I/O privilege level 3 for the process: 0, or -1 with errno set.
  virtual int requestPrivilege() = 0;
  virtual uint8_t inb(uint16_t port) = 0;
  virtual void outb(uint8_t value, uint16_t port) = 0;
};

/// The back-end in force.
PortIO& portIO();
/// The back-end in force when none is set: the one the executable or plug-in
/// links (see above).
PortIO& defaultPortIO();
/// Puts `backend` in force (tests); null restores the default.
void setPortIO(PortIO* backend);

}  // namespace TOLMPlatform
