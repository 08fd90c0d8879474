#pragma once
// The space of the file system that holds a path, as statvfs reports it: the
// one question the log housekeeping asks of the disk. The statistics are the
// default back-end; tests put a simulated disk in force
// (platform/testing/SimulatedDisk.h) so that no test has to fill a real one.
//
// Threads: any thread except the real-time cycle (a query is a system call).
// The back-end in force is swapped atomically; a test swaps it while no log
// writer runs.
#include <cstdint>
#include <string>

namespace TOLMPlatform {

/// One look at a file system, bytes.
struct DiskSpace {
  uint64_t size = 0;   ///< what users may fill: in use + available to unprivileged users
  uint64_t used = 0;   ///< in use (total - free)
  uint64_t block = 1;  ///< allocation unit

  /// Percent in use, the disk-free report's figure: used / size x 100.
  double usePercent() const;
  /// `bytes` rounded up to whole blocks.
  uint64_t blocksFor(uint64_t bytes) const;
};

class DiskSpaceSource {
 public:
  virtual ~DiskSpaceSource() = default;
  /// The space of the file system that holds `path`; false when unknown.
  virtual bool query(const std::string& path, DiskSpace& out) = 0;
};

/// The space of the file system that holds `path`, from the back-end in force;
/// false when it cannot be read.
bool diskSpace(const std::string& path, DiskSpace& out);
/// Puts `source` in force (tests); null restores the file-system statistics.
void setDiskSpaceSource(DiskSpaceSource* source);
/// The source in force; null for the file-system statistics.
DiskSpaceSource* diskSpaceSource();

}  // namespace TOLMPlatform
