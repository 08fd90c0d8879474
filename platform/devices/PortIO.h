#pragma once
// x86 port I/O as three primitives: asking for the I/O privilege, reading a
// byte from a port, writing a byte to a port. The Super-I/O functions of the
// control task use nothing else of the machine.
//
// Back-ends: the simulated Super-I/O chip (SimulatedSuperIO) is the default of
// every build; the real instructions are built only with the build option
// ZORV_REAL_PORT_IO for the control box (never in tests or CI: there the
// process may be root, and writing the chip's entry key to a machine's own
// Super-I/O chip reconfigures it). The default back-end is a link-time seam,
// as the EtherCAT master is: defaultPortIO() is defined beside the simulated
// chip (library zorv_sim_devices, which whatever links zorv_devices for the
// Super-I/O functions links too), or with ZORV_REAL_PORT_IO by this library.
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
/// The back-end in force when none is set (see above: the simulated chip, or
/// the real ports).
PortIO& defaultPortIO();
/// Puts `backend` in force (tests); null restores the default.
void setPortIO(PortIO* backend);

}  // namespace TOLMPlatform
