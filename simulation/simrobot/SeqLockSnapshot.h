#pragma once
// The simulator's name for the system's one sequence lock (platform/SeqLock.h,
// header-only): a value one writer publishes and readers copy without a lock.
// Its words are lock-free atomics, so a snapshot placed in shared memory also
// works between processes (the simulator's control block publishes one that
// way).
#include "platform/SeqLock.h"

namespace TOLMHelper {

template <typename T>
using SeqLockSnapshot = TOLMFramework::SeqLock<T>;

}  // namespace TOLMHelper
