#pragma once
// Test isolation: every test program runs with its own home folder and its own
// prefix for shared-memory, semaphore and message-queue names, so test programs
// run in parallel without touching each other or the machine. Link
// zorv_testsupport and the environment installs itself before main's tests run.
#include <string>
#include <vector>

namespace ZorvTesting {

/// The temporary home folder of this test program (ZORV_HOME_DIR).
const std::string& homeDir();
/// The name prefix of this test program (ZORV_SHM_PREFIX): "zt<pid>_" behind
/// the test run's prefix (ZORV_TEST_RUN_PREFIX) when the run gives one.
const std::string& shmPrefix();
/// Removes every object under /dev/shm (and /dev/mqueue) that carries the prefix.
void removePrefixedObjects();
/// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& content);
/// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
/// Runs a program with arguments, waiting for it; its exit status (-1 on
/// failure to start). Standard output and error go to `outputPath` when given.
int runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath = "",
               int timeoutSeconds = 60);
/// Whether a thread of this program may schedule itself in real time (FIFO).
bool fifoPermitted();

/// The exit status of a child process that could not make a small file
/// system of its own (no unprivileged user namespaces here).
constexpr int kNoNamespaces = 77;
/// In a child process: enters a user and mount namespace of its own (root in
/// it, its mounts private), where it may mount a RAM disk of `bytes` at
/// `mountPoint` without privileges. False with the reason in `why`.
bool mountOwnRamDisk(const std::string& mountPoint, unsigned long long bytes, std::string& why);

}  // namespace ZorvTesting
