#pragma once
// The blocks the control task makes, made by a test (or benchmark) in the name
// space in force: "zorvSHM" with its records and "zorvShortCmd". Closing them
// removes their names; a task that bound them keeps its mapping.
#include <cstdint>

#include "control_task/records/RobotSharedData.h"
#include "framework/shmem.h"

namespace ViskelTesting {

class ControlBlocks {
 public:
  explicit ControlBlocks(uint32_t controlSize = TOLMZorv::SharedData::kZorvShmSize,
                         uint32_t shortSize = TOLMZorv::SharedData::kShortCmdSize) {
    block_ = shmem_create_or_open(TOLMZorv::SharedData::kZorvShmBlock, controlSize);
    shortBlock_ = shmem_create_or_open(TOLMZorv::SharedData::kShortCmdBlock, shortSize);
    data = static_cast<unsigned char*>(shmem_ptr(block_));
    shortCmd = static_cast<volatile unsigned char*>(shmem_ptr(shortBlock_));
  }
  ~ControlBlocks() {
    shmem_close(block_);
    shmem_close(shortBlock_);
  }
  ControlBlocks(const ControlBlocks&) = delete;
  ControlBlocks& operator=(const ControlBlocks&) = delete;

  bool ok() const { return data && shortCmd; }
  /// The nine robot status bytes.
  volatile unsigned char* status() { return data + TOLMZorv::SharedData::kRobotStatusOffset; }
  TOLMZorv::SharedData::RobotControlSharedData* control() {
    return reinterpret_cast<TOLMZorv::SharedData::RobotControlSharedData*>(data +
                                                                           TOLMZorv::SharedData::kRobotControlOffset);
  }

  unsigned char* data = nullptr;
  volatile unsigned char* shortCmd = nullptr;

 private:
  shmem* block_ = nullptr;
  shmem* shortBlock_ = nullptr;
};

}  // namespace ViskelTesting
