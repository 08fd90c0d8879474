#pragma once
// What the pendant tests put around a pendant server: "zorvSHM" under the
// test's prefix, a controller holding the simulated arm, the drives as the
// hardware interface reports them (with error-code SDO requests that answer
// after a scripted number of passes); and the fake tools of FakeTools.h.
#include <Poco/Mutex.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClosedLoop.h"
#include "FakeTools.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "pendant/PendantHardware.h"
#include "pendant/TOLMGUISocket.h"

namespace PendantTest {

class FakeDrives : public TOLMZorv::HRI::PendantHardware {
 public:
  FakeDrives();

  bool robotConnected() const override { return connected; }
  bool zeroPositionsSet() const override { return zeroPositions; }
  bool torqueConstantsValid() const override { return torqueConstants; }
  bool serialNumberSet() const override { return serialNumber; }
  std::string driveDataFault() const override {
    std::lock_guard<std::mutex> lock(faultMutex);
    return fault;
  }
  void setDriveDataFault(const std::string& why) {
    std::lock_guard<std::mutex> lock(faultMutex);
    fault = why;
  }
  uint16_t statusWord(int joint) const override {
    if (statusThrows) throw std::runtime_error("status word unreadable");
    return status[joint];
  }
  uint16_t errorCode(int joint) const override { return error[joint]; }
  void setErrorCode(int joint, uint16_t code) override { error[joint] = code; }
  int busPosition(int joint) const override { return joint + 1; }
  std::string firmwareText(int joint) const override { return firmware[joint]; }
  char firmwareRevision(int joint) const override { return revision[joint]; }
  Poco::FastMutex& sdoMutex() override { return mutex; }
  bool takeErrorCodeAndRestart(int busPosition, uint16_t& code) override;

  /// The drive at `busPosition` answers a read `passes` takes after it was
  /// started with `value` (passes < 0: never).
  void scriptSdo(int busPosition, int passes, uint16_t value);

  std::atomic<bool> connected{true}, zeroPositions{true}, torqueConstants{true}, serialNumber{true};
  mutable std::mutex faultMutex;  ///< guards `fault`
  std::string fault;
  std::atomic<uint16_t> status[6];
  std::atomic<uint16_t> error[6];
  std::string firmware[6];
  char revision[6];
  Poco::FastMutex mutex;
  /// Calls of takeErrorCodeAndRestart, and those made without the mutex held.
  std::atomic<int> sdoCalls{0}, sdoCallsUnlocked{0};
  /// The SDO layer fails as a broken mutex does ("cannot lock mutex").
  std::atomic<bool> sdoThrows{false};
  /// Reading a status word fails (a broken hardware layer).
  std::atomic<bool> statusThrows{false};

 private:
  struct Request {
    int delay = 1;  ///< takes until a started read completes; < 0 never
    uint16_t value = 0;
    bool started = false;  ///< a read is under way
    int age = 0;           ///< takes since it started
  } _requests[8];
};

/// "zorvSHM", a holding controller and the drives.
struct Rig {
  Rig();
  ~Rig();
  /// Writes one control status byte (0x63000 + index) as the event handler does.
  void setControlStatus(int index, uint8_t value);
  void setEmergencyCode(int32_t code);

  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvSimulation::HoldingArm> arm;
  TOLMZorv::ZorvController& controller() { return *arm->controller; }
  FakeDrives drives;
};

/// A pendant server of its own on a free port, started, with the rig's parts.
struct ServerRig : Rig {
  ServerRig();
  ~ServerRig();
  std::unique_ptr<TOLMZorv::HRI::TOLMGUISocket> server;
  int port = 0;
};

}  // namespace PendantTest
