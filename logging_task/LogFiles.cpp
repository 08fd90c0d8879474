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
};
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
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  std::vector<Entry> entries;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    const std::string full = dir + "/" + e->d_name;
    if (lstat(full.c_str(), &st) != 0) continue;
    entries.push_back({e->d_name, st.st_mtim});
  }
  closedir(d);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (const Entry& e : entries) {
    if (!(__getAvailableDiskSpace(dir) > kCleanupThreshold)) break;
    std::printf("LogFileManage: Remove %s\n", e.name.c_str());
    // The name only ever reaches unlink: no shell sees it. unlink refuses
    // directories, which are passed over.
    (void)::unlink((dir + "/" + e.name).c_str());
  }
  std::fflush(stdout);
  return 1;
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
