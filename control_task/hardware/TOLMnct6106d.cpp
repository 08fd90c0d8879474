/*
 * Reaches the chip through an index port and a data port: a register number goes to the first, its
 * value crosses the second. That pair and the selected logical device are shared by all threads,
 * so register sequences run whole under ChipLock and the raw helpers expect the lock to be held.
 * Pin changes from tp_onpin and tp_offpin go into atomic slots instead, which the lock holder
 * empties before it lets go. tp_openport or tp_gpio_init has to succeed first, because the ports
 * stay untouched until privilege is granted. UART set-up has a second half that runs outside the
 * lock, through the serial driver.
 */
#include "control_task/hardware/TOLMnct6106d.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/devices/SerialDriver.h"

extern "C" {
const char* const devName[6] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS5"};
// Indexed like devName: UART port 3 is /dev/ttyS3 on logical device 0x11. The numbers jump after
// port 2, hence a table and no arithmetic.
const unsigned char uart_lid[6] = {0x02, 0x03, 0x04, 0x11, 0x12, 0x13};
}

namespace {

constexpr uint16_t kIndexPort = 0x2E;
constexpr uint16_t kDataPort = 0x2F;
constexpr uint8_t kLdnRegister = 0x07;
constexpr uint8_t kGpioDevice = 7;
constexpr int kGpioPorts = 5;  // direction/data registers 0xEC..0xFD

// Only kGranted opens the ports; kUnknown and kRefused have the same effect in portsUsable.
enum Privilege { kUnknown = 0, kGranted = 1, kRefused = 2 };
std::atomic<int> privilege{kUnknown};
// Cleared again by a grant, so a refusal after that gets its own line.
std::atomic<bool> warned{false};

// Not recursive: a function that holds it has to call the raw helpers, since calling another
// locking function would deadlock.
std::mutex chipMutex;
/// Logical device selected on the chip as far as these functions know (-1:
/// not known); read and written under the chip lock.
int selectedLdn = -1;
/// Pin changes left with the lock holder, per GPIO port: mask << 8 | value.
std::array<std::atomic<uint16_t>, kGpioPorts> pendingPins{};

bool validGpioPort(int port) { return port >= 0 && port < kGpioPorts; }
bool validUart(int port) { return port >= 0 && port < 6; }

/// Ports may be touched: privilege granted. Otherwise says so, once.
bool portsUsable() {
  if (privilege.load(std::memory_order_acquire) == kGranted) return true;
  // The exchange tests and sets in one step, so two threads arriving together still print one
  // line.
  if (!warned.exchange(true))
    std::printf("TOLMnct6106d : no I/O privilege: the chip is left alone and the emergency input reads as active\n");
  return false;
}

// ---- Raw register access (chip lock held, ports usable) --------------------------------

uint8_t rawRead(uint8_t reg) {
  TOLMPlatform::PortIO& io = TOLMPlatform::portIO();
  // The data port answers for the register indexed last; an index write from another thread in
  // between would fetch the wrong register.
  io.outb(reg, kIndexPort);
  return io.inb(kDataPort);
}

void rawWrite(uint8_t reg, uint8_t value) {
  TOLMPlatform::PortIO& io = TOLMPlatform::portIO();
  io.outb(reg, kIndexPort);
  io.outb(value, kDataPort);
  // Catches a selection made through tp_writecr as well, which keeps selectedLdn in step with the
  // chip.
  if (reg == kLdnRegister) selectedLdn = value;
}

void rawSelect(uint8_t ldn) { rawWrite(kLdnRegister, ldn); }

// Port 0 uses register 0xE3 and port 1 uses 0xE4, both in device 0x0F. Ending on device 7 leaves
// the GPIO registers selected for what follows.
void rawSetOutType(int port, uint8_t type) {
  rawSelect(0x0F);
  rawWrite(static_cast<uint8_t>(0xE3 + port), type);
  rawSelect(kGpioDevice);
}

/// GPIO registers are those of device 7. Another thread's UART access may
/// have left another device selected, so a GPIO sequence selects device 7
/// itself unless it is known to be selected.
void rawSelectGpio() {
  if (selectedLdn != kGpioDevice) rawSelect(kGpioDevice);
}

// Each port's registers lie four apart: port 1 has direction 0xF0 and data 0xF1, port 4 has 0xFC
// and 0xFD. In a UART's logical device 0xF0 holds the clock source, so the right device must be
// selected first.
uint8_t directionRegister(int port) { return static_cast<uint8_t>(0xEC + 4 * port); }
uint8_t dataRegister(int port) { return static_cast<uint8_t>(0xED + 4 * port); }

/// Applies the pin changes other threads left (chip lock held).
void applyPendingLocked() {
  for (int p = 0; p < kGpioPorts; ++p) {
    if (!pendingPins[p].load(std::memory_order_acquire)) continue;
    // Taking and clearing in one step loses nothing: a change posted a moment later lands in the
    // emptied slot. A change taken while the ports are unusable is dropped, not kept for a later
    // grant.
    const uint16_t v = pendingPins[p].exchange(0, std::memory_order_acq_rel);
    if (!v || !portsUsable()) continue;
    const uint8_t mask = static_cast<uint8_t>(v >> 8), value = static_cast<uint8_t>(v);
    // The previous device is put back afterwards, because a caller may be between sio_select and
    // tp_readcr. When it is not known, the chip is asked for it.
    const int before = selectedLdn < 0 ? rawRead(kLdnRegister) : selectedLdn;
    if (before != kGpioDevice) rawSelect(kGpioDevice);
    const uint8_t data = rawRead(dataRegister(p));
    // Only masked bits change: data 0xFF with mask 0x80 and value 0 becomes 0x7F.
    rawWrite(dataRegister(p), static_cast<uint8_t>((data & ~mask) | (value & mask)));
    if (before != kGpioDevice) rawSelect(static_cast<uint8_t>(before));
  }
}

// A slot of 0 means nothing is waiting, since a posted change carries at least one mask bit in its
// high byte.
bool anyPending() {
  for (const auto& p : pendingPins)
    if (p.load(std::memory_order_acquire)) return true;
  return false;
}

/// Applies what is pending unless another thread holds the lock (which then
/// applies it when it lets go).
void helpPending() {
  // Looks again after each unlock: a change posted after the slots were emptied but before the
  // unlock found the lock taken, and its poster has already left.
  while (anyPending()) {
    if (!chipMutex.try_lock()) return;
    applyPendingLocked();
    chipMutex.unlock();
  }
}

/// One whole chip sequence.
class ChipLock {
 public:
  ChipLock() { chipMutex.lock(); }
  ~ChipLock() {
    // The order matters: apply, unlock, then look again. Without the last step a change posted
    // between the first two would wait for the next chip access.
    applyPendingLocked();
    chipMutex.unlock();
    helpPending();
  }
  ChipLock(const ChipLock&) = delete;
  ChipLock& operator=(const ChipLock&) = delete;
};

/// Leaves a pin change for whoever holds the lock next (or applies it now).
void postPins(int port, uint8_t mask, uint8_t value) {
  std::atomic<uint16_t>& slot = pendingPins[port];
  uint16_t old = slot.load(std::memory_order_relaxed);
  for (;;) {
    // Merges with a change not yet applied, the latest winning for each bit. With 0x8080 waiting
    // (set bit 7), a tp_offpin of 0x80 gives 0x8000: still pending through its mask, now with the
    // bit low.
    const uint8_t m = static_cast<uint8_t>((old >> 8) | mask);
    const uint8_t v = static_cast<uint8_t>((static_cast<uint8_t>(old) & ~mask) | (value & mask));
    // A failed exchange reloads `old`, so the merge starts over from the newer content.
    if (slot.compare_exchange_weak(old, static_cast<uint16_t>(m << 8 | v), std::memory_order_acq_rel)) break;
  }
  helpPending();
}

// Asks anew at each call, and a refusal replaces an earlier grant.
bool requestPrivilegeLocked() {
  if (TOLMPlatform::portIO().requestPrivilege() != 0) {
    privilege.store(kRefused, std::memory_order_release);
    std::printf("Operation not permitted\n");
    return false;
  }
  privilege.store(kGranted, std::memory_order_release);
  warned.store(false);
  return true;
}

void rawEnterExtendedMode() {
  TOLMPlatform::PortIO& io = TOLMPlatform::portIO();
  // The key goes to the index port twice, with no data byte. The selected device counts as unknown
  // afterwards, so the next GPIO sequence selects device 7 itself.
  io.outb(0x87, kIndexPort);
  io.outb(0x87, kIndexPort);
  selectedLdn = -1;
}

/// Steps 3 to 5 of the UART set-up: the driver is told the clock's baud base.
int serialDriverSettings(int port, int clksrc) {
  const std::string path = TOLMPlatform::serialDevicePath(port, devName[port]);
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("can't open %s\n", path.c_str());
    return 1;
  }
  serial_struct info;
  std::memset(&info, 0, sizeof info);
  TOLMPlatform::SerialDriver& driver = TOLMPlatform::serialDriver();
  if (driver.getSerialInfo(fd, info) != 0) {
    std::printf("Cannot get serial info");
    // The message has no newline, so it is flushed to appear at once.
    std::fflush(stdout);
    close(fd);
    return 1;
  }
  // The settings were read first so that only the divisor and the baud base differ when they are
  // written back.
  info.custom_divisor = 1;
  info.baud_base = TOLMHelper::nct6106dBaudBase(clksrc);
  // The result does not change the answer, but a refusal is worth a line.
  if (driver.setSerialInfo(fd, info) != 0)
    std::printf("setserial : the serial driver kept its settings for %s (%s)\n", path.c_str(), std::strerror(errno));
  close(fd);
  return 0;
}

}  // namespace

