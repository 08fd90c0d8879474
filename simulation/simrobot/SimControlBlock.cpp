/*
 * Passes commands and observations between a simulator and outside tools through one block of
 * shared memory. The simulator side maps the block with simControlBlock, while a tool attaches
 * with openSimControlBlock; both end in setUp, which initialises the block once. A tool takes the
 * mailbox by its pid, writes a command and raises commandSeq. The bus side claims that number with
 * takeSimCommand and must then call finishSimCommand with it, which the waiting tool sees in
 * commandDone. Observations travel the other way through the sequence lock.
 */
#include "simulation/simrobot/SimControlBlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "framework/shmem.h"
#include "platform/Settings.h"

namespace ZorvSimulation {

namespace {

constexpr uint32_t kInitialising = 1;

void sleepBriefly() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists under
// another user. The pid > 0 test matters because kill(0, 0) addresses the caller's own process
// group, so an empty pid field would look alive.
bool processAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

/// The first process to come sets the mapped block up; the others wait for it.
SimControlBlock* setUp(SimControlBlock* b) {
  uint32_t expected = 0;
  if (b->magic.compare_exchange_strong(expected, kInitialising)) {
    b->version = kSimControlVersion;
    new (&b->observation) TOLMHelper::SeqLockSnapshot<SimObservation>();
    b->emergencyOutput.store(1);
    // Stored last, with release, so a process that reads this magic with acquire also sees the
    // version and the constructed observation.
    b->magic.store(kSimControlMagic, std::memory_order_release);
    return b;
  }
  const auto t0 = std::chrono::steady_clock::now();
  while (b->magic.load(std::memory_order_acquire) == kInitialising && secondsSince(t0) < 1.0) sleepBriefly();
  // Also reached when the initialising process has not finished within the second.
  if (b->magic.load(std::memory_order_acquire) != kSimControlMagic || b->version != kSimControlVersion) {
    std::fprintf(stderr, "SimControl : the control block belongs to another version; the simulator runs without it\n");
    return nullptr;
  }
  return b;
}

SimControlBlock* mapBlock() {
  shmem* h = shmem_create_or_open(kSimControlBlockName, sizeof(SimControlBlock));
  if (!h) {
    std::fprintf(stderr, "SimControl : the control block cannot be had; the simulator runs without it\n");
    return nullptr;
  }
  return setUp(static_cast<SimControlBlock*>(shmem_ptr(h)));
}

}  // namespace

// Attaches without creating: a name that does not exist sets missing, and every other failure
// returns null with missing false.
SimControlBlock* openSimControlBlock(bool* missing) {
  if (missing) *missing = false;
  const std::string path = TOLMPlatform::Settings::objectName(std::string("/") + kSimControlBlockName);
  const int fd = shm_open(path.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) {
      if (missing) *missing = true;
    } else {
      std::fprintf(stderr, "SimControl : the control block cannot be opened: %s\n", std::strerror(errno));
    }
    return nullptr;
  }
  // The block as framework/shmem lays it out: a header ("SMEM", the data
  // size) in front of the data. An object too short for it is not mapped.
  const size_t total = SHMEM_HEADER_SIZE + sizeof(SimControlBlock);
  struct stat st {};
  unsigned char header[SHMEM_HEADER_SIZE];
  uint64_t stored = 0;
  // The size is checked before mapping because touching pages beyond the end of the object would
  // raise SIGBUS.
  bool usable = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(total) &&
                ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                std::memcmp(header, "SMEM", 4) == 0;
  // Builds the size from header bytes 8 to 15, lowest first: 0x10, 0x02 and then zeros give
  // 0x0210, or 528.
  for (int i = 0; usable && i < 8; ++i) stored |= static_cast<uint64_t>(header[8 + i]) << (8 * i);
  void* map = usable && stored == sizeof(SimControlBlock)
                  ? ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "SimControl : the control block belongs to another version\n");
    return nullptr;
  }
  return setUp(reinterpret_cast<SimControlBlock*>(static_cast<unsigned char*>(map) + SHMEM_HEADER_SIZE));
}

