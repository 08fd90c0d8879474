#pragma once
// A small disk for the tests of the log housekeeping: `size` bytes, of which
// `otherUse` are taken by files elsewhere, plus what the watched folder holds
// (every regular file under it, each rounded up to whole blocks). Deleting a
// file there frees its blocks at once and writing one takes them, as on a real
// disk; nothing stops a write, so a test looks at the use itself. In force
// from its construction until it is destroyed or another disk replaces it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/DiskSpace.h"

namespace ZorvTesting {

class SimulatedDisk : public TOLMPlatform::DiskSpaceSource {
 public:
  SimulatedDisk(std::string folder_, uint64_t size_, uint64_t block_ = 4096)
      : folder(std::move(folder_)), size(size_), block(block_) {
    TOLMPlatform::setDiskSpaceSource(this);
  }
  // A disk that replaced this one stays in force.
  ~SimulatedDisk() override {
    if (TOLMPlatform::diskSpaceSource() == this) TOLMPlatform::setDiskSpaceSource(nullptr);
  }
  SimulatedDisk(const SimulatedDisk&) = delete;
  SimulatedDisk& operator=(const SimulatedDisk&) = delete;

  /// Bytes in use outside the watched folder.
  std::atomic<uint64_t> otherUse{0};
  /// The statistics cannot be read while set.
  std::atomic<bool> unreadable{false};
  /// Queries answered so far.
  std::atomic<unsigned> queries{0};

  bool query(const std::string&, TOLMPlatform::DiskSpace& out) override {
    ++queries;
    if (unreadable) return false;
    out = space();
    return true;
  }
  TOLMPlatform::DiskSpace space() const {
    TOLMPlatform::DiskSpace s;
    s.block = block;
    s.size = size;
    s.used = otherUse + folderBytes();
    return s;
  }
  double usePercent() const { return space().usePercent(); }
  /// What the watched folder takes, whole blocks per file.
  uint64_t folderBytes() const {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      if (!it->is_regular_file(sizeError)) continue;
      const uint64_t bytes = it->file_size(sizeError);
      if (!sizeError) total += (bytes + block - 1) / block * block;
    }
    return total;
  }

  const std::string folder;
  const uint64_t size;
  const uint64_t block;
};

}  // namespace ZorvTesting
