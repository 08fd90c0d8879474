#pragma once
// The "zorvSHM" block as another process sees it (the host tests): opened by
// name, each record copied out whole when read; closed (and its name
// removed) by `close`, at a test's end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control_task/records/RobotSharedData.h"
#include "framework/shmem.h"

namespace ZorvTesting {

class ZorvBlockView {
 public:
  ZorvBlockView(const ZorvBlockView&) = delete;
  ZorvBlockView& operator=(const ZorvBlockView&) = delete;
  ZorvBlockView()
      : block_(shmem_create_or_open(TOLMZorv::SharedData::kZorvShmBlock, TOLMZorv::SharedData::kZorvShmSize)),
        data_(block_ ? static_cast<const unsigned char*>(shmem_ptr(block_)) : nullptr) {}

  bool open() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  shmem* handle() const { return block_; }
  void close() {
    shmem_close(block_);
    block_ = nullptr;
    data_ = nullptr;
  }

  template <class Record>
  Record record(uint32_t offset) const {
    Record r;
    std::memcpy(&r, data_ + offset, sizeof r);
    return r;
  }
  TOLMZorv::SharedData::RobotControlSharedData control() const {
    return record<TOLMZorv::SharedData::RobotControlSharedData>(TOLMZorv::SharedData::kRobotControlOffset);
  }
  TOLMZorv::SharedData::ControlStatusRecord controlStatus() const {
    return record<TOLMZorv::SharedData::ControlStatusRecord>(TOLMZorv::SharedData::kControlStatusOffset);
  }
  /// Every servo in `state` (1 on, 0 off).
  bool allServos(int state) const {
    const TOLMZorv::SharedData::RobotControlSharedData c = control();
    for (int j = 0; j < 6; ++j)
      if (c.servo[j] != state) return false;
    return true;
  }
  /// The robot takes commands (every servo on and 15 s of task time).
  bool ready() const { return controlStatus().isReady == 1; }

 private:
  shmem* block_;
  const unsigned char* data_;
};

}  // namespace ZorvTesting
