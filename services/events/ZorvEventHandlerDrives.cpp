// ZorvEventHandler: what the resets read of the drives and the robot, and the
// drive over-current tool.
//
// Threads: the SDO requests of the drives are shared with the control task's
// system thread and the pendant server; every look at, read of and restart of
// a request holds the hardware interface's SDO mutex. Its failure to lock or
// unlock throws ("cannot lock mutex"), which ends the reset.
#include <Poco/File.h>
#include <Poco/Mutex.h>
#include <Poco/Thread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "foundation/model/Zorv7.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/ethercat/EtherCATMaster.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/ZorvEventHandler.h"

namespace TOLMZorv {
namespace Service {

namespace {

constexpr int kErrorCodePasses = 5;
/// Between passes the drives get time to answer; a property of the bus, so
/// it does not scale with the other waits.
constexpr long kErrorCodePassGapMs = 20;
/// The tool runs to its end; one that hangs is ended after this long, s.
constexpr double kOverCurrentToolTimeout = 120.0;

/// The drive record index (0..5) of joint j: its bus position less the first
/// drive position, or j itself before the bus-position table is set.
template <class Interface>
int driveOf(const Interface& hw, int joint) {
  const int d = hw.jointPosition(joint) - TOLMHelper::kFirstDrivePosition;
  return (d >= 0 && d < TOLMHelper::kDriveCount) ? d : joint;
}

bool isFile(const std::string& path) {
  try {
    Poco::File f(path);
    return f.exists() && f.isFile();
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : Looking for %s failed: %s\n", path.c_str(), e.what());
    return false;
  } catch (...) {
    std::printf("SharedMemoryCommandHandler : Looking for %s failed: an exception that is not a std::exception\n",
                path.c_str());
    return false;
  }
}

}  // namespace

int32_t ZorvEventHandler::_robotSpecsErrorCode() const {
  const auto& hw = _systemInterface;
  if (!hw.slavesInitialized) return ROBOT_SPECS_SLAVES_MISSING;
  if (!hw.zeroPositionsSet) return ROBOT_SPECS_NO_ZERO_POSITIONS;
  if (!hw.torqueConstantsValid) return ROBOT_SPECS_NO_TORQUE_CONSTANTS;
  if (!hw.serialNumberSet) return ROBOT_SPECS_NO_SERIAL_NUMBER;
  return ROBOT_SPECS_OK;
}

void ZorvEventHandler::_sayResetRefused(int32_t subCode, int32_t value) {
  // A refused reset switches nothing on: the line says why, so that nobody
  // waits for drives that cannot come on.
  std::string why = resetRefusalText(subCode, value);
  if (subCode == RESET_REFUSED_ROBOT_SPECS && !_systemInterface.driveDataFault.empty())
    why += ": " + _systemInterface.driveDataFault;
  std::printf("SharedMemoryCommandHandler : Reset refused, the drives stay off: %s\n", why.c_str());
}

void ZorvEventHandler::_readDriveErrorCodes(uint16_t (&errorCode)[6], uint16_t (&statusWord)[6]) {
  auto& hw = _systemInterface;
  for (int pass = 0; pass < kErrorCodePasses; ++pass) {
    bool missing = false;
    {
      Poco::FastMutex::ScopedLock lock(hw.sdoMutex);
      for (int j = 0; j < 6; ++j) {
        ec_sdo_request_t* request = hw.etherCAT.drive[driveOf(hw, j)].sdoRequest[TOLMHelper::kSdoErrorCode];
        if (request == nullptr) {
          missing = true;
          continue;
        }
        if (ecrt_sdo_request_state(request) == EC_REQUEST_SUCCESS)
          __atomic_store_n(&hw.driveSnapshot.errorCode[j], EC_READ_U16(ecrt_sdo_request_data(request)),
                           __ATOMIC_RELAXED);
        else
          missing = true;
        ecrt_sdo_request_read(request);
      }
    }
    if (!missing || pass + 1 == kErrorCodePasses) break;
    _sleepBusMs(kErrorCodePassGapMs);
  }
  // The snapshot's words are whole 16-bit values the real-time cycle and the
  // system thread store; they are read the same way.
  for (int j = 0; j < 6; ++j) {
    errorCode[j] = __atomic_load_n(&hw.driveSnapshot.errorCode[j], __ATOMIC_RELAXED);
    statusWord[j] = __atomic_load_n(&hw.driveSnapshot.statusWord[j], __ATOMIC_RELAXED);
  }
}

bool ZorvEventHandler::_runOverCurrentTool() {
  // Exactly the program that was found is run, with the joint number as its
  // only argument: no shell and no search-path lookup.
  std::string tool = TOLMPlatform::Settings::overCurrentResetToolPath();
  if (!isFile(tool)) tool = TOLMPlatform::Settings::overCurrentResetToolSetPath();
  if (!isFile(tool)) return false;
  for (int joint = 6; joint >= 1; --joint) {
    const TOLMPlatform::CommandOutput out =
        TOLMPlatform::commandRunner().run({tool, std::to_string(joint)}, 4096, kOverCurrentToolTimeout);
    if (!out.started) std::printf("SharedMemoryCommandHandler : %s could not be started.\n", tool.c_str());
  }
  return true;
}

}  // namespace Service
}  // namespace TOLMZorv
