/*
 * Emulates the chip one port access at a time. `outb` to the index port drives a small state
 * machine (the entry key, then register selection), and the data port reaches the register
 * selected last through `readRegister` and `writeRegister`. GPIO registers of device 7 are also
 * kept as atomic latches and directions, from which `portLevel` works out the pin levels for both
 * port reads and observers on other threads. Nothing gets past `inb` or `outb` until
 * `requestPrivilege` has succeeded.
 */
#include "simulation/devices/SimulatedSuperIO.h"

#include <cerrno>

#include "simulation/simrobot/SimControlBlock.h"

namespace ZorvSimulation {

namespace {
constexpr uint8_t kGpioDevice = 7;
constexpr uint8_t kDirectionBase = 0xEC;
constexpr uint8_t kDataBase = 0xED;

/// GPIO port of a device-7 register, or -1.
int gpioPort(uint8_t index, uint8_t base) {
  if (index < base) return -1;
  const int off = index - base;
  // Ports lie four registers apart: with base 0xED, index 0xF1 has offset 4 and is port 1, while
  // 0xEE has offset 1 and is no data register.
  return (off % 4 == 0 && off / 4 < 8) ? off / 4 : -1;
}
}  // namespace

SimulatedSuperIO::SimulatedSuperIO() {
  global_[0x20] = kChipIdHigh;
  global_[0x21] = kChipIdLow;
  for (int p = 0; p < 8; ++p) {
    // Power-on: every GPIO line an input, latches clear.
    direction_[p].store(0xFF);
    latch_[p].store(0x00);
    // Only ports 0 to 4 have a direction register within the 8-bit index: port 4 is at 0xFC, port
    // 5 would be at 0x100.
    if (kDirectionBase + 4 * p <= 0xFF) regs_[kGpioDevice][kDirectionBase + 4 * p] = 0xFF;
  }
}

SimulatedSuperIO& SimulatedSuperIO::instance() {
  static SimulatedSuperIO* chip = [] {
    auto* c = new SimulatedSuperIO;
    c->attachControlBlock(simControlBlock());
    return c;
  }();
  return *chip;
}

int SimulatedSuperIO::requestPrivilege() {
  if (!privilegeGranted_.load()) {
    errno = EPERM;
    return -1;
  }
  privileged_.store(true);
  return 0;
}

uint8_t SimulatedSuperIO::portLevel(int port) const {
  if (port < 0 || port > 7) return 0xFF;
  const uint8_t dir = direction_[port].load(std::memory_order_relaxed);
  uint8_t level =
      static_cast<uint8_t>((latch_[port].load(std::memory_order_relaxed) & ~dir) | dir);  // inputs pulled up
  // The button shows only while the line is an input; switched to output, bit 7 follows its latch.
  // Either source alone pulls it low.
  if (port == 0 && (dir & 0x80)) {
    SimControlBlock* b = block_.load(std::memory_order_relaxed);
    const bool pressed =
        emergencyPressed_.load(std::memory_order_relaxed) || (b && b->emergencyPressed.load(std::memory_order_relaxed));
    if (pressed) level &= 0x7F;
  }
  return level;
}

bool SimulatedSuperIO::pinLevel(int port, uint8_t mask) const { return (portLevel(port) & mask) == mask; }

void SimulatedSuperIO::count(std::atomic<long>& counter) {
  // One port primitive at a time (the callers serialise): no locked increment.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint8_t SimulatedSuperIO::inb(uint16_t port) {
  count(accesses_);
  if (!privileged_.load(std::memory_order_relaxed)) {
    count(unprivileged_);
    return 0xFF;
  }
  if (port == kIndexPort) return index_;
  if (port != kDataPort || !extended_) return 0xFF;
  return readRegister(index_);
}

void SimulatedSuperIO::outb(uint8_t value, uint16_t port) {
  count(accesses_);
  if (!privileged_.load(std::memory_order_relaxed)) {
    count(unprivileged_);
    return;
  }
  if (port == kIndexPort) {
    if (!extended_) {
      // The two 0x87 must follow each other on the index port: any other value there starts the
      // count again. Key writes never change `index_`.
      keyCount_ = value == 0x87 ? keyCount_ + 1 : 0;
      if (keyCount_ >= 2) {
        extended_ = true;
        keyCount_ = 0;
      }
      return;
    }
    if (value == 0xAA) {
      extended_ = false;
      return;
    }
    index_ = value;
    return;
  }
  if (port == kDataPort && extended_) writeRegister(index_, value);
}

uint8_t SimulatedSuperIO::readRegister(uint8_t index) const {
  if (index == 0x07) return ldn_;
  if (index < 0x30) return global_[index];
  if (ldn_ == kGpioDevice) {
    const int dataPort = gpioPort(index, kDataBase);
    if (dataPort >= 0) return portLevel(dataPort);
  }
  return regs_[ldn_ & 0x1F][index];
}

void SimulatedSuperIO::writeRegister(uint8_t index, uint8_t value) {
  if (index == 0x07) {
    ldn_ = value;
    return;
  }
  if (index < 0x30) {
    if (index != 0x20 && index != 0x21) global_[index] = value;  // the chip id is read-only
    return;
  }
  const uint8_t ldn = ldn_ & 0x1F;
  // Counts writes to registers from 0x30 up only; the selector and the global registers return
  // earlier.
  ++writeCount_[ldn][index];
  regs_[ldn][index] = value;
  if (ldn == kGpioDevice) {
    const int dataPort = gpioPort(index, kDataBase);
    const int dirPort = gpioPort(index, kDirectionBase);
    if (dataPort >= 0) latch_[dataPort].store(value);
    if (dirPort >= 0) direction_[dirPort].store(value);
    // Direction matters as much as data here: turning the line into an input makes it read high
    // whatever the latch holds.
    if (dataPort == 1 || dirPort == 1) publishOutput();
  }
}

void SimulatedSuperIO::publishOutput() {
  if (SimControlBlock* b = block_.load()) b->emergencyOutput.store(pinLevel(1, 0x80) ? 1 : 0);
}

}  // namespace ZorvSimulation
