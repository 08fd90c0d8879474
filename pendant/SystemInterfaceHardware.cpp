/*
 * Answers the pendant's questions about the drives straight from the control task's interface
 * object, keeping no copy. Status and error words are relaxed atomics: each is whole, but two
 * reads need not belong to the same cycle. Error codes are fetched from a drive across calls, each
 * collecting the last read and starting the next.
 */
#include "pendant/SystemInterfaceHardware.h"

namespace TOLMZorv {
namespace HRI {

// The snapshot's words are written by the real-time cycle (status) and the
// SDO users (error codes): single aligned 16-bit words, read and written
// whole.
uint16_t SystemInterfaceHardware::statusWord(int joint) const {
  return __atomic_load_n(&_si.driveSnapshot.statusWord[joint], __ATOMIC_RELAXED);
}

uint16_t SystemInterfaceHardware::errorCode(int joint) const {
  return __atomic_load_n(&_si.driveSnapshot.errorCode[joint], __ATOMIC_RELAXED);
}

void SystemInterfaceHardware::setErrorCode(int joint, uint16_t code) {
  __atomic_store_n(&_si.driveSnapshot.errorCode[joint], code, __ATOMIC_RELAXED);
}

std::string SystemInterfaceHardware::firmwareText(int joint) const {
  // Firmware records are ordered by bus position, not by joint, and the range test keeps an
  // unmapped joint from indexing outside them.
  const int position = _si.jointPosition(joint);
  return position >= 0 && position < TOLMHelper::SystemInterfaceZorv7::kSlaves ? _si.firmware[position].text
                                                                               : std::string();
}

char SystemInterfaceHardware::firmwareRevision(int joint) const {
  const int position = _si.jointPosition(joint);
  return position >= 0 && position < TOLMHelper::SystemInterfaceZorv7::kSlaves
             ? static_cast<char>(_si.firmware[position].revision)
             : 'X';
}

bool SystemInterfaceHardware::takeErrorCodeAndRestart(int busPosition, uint16_t& code) {
  const int drive = busPosition - TOLMHelper::kFirstDrivePosition;
  if (drive < 0 || drive >= TOLMHelper::kDriveCount) return false;
  ec_sdo_request_t* request = _si.etherCAT.drive[drive].sdoRequest[TOLMHelper::kSdoErrorCode];
  if (!request) return false;  // the bus never started
  const bool read = ecrt_sdo_request_state(request) == EC_REQUEST_SUCCESS;
  if (read) code = EC_READ_U16(ecrt_sdo_request_data(request));
  // Started only after the data was copied out, as a new read reuses the request. A false return
  // leaves code untouched.
  ecrt_sdo_request_read(request);
  return read;
}

}  // namespace HRI
}  // namespace TOLMZorv
