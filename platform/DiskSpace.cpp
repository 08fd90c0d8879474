/*
 * Answers space queries from the source in force, or from statvfs when none is set.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <atomic>

namespace TOLMPlatform {

namespace {
std::atomic<DiskSpaceSource*> sourceInForce{nullptr};

bool statisticsOf(const std::string& path, DiskSpace& out) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return false;
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  out.block = unit ? unit : 1;
  out.used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * out.block;
  // Blocks reserved for root count in neither term: of 100 blocks with 10 free and 5 available,
  // used is 90 and size 95.
  out.size = out.used + static_cast<uint64_t>(st.f_bavail) * out.block;
  return true;
}
}  // namespace

double DiskSpace::usePercent() const {
  if (size == 0) return 0.0;
  return static_cast<double>(used) / static_cast<double>(size) * 100.0;
}

uint64_t DiskSpace::blocksFor(uint64_t bytes) const {
  const uint64_t unit = block ? block : 1;
  // With 4096-byte blocks, 4097 gives 8192 and 0 stays 0.
  return (bytes + unit - 1) / unit * unit;
}

bool diskSpace(const std::string& path, DiskSpace& out) {
  // Loaded once, so the null test and the call see the same pointer.
  DiskSpaceSource* source = sourceInForce.load();
  return source ? source->query(path, out) : statisticsOf(path, out);
}

void setDiskSpaceSource(DiskSpaceSource* source) { sourceInForce.store(source); }

DiskSpaceSource* diskSpaceSource() { return sourceInForce.load(); }

}  // namespace TOLMPlatform