namespace TOLMHelper {

int nct6106dBaudBase(int clksrc) {
  switch (clksrc) {
    case 1: return 125000;
    case 2: return 1500000;
    case 3: return 921600;
    default: return 115200;
  }
}

void nct6106dResetPrivilege() {
  // A plain guard, not ChipLock, whose destructor would apply the pending pin changes; here they
  // are discarded.
  std::lock_guard<std::mutex> lock(chipMutex);
  privilege.store(kUnknown);
  warned.store(false);
  selectedLdn = -1;
  for (auto& p : pendingPins) p.store(0);
}

}  // namespace TOLMHelper

extern "C" {

int tp_openport() {
  ChipLock lock;
  // Privilege comes first because entering the mode already writes to a port.
  if (!requestPrivilegeLocked()) return -1;
  rawEnterExtendedMode();
  return 0;
}

void tp_closeport() {
  ChipLock lock;
  if (portsUsable()) TOLMPlatform::portIO().outb(0xAA, kIndexPort);
}

unsigned char tp_readcr(unsigned char reg) {
  // The lock covers this one read: the register belongs to whichever logical device was selected
  // last.
  ChipLock lock;
  return portsUsable() ? rawRead(reg) : 0;
}

void tp_writecr(unsigned char reg, unsigned char value) {
  ChipLock lock;
  if (portsUsable()) rawWrite(reg, value);
}

void sio_select(unsigned char ldn) {
  ChipLock lock;
  if (portsUsable()) rawSelect(ldn);
}

int read_chip_id() {
  ChipLock lock;
  if (!portsUsable()) return 0;
  const int id = rawRead(0x20) * 256 + rawRead(0x21);
  // Register bytes 0x12 and 0x34 combine to 0x1234 and are returned as 0x1230.
  return id & ~0xF;
}

int tp_gpio_init() {
  ChipLock lock;
  if (!requestPrivilegeLocked()) return -1;
  rawEnterExtendedMode();
  rawSelect(kGpioDevice);
  uint8_t active = rawRead(0x30);
  // Sets bits 3 and 4 where they are clear and keeps the rest: 0x01 is written as 0x09, then as
  // 0x19.
  if (!(active & 0x08)) {
    active |= 0x08;
    rawWrite(0x30, active);
  }
  if (!(active & 0x10)) {
    active |= 0x10;
    rawWrite(0x30, active);
  }
  rawSelect(8);
  rawWrite(0xE3, 0);
  rawWrite(0xE4, 0);
  rawSetOutType(0, 0);
  rawSetOutType(1, 0);
  return 0;
}

void setouttype(int port, unsigned char type) {
  if (port != 0 && port != 1) return;
  ChipLock lock;
  if (portsUsable()) rawSetOutType(port, type);
}

void tp_gpio_setdirout(int port, unsigned char mask) {
  if (!validGpioPort(port)) return;
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelectGpio();
  const uint8_t dir = rawRead(directionRegister(port));
  // A cleared direction bit makes the line an output: 0xFF with mask 0x80 becomes 0x7F.
  rawWrite(directionRegister(port), static_cast<uint8_t>(dir & ~mask));
}

void tp_gpio_setdirin(int port, unsigned char mask) {
  if (!validGpioPort(port)) return;
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelectGpio();
  const uint8_t dir = rawRead(directionRegister(port));
  rawWrite(directionRegister(port), static_cast<uint8_t>(dir | mask));
}

void tp_gpio_set_dir(int port, unsigned char outputMask) {
  if (!validGpioPort(port)) return;
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelectGpio();
  // Written without reading first, so all eight lines change: outputMask 0x80 writes 0x7F, bit 7
  // an output and the others inputs.
  rawWrite(directionRegister(port), static_cast<uint8_t>(~outputMask));
}

unsigned char tp_readport(int port) {
  if (!validGpioPort(port)) return 0;
  ChipLock lock;
  if (!portsUsable()) return 0;
  rawSelectGpio();
  return rawRead(dataRegister(port));
}

void tp_writeport(int port, unsigned char value) {
  if (!validGpioPort(port)) return;
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelectGpio();
  // Sets all eight bits; a change waiting in the port's slot is applied after this write and wins
  // for its own bits.
  rawWrite(dataRegister(port), value);
}

void tp_onpin(int port, unsigned char mask) {
  if (validGpioPort(port)) postPins(port, mask, mask);
}

void tp_offpin(int port, unsigned char mask) {
  if (validGpioPort(port)) postPins(port, mask, 0);
}

void tp_togglepin(int port, unsigned char mask) {
  if (!validGpioPort(port)) return;
  // Takes the lock, and may wait for it, because the new level depends on the current one, which a
  // posted mask and value cannot express.
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelectGpio();
  const uint8_t data = rawRead(dataRegister(port));
  rawWrite(dataRegister(port), static_cast<uint8_t>(data ^ mask));
}

int tp_uart_init(int port, int clksrc) {
  if (!validUart(port)) return 0;
  {
    // The block ends the lock before the serial driver is called, so opening a device does not
    // hold up other chip users.
    ChipLock lock;
    if (portsUsable()) {
      rawSelect(uart_lid[port]);
      if (!(rawRead(0x30) & 0x01)) rawWrite(0x30, 1);
      rawSelect(uart_lid[port]);
      const uint8_t clock = rawRead(0xF0);
      // Replaces the two clock bits only: 0x81 with clksrc 2 becomes 0x82.
      rawWrite(0xF0, static_cast<uint8_t>((clock & ~0x03) | (clksrc & 0x03)));
    }
  }
  serialDriverSettings(port, clksrc);
  return 0;
}

int tp_uart_get_clksrc(int port) {
  if (!validUart(port)) return 0;
  ChipLock lock;
  if (!portsUsable()) return 0;
  // The UART's device stays selected; rawSelectGpio notices this through selectedLdn.
  rawSelect(uart_lid[port]);
  return rawRead(0xF0) & 0x03;
}

void tp_uart_set_clksrc(int port, int clksrc) {
  if (!validUart(port)) return;
  ChipLock lock;
  if (!portsUsable()) return;
  rawSelect(uart_lid[port]);
  const uint8_t clock = rawRead(0xF0);
  rawWrite(0xF0, static_cast<uint8_t>((clock & ~0x03) | (clksrc & 0x03)));
}

int setserial(int port, int clksrc) {
  if (!validUart(port)) return 1;
  return serialDriverSettings(port, clksrc);
}

}  // extern "C"
