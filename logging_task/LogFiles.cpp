#include "logging_task/LogFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/DiskSpace.h"
#include "platform/Settings.h"

namespace ZorvLogger {

Poco::Mutex __logFileMutex;

namespace {
struct Entry {
  std::string name;
  struct timespec mtime;
  uint64_t bytes;  // a regular file's size; 0 for anything else
};

// The directory's entries, oldest modification first (names beginning with '.'
// are not listed); false when it cannot be listed.
bool listOldestFirst(const std::string& dir, std::vector<Entry>& entries) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    const std::string full = dir + "/" + e->d_name;
    if (lstat(full.c_str(), &st) != 0) continue;
    entries.push_back({e->d_name, st.st_mtim, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0});
  }
  closedir(d);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  return true;
}

void removeEntry(const std::string& dir, const Entry& e) {
  std::printf("LogFileManage: Remove %s\n", e.name.c_str());
  // The name only ever reaches unlink: no shell sees it. unlink refuses
  // directories, which are passed over.
  (void)::unlink((dir + "/" + e.name).c_str());
}

// Deletes entries from `next` on, oldest first, while the log directory's disk
// is more than 90 % full; the first entry not deleted.
size_t removeWhileAboveThreshold(const std::string& dir, const std::vector<Entry>& entries, size_t next) {
  for (; next < entries.size(); ++next) {
    if (!(__getAvailableDiskSpace(dir) > kCleanupThreshold)) break;
    removeEntry(dir, entries[next]);
  }
  return next;
}

// At most 90 % full with `need` more bytes in use.
bool fitsBelowThreshold(uint64_t used, uint64_t need, uint64_t size) {
  return static_cast<double>(used) + static_cast<double>(need) <= static_cast<double>(size) * kCleanupThreshold / 100.0;
}
}  // namespace

std::string logDirectory() { return TOLMPlatform::Settings::path("/home/user/release/LogData"); }

double __getAvailableDiskSpace() { return __getAvailableDiskSpace(logDirectory()); }

double __getAvailableDiskSpace(const std::string& path) {
  TOLMPlatform::DiskSpace space;
  if (!TOLMPlatform::diskSpace(path, space)) {
    std::fputs("LogFileManage: Failed to get disk information\n", stderr);
    return kFallbackDiskUse;
  }
  return space.usePercent();
}

int cleanupOldLogs() {
  Poco::Mutex::ScopedLock lock(__logFileMutex);
  const std::string dir = logDirectory();
  std::vector<Entry> entries;
  if (!listOldestFirst(dir, entries)) return 0;
  removeWhileAboveThreshold(dir, entries, 0);
  std::fflush(stdout);
  return 1;
}

LogRoom makeRoomForLog(const std::string& folder, uint64_t bytes) {
  Poco::Mutex::ScopedLock lock(__logFileMutex);
  const std::string dir = logDirectory();
  std::vector<Entry> entries;
  listOldestFirst(dir, entries);  // a missing directory leaves nothing to delete
  size_t next = removeWhileAboveThreshold(dir, entries, 0);

  LogRoom room;
  TOLMPlatform::DiskSpace space;
  const auto look = [&] {
    if (!TOLMPlatform::diskSpace(folder, space)) return false;
    // A file takes whole blocks, and its block map a few more: one per 512
    // bytes of data is more than any common file system spends.
    room.need = space.blocksFor(bytes) + space.blocksFor(bytes / 512);
    room.used = space.used;
    room.size = space.size;
    return true;
  };
  if (!look()) {
    // The clean-up has said so already when it had a file to ask about.
    if (entries.empty()) std::fputs("LogFileManage: Failed to get disk information\n", stderr);
    std::fflush(stdout);
    return room;
  }
  for (size_t i = next; i < entries.size(); ++i) room.freeable += space.blocksFor(entries[i].bytes);
  room.result = LogRoom::kNoRoom;
  if (fitsBelowThreshold(room.used, room.need, room.size)) {
    room.result = LogRoom::kFits;
  } else if (fitsBelowThreshold(room.used - std::min(room.freeable, room.used), room.need, room.size)) {
    // The disk is asked again after every deletion, as in the clean-up: a
    // file held open elsewhere frees nothing until it is closed.
    for (; next < entries.size(); ++next) {
      removeEntry(dir, entries[next]);
      if (!look()) {
        room.result = LogRoom::kUnknown;
        break;
      }
      if (fitsBelowThreshold(room.used, room.need, room.size)) {
        room.result = LogRoom::kFits;
        break;
      }
    }
  }
  std::fflush(stdout);
  return room;
}

std::string localTimeText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

bool appendToFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

}  // namespace ZorvLogger
