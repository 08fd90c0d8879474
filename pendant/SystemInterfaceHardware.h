#pragma once
// The pendant link's view of the control task's hardware interface: the
// start-up flags, the drive snapshot, the firmware records and the drives'
// error-code SDO requests (0x603F:00 of each drive, used under the
// interface's SDO mutex).
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "pendant/PendantHardware.h"

namespace TOLMZorv {
namespace HRI {

class SystemInterfaceHardware : public PendantHardware {
 public:
  explicit SystemInterfaceHardware(TOLMHelper::SystemInterfaceZorv7& systemInterface) : _si(systemInterface) {}

  bool robotConnected() const override { return _si.slavesInitialized; }
  bool zeroPositionsSet() const override { return _si.zeroPositionsSet; }
  bool torqueConstantsValid() const override { return _si.torqueConstantsValid; }
  bool serialNumberSet() const override { return _si.serialNumberSet; }
  std::string driveDataFault() const override { return _si.driveDataFault; }
  uint16_t statusWord(int joint) const override;
  uint16_t errorCode(int joint) const override;
  void setErrorCode(int joint, uint16_t code) override;
  int busPosition(int joint) const override { return _si.jointPosition(joint); }
  std::string firmwareText(int joint) const override;
  char firmwareRevision(int joint) const override;
  Poco::FastMutex& sdoMutex() override { return _si.sdoMutex; }
  bool takeErrorCodeAndRestart(int busPosition, uint16_t& code) override;

 private:
  TOLMHelper::SystemInterfaceZorv7& _si;
};

}  // namespace HRI
}  // namespace TOLMZorv
