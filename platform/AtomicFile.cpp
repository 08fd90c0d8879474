#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace TOLMPlatform {

namespace {

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

bool writeAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::atomic<unsigned> temporaryCounter{0};

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/// Removes the temporaries of `name` in `folder` that writers killed in the
/// middle of a save left (".<name>.tmp.<pid>.<n>" whose process no longer
/// runs). A running writer's temporary, this process's among them, stays: its
/// rename is still to come.
void removeStaleTemporaries(const std::filesystem::path& folder, const std::string& name) {
  const std::string prefix = "." + name + ".tmp.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dot = entry.find('.', prefix.size());
    if (dot == std::string::npos) continue;
    const std::string pidText = entry.substr(prefix.size(), dot - prefix.size());
    if (!allDigits(pidText) || !allDigits(entry.substr(dot + 1)) || pidText.size() > 9) continue;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid <= 0) continue;
    // EPERM: a process of another user runs under that number.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

AtomicWriteResult writeFileAtomically(const std::string& path, const void* bytes, size_t size,
                                      MissingFolder missingFolder) {
  namespace fs = std::filesystem;
  AtomicWriteResult result;
  auto fail = [&](const std::string& what, int error) {
    result.ok = false;
    result.error = "cannot write " + path + ": " + what + ": " + reason(error);
    return result;
  };

  // Replace what a link points at, not the link itself.
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return fail("cannot resolve the link", ec.value());
    target = resolved.string();
  }
  const fs::path targetPath(target);
  fs::path folder = targetPath.parent_path();
  if (folder.empty()) folder = ".";
  if (missingFolder == MissingFolder::kCreate) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("cannot create the folder", ec.value());
  }

  removeStaleTemporaries(folder, targetPath.filename().string());

  // The temporary name is unique per process and call, so concurrent writers
  // of one file never share a temporary file.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = (folder / ("." + targetPath.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(temporaryCounter.fetch_add(1))))
                    .string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail("cannot create a temporary file", errno);
  }
  if (fd < 0) return fail("cannot create a temporary file", EEXIST);

  auto abandon = [&](const std::string& what) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(what, error);
  };
  // An existing file keeps its permissions, as it would when rewritten in place.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon("cannot set the permissions");
  }
  if (!writeAll(fd, static_cast<const char*>(bytes), size)) return abandon("write failed");
  if (::fsync(fd) != 0) return abandon("cannot flush to the disk");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close failed");
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon("cannot replace the file");

  // Make the rename itself durable. Should the folder not sync, a crash can
  // at worst bring back the old file whole, so the write still counts.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  result.ok = true;
  return result;
}

}  // namespace TOLMPlatform
