/*
 * Gives the test program a temporary home folder and a name prefix, exports both through
 * environment variables and cleans up after the tests. A static object registers this with gtest
 * before main; set-up then fills the two stored strings that the accessors and the clean-up read,
 * empty until then. Helpers beside it handle files, run a child program under a time limit, probe
 * real-time scheduling and mount a private RAM disk.
 */
#include "platform/testing/TestEnvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ZorvTesting {

namespace {
std::string& homeStorage() {
  static std::string s;
  return s;
}
std::string& prefixStorage() {
  static std::string s;
  return s;
}

// A folder that cannot be opened is skipped. Searching with rfind from position 0 tests only the
// start of the name.
void removeWithPrefix(const char* dir, const std::string& prefix) {
  DIR* d = opendir(dir);
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Semaphores appear as "sem.<name>" in /dev/shm.
    if (n.rfind(prefix, 0) == 0 || n.rfind("sem." + prefix, 0) == 0) std::remove((std::string(dir) + "/" + n).c_str());
  }
  closedir(d);
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    homeStorage() = dir;
    // Inside the test run's own prefix when the test command gives one, so
    // that the command can look for what its tests left behind.
    const char* run = std::getenv("ZORV_TEST_RUN_PREFIX");
    // With run prefix "r1_" and process 42 this gives "r1_zt42_"; the closing underscore keeps it
    // from matching names of process 421.
    prefixStorage() = std::string(run ? run : "") + "zt" + std::to_string(getpid()) + "_";
    setenv("ZORV_HOME_DIR", homeStorage().c_str(), 1);
    setenv("ZORV_SHM_PREFIX", prefixStorage().c_str(), 1);
    setenv("ZORV_DELAY_SCALE", "0.001", 1);
    // Also after the singletons the tests created are destroyed (they may
    // bind a block once more on their way out), and when a test ends the
    // program through exit().
    static bool registeredAtExit = false;
    // The prefix string was constructed before this registration, so it is destroyed only after
    // the handler has run.
    if (!registeredAtExit) std::atexit(removePrefixedObjects);
    registeredAtExit = true;
  }
  void TearDown() override {
    removePrefixedObjects();
    std::error_code ec;
    std::filesystem::remove_all(homeStorage(), ec);
  }
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new Environment);
  return true;
}();
}  // namespace

const std::string& homeDir() { return homeStorage(); }
const std::string& shmPrefix() { return prefixStorage(); }

void removePrefixedObjects() {
  // An empty prefix would match every name in these folders, so nothing is removed before set-up.
  if (prefixStorage().empty()) return;
  removeWithPrefix("/dev/shm", prefixStorage());
  removeWithPrefix("/dev/mqueue", prefixStorage());
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
               int timeoutSeconds) {
  // Puts the parent's buffered output ahead of what the child writes to the same place.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!outputPath.empty()) {
      int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers inherited from the parent,
    // which would remove the objects of the running tests.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so that no zombie stays.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The probe thread changes its own policy, so the caller's stays as it was; the join comes before
// ok is read.
bool fifoPermitted() {
  bool ok = false;
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  });
  probe.join();
  return ok;
}

namespace {

// The kernel takes an id map in a single write, so a short count is a failure and is not
// continued.
bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool mountOwnRamDisk(const std::string& mountPoint, unsigned long long bytes, std::string& why) {
  // Read before unshare: in the new user namespace the ids are still unmapped and would read as
  // the overflow id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // Without privileges the kernel refuses a gid_map until setgroups is denied, so this comes
  // first.
  writeProcFile("/proc/self/setgroups", "deny");
  // For user 1000 the map is "0 1000 1": one id, root inside standing for 1000 outside.
  if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    why = std::string("id maps: ") + std::strerror(errno);
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
    why = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace ZorvTesting
