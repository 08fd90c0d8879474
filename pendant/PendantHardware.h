#pragma once
// What the pendant link reads of the control task's hardware interface, and
// the one thing it asks of it (refreshing the drives' error codes over SDO).
// The control task hands the worker an implementation over its interface;
// joint indices are 0..5 from the base, callers pass only those.
//
// Threads: the flags, status words, firmware texts and bus positions are read
// without a lock, as the control task's other readers do (single words,
// written by the start-up and the real-time cycle). The SDO requests are
// shared with the control task's system thread and the soft reset: every use
// of them holds sdoMutex(), and nobody sleeps while holding it.
#include <Poco/Mutex.h>

#include <cstdint>
#include <string>

namespace TOLMZorv {
namespace HRI {

class PendantHardware {
 public:
  static constexpr int kJointCount = 6;

  virtual ~PendantHardware() = default;

  // Start-up flags of the hardware interface.
  /// All slaves were found: the robot is connected.
  virtual bool robotConnected() const = 0;
  /// The joints' zero positions were read (end-tool board or robot-spec file).
  virtual bool zeroPositionsSet() const = 0;
  /// The torque-constant file was read and names these drives.
  virtual bool torqueConstantsValid() const = 0;
  /// The robot's serial number was read.
  virtual bool serialNumberSet() const = 0;
  /// Why the drives may not be switched on ("" while their data is trusted,
  /// or when the interface does not say): the refused file and value, as the
  /// start-up said it.
  virtual std::string driveDataFault() const { return std::string(); }

  // Drive snapshot of a joint.
  /// The latest CiA 402 status word (0x6041), refreshed by the real-time cycle.
  virtual uint16_t statusWord(int joint) const = 0;
  /// The latest drive error code (0x603F) kept by the interface.
  virtual uint16_t errorCode(int joint) const = 0;
  /// Stores a freshly read error code.
  virtual void setErrorCode(int joint, uint16_t code) = 0;
  /// Bus position of the joint's drive.
  virtual int busPosition(int joint) const = 0;
  /// Firmware text and revision character of the joint's drive, as read at start-up.
  virtual std::string firmwareText(int joint) const = 0;
  virtual char firmwareRevision(int joint) const = 0;

  // Error-code SDO requests, one per drive (0x603F:00, 2 bytes).
  virtual Poco::FastMutex& sdoMutex() = 0;
  /// With sdoMutex() held: when the last read of the drive at `busPosition`
  /// completed successfully, its value into `code` and true, else false; in
  /// both cases a new read of the request is started.
  virtual bool takeErrorCodeAndRestart(int busPosition, uint16_t& code) = 0;
};

}  // namespace HRI
}  // namespace TOLMZorv
