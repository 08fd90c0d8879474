#pragma once
// Six healthy, enabled drives as the pendant server sees them, for the
// pendant benchmarks (no bus behind them).
#include <Poco/Mutex.h>

#include <cstdint>
#include <string>

#include "pendant/PendantHardware.h"

namespace ZorvBench {

class HealthyDrives : public TOLMZorv::HRI::PendantHardware {
 public:
  bool robotConnected() const override { return true; }
  bool zeroPositionsSet() const override { return true; }
  bool torqueConstantsValid() const override { return true; }
  bool serialNumberSet() const override { return true; }
  uint16_t statusWord(int) const override { return 0x0237; }
  uint16_t errorCode(int) const override { return 0; }
  void setErrorCode(int, uint16_t) override {}
  int busPosition(int joint) const override { return joint + 1; }
  std::string firmwareText(int) const override { return "fw"; }
  char firmwareRevision(int) const override { return 'A'; }
  Poco::FastMutex& sdoMutex() override { return mutex; }
  bool takeErrorCodeAndRestart(int, uint16_t& code) override {
    code = 0;
    return true;
  }
  Poco::FastMutex mutex;
};

}  // namespace ZorvBench
