#pragma once
// Log-file housekeeping and the text helpers every log writer of the logging
// task shares.
#include <Poco/Mutex.h>

#include <cstdint>
#include <string>

namespace ZorvLogger {

/// Held by cleanupOldLogs for its whole run: the writers call it from their own
/// threads at the same time.
extern Poco::Mutex __logFileMutex;

/// Use of the log directory's file system above which the oldest log files go,
/// percent.
constexpr double kCleanupThreshold = 90.0;
/// The use reported when the file-system statistics cannot be read.
constexpr double kFallbackDiskUse = 25.0;

/// The log directory ("/home/user/release/LogData" under the home in force).
std::string logDirectory();

/// Percentage in use of the file system that holds `path` (the disk-free
/// report's use): used / (used + available to unprivileged users) x 100; 25.0
/// with a line on standard error when the statistics cannot be read. Asked
/// through the platform's disk-space seam (TOLMPlatform::diskSpace).
double __getAvailableDiskSpace(const std::string& path);
/// The same for the log directory: the clean-up deletes there, so it measures
/// there (the log folder may be a file system of its own).
double __getAvailableDiskSpace();

/// While the disk is more than 90 % full, deletes the log directory's files
/// one at a time, oldest modification first, asking for the use again before
/// each. Entries that cannot be deleted (directories) are passed over. 1 when
/// the directory was listed, 0 when it is missing or cannot be listed.
int cleanupOldLogs();

/// What makeRoomForLog found, bytes.
struct LogRoom {
  enum Result {
    kFits,     ///< the file fits with the disk at most 90 % full after it
    kUnknown,  ///< the disk's statistics cannot be read: nothing was deleted for it
    kNoRoom,   ///< even with every log file gone the disk would be above 90 %
  };
  Result result = kUnknown;
  uint64_t need = 0;      ///< what the file takes: whole blocks and the file system's bookkeeping
  uint64_t used = 0;      ///< in use on the disk now
  uint64_t size = 0;      ///< what users may fill
  uint64_t freeable = 0;  ///< what the log files left in the directory take
};

/// Room for a file of `bytes` about to be written into `folder` (the log
/// directory or a folder on its disk): first the clean-up above; then, when
/// the disk would be more than 90 % full after the file, the oldest log files
/// go, one at a time, until it would not. When deleting every log file would
/// not make the room, nothing more is deleted and the answer is kNoRoom.
LogRoom makeRoomForLog(const std::string& folder, uint64_t bytes);

/// Local time formatted with strftime.
std::string localTimeText(const char* format);

/// Appends `text` to the file; false when it cannot be opened.
bool appendToFile(const std::string& path, const std::string& text);

}  // namespace ZorvLogger