SimControlBlock* simControlBlock() {
  static std::once_flag once;
  static SimControlBlock* block = nullptr;
  // A failed mapping is remembered too: later calls return the same null without retrying.
  std::call_once(once, [] { block = mapBlock(); });
  return block;
}

int32_t sendSimCommand(SimControlBlock& b, const SimCommand& command, double timeoutSeconds) {
  const int32_t me = static_cast<int32_t>(getpid());
  const auto t0 = std::chrono::steady_clock::now();
  // The mailbox: one tool at a time; a holder that died gives it up.
  for (;;) {
    int32_t holder = 0;
    if (b.writerPid.compare_exchange_strong(holder, me)) break;
    // The failed exchange left the current pid in holder, so this one succeeds only if that dead
    // pid is still there; two tools cannot both replace it.
    if (!processAlive(holder) && b.writerPid.compare_exchange_strong(holder, me)) break;
    if (secondsSince(t0) > timeoutSeconds) return kSimMailboxBusy;
    sleepBriefly();
  }
  // A command a dead tool left behind is withdrawn first.
  uint32_t seq = b.commandSeq.load(std::memory_order_acquire);
  uint32_t claim = b.commandClaim.load(std::memory_order_acquire);
  if (claim != seq) b.commandClaim.compare_exchange_strong(claim, seq);
  b.command = command;
  ++seq;
  b.commandSeq.store(seq, std::memory_order_release);

  int32_t result = kSimNoBus;
  for (;;) {
    if (b.commandDone.load(std::memory_order_acquire) == seq) {
      result = b.commandResult.load(std::memory_order_acquire);
      break;
    }
    if (secondsSince(t0) > timeoutSeconds) {
      uint32_t expected = seq - 1;
      // Tool and bus compete for the same step of commandClaim, say 5 to 6. If the tool wins,
      // takeSimCommand finds claim equal to seq and never runs the command.
      if (b.commandClaim.compare_exchange_strong(expected, seq)) break;  // withdrawn: kSimNoBus
      // The bus has it: it finishes within its tick.
      const auto t1 = std::chrono::steady_clock::now();
      while (b.commandDone.load(std::memory_order_acquire) != seq && secondsSince(t1) < 1.0) sleepBriefly();
      // This wait can add up to a second to the caller's timeout.
      result = b.commandDone.load(std::memory_order_acquire) == seq ? b.commandResult.load() : kSimNoBus;
      break;
    }
    sleepBriefly();
  }
  b.writerPid.store(0, std::memory_order_release);
  return result;
}

bool simBusRunning(const SimControlBlock& b) { return processAlive(b.busPid.load(std::memory_order_acquire)); }

bool readSimObservation(const SimControlBlock& b, SimObservation& out) {
  SimObservation o;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (b.observation.tryLoad(o)) {
      // Nothing has been published yet; out stays untouched, as on every false return.
      if (o.tick == 0 && o.busPid == 0) return false;
      out = o;
      return true;
    }
    sleepBriefly();
  }
  return false;
}

bool takeSimCommand(SimControlBlock& b, SimCommand& out, uint32_t& seq) {
  const uint32_t s = b.commandSeq.load(std::memory_order_acquire);
  uint32_t claim = b.commandClaim.load(std::memory_order_acquire);
  if (s == claim) return false;
  if (!b.commandClaim.compare_exchange_strong(claim, s, std::memory_order_acq_rel)) return false;
  out = b.command;
  seq = s;
  return true;
}

void finishSimCommand(SimControlBlock& b, uint32_t seq, int32_t result) {
  // The result goes before commandDone, since the tool reads it as soon as the number matches.
  b.commandResult.store(result, std::memory_order_release);
  b.commandDone.store(seq, std::memory_order_release);
}

}  // namespace ZorvSimulation
