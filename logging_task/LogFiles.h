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

/// Local time formatted with strftime.
std::string localTimeText(const char* format);

/// Appends `text` to the file; false when it cannot be opened.
bool appendToFile(const std::string& path, const std::string& text);

}  // namespace ZorvLogger
