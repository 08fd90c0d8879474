#pragma once
// A benchmark's shared-memory blocks: named under a prefix of its own, so that
// it meets no running system, and removed when the process ends, as the tests
// do with theirs.
#include <sys/mman.h>

#include <cstdlib>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "platform/Settings.h"

namespace ZorvBench {

/// Names the blocks under `prefix` from now on and removes the robot's two
/// blocks of that prefix at exit. Call before the first block is opened.
inline void useOwnSharedMemory(const std::string& prefix) {
  ::setenv("ZORV_SHM_PREFIX", prefix.c_str(), 1);
  static bool registered = false;
  if (registered) return;
  registered = true;
  std::atexit([] {
    for (const char* block : {TOLMZorv::SharedData::kZorvShmBlock, TOLMZorv::SharedData::kQuenvoShmBlock})
      ::shm_unlink(("/" + TOLMPlatform::Settings::objectName(block)).c_str());
  });
}

}  // namespace ZorvBench
