#pragma once
// The one way the system rewrites a file: the new bytes go to a temporary file
// in the same folder, are flushed to the disk (fsync), and the temporary file is
// renamed over the old one; the folder is synced after the rename. A reader, a
// crash or a full disk therefore sees the old file whole or the new file whole,
// never a truncated one. An existing file keeps its permission bits; a symbolic
// link is followed, so the file it names is replaced and the link stays. A
// write that fails leaves the old file untouched and no temporary file behind;
// a writer killed in the middle of a save leaves its temporary file, which the
// next save of that file removes once the writer's process no longer runs.
//
// Threads: any thread except the real-time cycle (it does file work). Two
// concurrent writers of one file never share a temporary file; the last rename
// wins whole.
#include <cstddef>
#include <string>

namespace TOLMPlatform {

/// Outcome of one atomic rewrite.
struct AtomicWriteResult {
  bool ok = false;
  std::string error;  ///< "cannot write <path>: <step>: <reason>", "" on success
  explicit operator bool() const { return ok; }
};

/// What to do when the file's folder does not exist.
enum class MissingFolder {
  kFail,    ///< the write fails
  kCreate,  ///< the folder and its parents are created (default permissions)
};

/// Replaces the file at `path` with `size` bytes at `bytes`.
AtomicWriteResult writeFileAtomically(const std::string& path, const void* bytes, size_t size,
                                      MissingFolder folder = MissingFolder::kFail);

/// Replaces the file at `path` with `bytes`.
inline AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                             MissingFolder folder = MissingFolder::kFail) {
  return writeFileAtomically(path, bytes.data(), bytes.size(), folder);
}

}  // namespace TOLMPlatform
