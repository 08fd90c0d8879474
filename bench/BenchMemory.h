#pragma once
// The process's resident set, for the benchmarks that report what a load
// costs in memory and whether it is given back.
#include <unistd.h>

#include <cstdio>

namespace ZorvBench {

/// Resident set of the process, MiB (0 when it cannot be read).
inline double residentMiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0.0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace ZorvBench
