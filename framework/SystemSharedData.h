#pragma once
#include <cstddef>
#include <cstdint>

namespace TOLMFramework {

/// Scheduler statistics the task host keeps at offset 0 of "TOLMSystemData".
/// Times are in nanoseconds.
#pragma pack(push, 4)
struct SystemSharedData {
  double time;         ///< host time of the last period, s
  uint64_t cycle;      ///< periods run
  uint64_t jitter;     ///< lateness of the last wake-up, ns
  uint64_t tasksExec;  ///< execution time of the last period, ns
  uint64_t worst;      ///< worst execution time so far, ns
  uint64_t overruns;   ///< periods whose deadline was missed
};
#pragma pack(pop)
static_assert(sizeof(SystemSharedData) == 48, "SystemSharedData layout");
static_assert(offsetof(SystemSharedData, cycle) == 8 && offsetof(SystemSharedData, overruns) == 40,
              "SystemSharedData layout");

/// Name and data size of the host's block.
constexpr const char* kSystemDataBlock = "TOLMSystemData";
constexpr uint32_t kSystemDataSize = 0x8000;

}  // namespace TOLMFramework
