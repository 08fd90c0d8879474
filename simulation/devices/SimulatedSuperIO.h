#pragma once
// A simulated NCT6106D Super-I/O chip behind the port primitives, as the
// control box's emergency lines and UARTs use it:
// - configuration registers through the index port 0x2E and the data port
//   0x2F, answered only in extended function mode (0x87 written twice to the
//   index port enters it, 0xAA leaves it; outside it the data port reads 0xFF
//   and ignores writes);
// - register 0x07 selects the logical device of the registers from 0x30 up;
//   0x20/0x21 hold the chip id;
// - every logical device has its own register file; in device 7 (GPIO) the
//   data register 0xED + 4·port reads the pin level for lines whose direction
//   bit (0xEC + 4·port) is 1 (input) and the output latch for the others;
// - GPIO port 0 bit 7 is the emergency input (active low), driven by
//   `setEmergencyInput` or the emergency-stop button of the simulator's
//   control block; port 1 bit 7 is the emergency output, observable.
// Privilege can be refused; a port access without privilege is recorded as a
// misuse (on the control box it would kill the process) and answers 0xFF.
//
// Threads: the register file belongs to whoever runs the port primitives (the
// Super-I/O functions serialise themselves); the pin levels, the privilege
// switch and the counters are atomic and may be used from any thread.
#include <array>
#include <atomic>
#include <cstdint>

#include "platform/devices/PortIO.h"

namespace ZorvSimulation {
struct SimControlBlock;

class SimulatedSuperIO : public TOLMPlatform::PortIO {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort = 0x2F;
  static constexpr uint8_t kChipIdHigh = 0xC4;
  static constexpr uint8_t kChipIdLow = 0x53;

  SimulatedSuperIO();

  /// The process-wide chip that the default back-end is; it follows the
  /// emergency-stop button of the shared control block.
  static SimulatedSuperIO& instance();

  int requestPrivilege() override;
  uint8_t inb(uint16_t port) override;
  void outb(uint8_t value, uint16_t port) override;

  // ---- Test and simulator controls ------------------------------------------------
  /// Whether requestPrivilege succeeds (default true).
  void setPrivilegeGranted(bool granted) { privilegeGranted_.store(granted); }
  /// Presses (true) or releases the emergency stop: the input line goes low.
  void setEmergencyInput(bool pressed) { emergencyPressed_.store(pressed); }
  /// The emergency output line: true while it is low (asserted).
  bool emergencyOutputAsserted() const { return !pinLevel(1, 0x80); }
  /// Level of an output or input line of GPIO port `port` (0-7).
  bool pinLevel(int port, uint8_t mask) const;
  /// Follow the control block's button and publish the output line there.
  void attachControlBlock(SimControlBlock* block) { block_.store(block); }

  /// Direct access to a logical device's register file (no mode needed).
  uint8_t reg(uint8_t ldn, uint8_t index) const { return regs_[ldn & 0x1F][index]; }
  void setReg(uint8_t ldn, uint8_t index, uint8_t value) { regs_[ldn & 0x1F][index] = value; }
  /// Writes that reached register `index` of device `ldn` through the ports.
  int writes(uint8_t ldn, uint8_t index) const { return writeCount_[ldn & 0x1F][index]; }
  bool extendedMode() const { return extended_; }
  uint8_t selectedDevice() const { return ldn_; }
  /// Port accesses made, and those made without privilege.
  long accesses() const { return accesses_.load(); }
  long unprivilegedAccesses() const { return unprivileged_.load(); }

 private:
  uint8_t portLevel(int port) const;
  static void count(std::atomic<long>& counter);
  uint8_t readRegister(uint8_t index) const;
  void writeRegister(uint8_t index, uint8_t value);
  void publishOutput();

  std::atomic<bool> privilegeGranted_{true};
  std::atomic<bool> privileged_{false};
  std::atomic<bool> emergencyPressed_{false};
  std::atomic<SimControlBlock*> block_{nullptr};
  std::atomic<long> accesses_{0}, unprivileged_{0};
  /// Output latch and direction of GPIO ports 0-7, mirrored for other threads.
  std::array<std::atomic<uint8_t>, 8> latch_{}, direction_{};

  bool extended_ = false;
  int keyCount_ = 0;
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::array<std::array<uint8_t, 256>, 0x20> regs_{};
  std::array<std::array<int, 256>, 0x20> writeCount_{};
};

}  // namespace ZorvSimulation
