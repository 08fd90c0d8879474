#pragma once
// What the pendant link reads of the arm's hardware interface: the start-up
// flags, each drive's status word, error code, bus position and firmware, and
// the drives' error-code SDO requests under the interface's SDO mutex.
//
// Threads: the status words and error codes are whole 16-bit values that the
// real-time cycle, the system thread, the event handler and the pendant store
// and load atomically; the rest does not change after start-up.
#include "control_task/UniversalSystemInterfaceZorv7.h"
#include "pendant/PendantHardware.h"

namespace TOLMHelper {

class PendantHardwareZorv7 : public TOLMZorv::HRI::PendantHardware {
 public:
  explicit PendantHardwareZorv7(SystemInterfaceZorv7& systemInterface) : si_(systemInterface) {}

  bool robotConnected() const override { return si_.slavesInitialized; }
  bool zeroPositionsSet() const override { return si_.zeroPositionsSet; }
  bool torqueConstantsValid() const override { return si_.torqueConstantsValid; }
  bool serialNumberSet() const override { return si_.serialNumberSet; }

  uint16_t statusWord(int joint) const override { return sharedLoad(si_.driveSnapshot.statusWord[joint]); }
  uint16_t errorCode(int joint) const override { return sharedLoad(si_.driveSnapshot.errorCode[joint]); }
  void setErrorCode(int joint, uint16_t code) override { sharedStore(si_.driveSnapshot.errorCode[joint], code); }
  int busPosition(int joint) const override { return si_.jointPosition(joint); }
  std::string firmwareText(int joint) const override { return si_.firmware[si_.jointPosition(joint)].text; }
  char firmwareRevision(int joint) const override {
    return static_cast<char>(si_.firmware[si_.jointPosition(joint)].revision);
  }

  Poco::FastMutex& sdoMutex() override { return si_.sdoMutex; }
  bool takeErrorCodeAndRestart(int busPosition, uint16_t& code) override {
    const int drive = busPosition - kFirstDrivePosition;
    if (drive < 0 || drive >= kDriveCount) return false;
    ec_sdo_request_t* request = si_.etherCAT.drive[drive].sdoRequest[kSdoErrorCode];
    if (request == nullptr) return false;
    const bool done = ecrt_sdo_request_state(request) == EC_REQUEST_SUCCESS;
    if (done) code = EC_READ_U16(ecrt_sdo_request_data(request));
    ecrt_sdo_request_read(request);
    return done;
  }

 private:
  SystemInterfaceZorv7& si_;
};

}  // namespace TOLMHelper
