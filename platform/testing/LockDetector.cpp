#include "platform/testing/LockDetector.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "platform/RealtimeThread.h"

namespace {

std::atomic<uint64_t> gRealtimeLocks{0};
/// Counted calls on any thread (the probe of lockDetectorInForce).
std::atomic<uint64_t> gAllCalls{0};

/// One blocking acquisition kept for the report.
struct Seen {
  const char* call;
  const void* lock;
  void* frames[24];
  int depth;
};
constexpr int kKept = 8;
Seen gSeen[kKept];
std::atomic<int> gSeenReserved{0};
std::atomic<int> gSeenDone{0};

/// Set while this thread is inside the detector's own bookkeeping: a lock the
/// stack capture takes is passed straight through.
thread_local bool tInside = false;

// Not inlined: the report skips the detector's own frames by count.
__attribute__((noinline)) void keep(const char* call, const void* lock) {
  const int i = gSeenReserved.fetch_add(1, std::memory_order_relaxed);
  if (i >= kKept) return;
  Seen& s = gSeen[i];
  s.call = call;
  s.lock = lock;
  s.depth = backtrace(s.frames, 24);
  gSeenDone.fetch_add(1, std::memory_order_release);
}

/// This thread's id as the C library's mutexes record their owner.
int threadId() {
  thread_local int tid = 0;
  if (tid == 0) tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

/// A recursive mutex its owner locks again: the count goes up, nothing waits
/// (the cycle re-enters the controller's lock it holds through its try-lock).
/// Read from the C library's mutex record.
bool reentersOwnRecursive(const pthread_mutex_t* m) {
  const int kind = __atomic_load_n(&m->__data.__kind, __ATOMIC_RELAXED);
  if ((kind & 3) != PTHREAD_MUTEX_RECURSIVE_NP) return false;
  return __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) == threadId();
}

/// A blocking call on a real-time thread.
__attribute__((noinline)) void note(const char* call, const void* lock) {
  if (tInside) return;
  tInside = true;
  gRealtimeLocks.fetch_add(1, std::memory_order_relaxed);
  TOLMPlatform::RealtimeThread::noteBlockingLock();
  keep(call, lock);
  tInside = false;
}

/// The next definition of `name` after this program's: a sanitizer's
/// interceptor (which calls the C library itself) or the C library's. A
/// runtime linked into the program statically is found by its interceptor's
/// own name instead.
void* next(const char* name, void* staticInterceptor) {
  if (staticInterceptor) return staticInterceptor;
  void* f = dlsym(RTLD_NEXT, name);
  if (!f) {
    static const char prefix[] = "LockDetector: no definition of ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, name, std::strlen(name));
    (void)!::write(2, "\n", 1);
    std::abort();
  }
  return f;
}

// The stack walker loads its unwinder on first use (a file open and
// allocations): done once here, before any test runs a cycle.
__attribute__((constructor)) void warmUp() {
  void* frames[4];
  tInside = true;
  (void)backtrace(frames, 4);
  tInside = false;
}

}  // namespace

// Interceptors of a statically linked sanitizer runtime; null otherwise.
#define ZORV_WEAK_INTERCEPTOR(ret, name, ...) extern "C" ret __interceptor_##name(__VA_ARGS__) __attribute__((weak));
ZORV_WEAK_INTERCEPTOR(int, pthread_mutex_lock, pthread_mutex_t*)
ZORV_WEAK_INTERCEPTOR(int, pthread_mutex_timedlock, pthread_mutex_t*, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_mutex_clocklock, pthread_mutex_t*, clockid_t, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_rdlock, pthread_rwlock_t*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_wrlock, pthread_rwlock_t*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_timedrdlock, pthread_rwlock_t*, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_timedwrlock, pthread_rwlock_t*, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_clockrdlock, pthread_rwlock_t*, clockid_t, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_rwlock_clockwrlock, pthread_rwlock_t*, clockid_t, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_spin_lock, pthread_spinlock_t*)
ZORV_WEAK_INTERCEPTOR(int, sem_wait, sem_t*)
ZORV_WEAK_INTERCEPTOR(int, sem_timedwait, sem_t*, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, sem_clockwait, sem_t*, clockid_t, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_cond_wait, pthread_cond_t*, pthread_mutex_t*)
ZORV_WEAK_INTERCEPTOR(int, pthread_cond_timedwait, pthread_cond_t*, pthread_mutex_t*, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, pthread_cond_clockwait, pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, nanosleep, const struct timespec*, struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, clock_nanosleep, clockid_t, int, const struct timespec*, struct timespec*)
ZORV_WEAK_INTERCEPTOR(int, usleep, useconds_t)
ZORV_WEAK_INTERCEPTOR(unsigned, sleep, unsigned)
ZORV_WEAK_INTERCEPTOR(int, sched_yield, void)
ZORV_WEAK_INTERCEPTOR(int, pthread_getschedparam, pthread_t, int*, struct sched_param*)
ZORV_WEAK_INTERCEPTOR(int, pthread_setschedparam, pthread_t, int, const struct sched_param*)
#undef ZORV_WEAK_INTERCEPTOR

// The counting calls. Default visibility: the shared libraries the program
// loads (the C++ runtime, Poco) bind to these, not to the C library's.
#define ZORV_COUNTED_RET(ret, name, lock, waitsNot, params, args)                                   \
  extern "C" __attribute__((visibility("default"))) ret name params {                               \
    using Fn = decltype(&__interceptor_##name);                                                     \
    static std::atomic<Fn> real{nullptr};                                                           \
    Fn zorvNext = real.load(std::memory_order_acquire);                                             \
    if (!zorvNext) {                                                                                \
      zorvNext = reinterpret_cast<Fn>(next(#name, reinterpret_cast<void*>(&__interceptor_##name))); \
      real.store(zorvNext, std::memory_order_release);                                              \
    }                                                                                               \
    gAllCalls.fetch_add(1, std::memory_order_relaxed);                                              \
    if (TOLMPlatform::RealtimeThread::current() && !(waitsNot)) note(#name, (const void*)lock);     \
    return zorvNext args;                                                                           \
  }

#define ZORV_COUNTED(name, lock, waitsNot, params, args) ZORV_COUNTED_RET(int, name, lock, waitsNot, params, args)

ZORV_COUNTED(pthread_mutex_lock, m, reentersOwnRecursive(m), (pthread_mutex_t * m), (m))
ZORV_COUNTED(pthread_mutex_timedlock, m, false, (pthread_mutex_t * m, const struct timespec* t), (m, t))
ZORV_COUNTED(pthread_mutex_clocklock, m, false, (pthread_mutex_t * m, clockid_t c, const struct timespec* t), (m, c, t))
ZORV_COUNTED(pthread_rwlock_rdlock, l, false, (pthread_rwlock_t * l), (l))
ZORV_COUNTED(pthread_rwlock_wrlock, l, false, (pthread_rwlock_t * l), (l))
ZORV_COUNTED(pthread_rwlock_timedrdlock, l, false, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
ZORV_COUNTED(pthread_rwlock_timedwrlock, l, false, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
ZORV_COUNTED(pthread_rwlock_clockrdlock, l, false, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t),
             (l, c, t))
ZORV_COUNTED(pthread_rwlock_clockwrlock, l, false, (pthread_rwlock_t * l, clockid_t c, const struct timespec* t),
             (l, c, t))
ZORV_COUNTED(pthread_spin_lock, l, false, (pthread_spinlock_t * l), (l))
ZORV_COUNTED(sem_wait, s, false, (sem_t * s), (s))
ZORV_COUNTED(sem_timedwait, s, false, (sem_t * s, const struct timespec* t), (s, t))
ZORV_COUNTED(sem_clockwait, s, false, (sem_t * s, clockid_t c, const struct timespec* t), (s, c, t))
// A condition variable's wait sleeps until another thread signals, and takes
// its mutex back inside the C library (not through pthread_mutex_lock).
ZORV_COUNTED(pthread_cond_wait, c, false, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
ZORV_COUNTED(pthread_cond_timedwait, c, false, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
             (c, m, t))
ZORV_COUNTED(pthread_cond_clockwait, c, false,
             (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t), (c, m, k, t))
// Sleeps (std::this_thread::sleep_for and Poco::Thread::sleep end in
// nanosleep; usleep and sleep reach the kernel inside the C library) and the
// yield of a spin that waits for another thread: a yield loop is a wait.
ZORV_COUNTED(nanosleep, nullptr, false, (const struct timespec* t, struct timespec* r), (t, r))
ZORV_COUNTED(clock_nanosleep, nullptr, false, (clockid_t c, int f, const struct timespec* t, struct timespec* r),
             (c, f, t, r))
ZORV_COUNTED(usleep, nullptr, false, (useconds_t u), (u))
ZORV_COUNTED_RET(unsigned, sleep, nullptr, false, (unsigned s), (s))
ZORV_COUNTED(sched_yield, nullptr, false, (void), ())
// A thread's scheduling is read and written under the C library's lock of
// that thread.
ZORV_COUNTED(pthread_getschedparam, nullptr, false, (pthread_t t, int* p, struct sched_param* s), (t, p, s))
ZORV_COUNTED(pthread_setschedparam, nullptr, false, (pthread_t t, int p, const struct sched_param* s), (t, p, s))
#undef ZORV_COUNTED
#undef ZORV_COUNTED_RET

namespace ZorvTesting {

uint64_t realtimeBlockingLocks() { return gRealtimeLocks.load(std::memory_order_relaxed); }

void clearRealtimeLockReport() {
  gSeenDone.store(0, std::memory_order_relaxed);
  gSeenReserved.store(0, std::memory_order_release);
}

namespace {

struct Frame {
  std::string module;
  uintptr_t offset = 0;
  std::string symbol;  // the dynamic symbol, when there is one
  std::string text;    // "function at file:line" from addr2line
};

Frame locate(void* address) {
  Frame f;
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return f;
  f.module = info.dli_fname;
  // A return address points behind its call; one byte back is inside it.
  f.offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
  if (info.dli_sname) f.symbol = info.dli_sname;
  return f;
}

/// Names the frames through addr2line, one run per module, when the machine
/// has the tool; frames it cannot name keep their module and offset.
void symbolise(std::vector<Frame*>& frames) {
  std::map<std::string, std::vector<Frame*>> byModule;
  for (Frame* f : frames)
    if (!f->module.empty()) byModule[f->module].push_back(f);
  for (auto& [module, list] : byModule) {
    std::ostringstream command;
    command << "addr2line -f -C -e '" << module << "'";
    for (const Frame* f : list) command << " 0x" << std::hex << f->offset;
    command << " 2>/dev/null";
    FILE* p = popen(command.str().c_str(), "r");
    if (!p) continue;
    char function[1024], place[1024];
    for (Frame* f : list) {
      if (!std::fgets(function, sizeof function, p) || !std::fgets(place, sizeof place, p)) break;
      function[std::strcspn(function, "\n")] = 0;
      place[std::strcspn(place, "\n")] = 0;
      if (std::strcmp(function, "??") == 0) continue;
      f->text = function;
      if (std::strncmp(place, "??", 2) != 0) f->text += std::string(" at ") + place;
    }
    pclose(p);
  }
}

}  // namespace

std::string realtimeLockReport() {
  const int n = std::min(gSeenDone.load(std::memory_order_acquire), kKept);
  // Frame 0 is keep(), 1 note(), 2 the counting call itself.
  constexpr int kOwnFrames = 3;
  std::vector<std::vector<Frame>> stacks(n);
  std::vector<Frame*> all;
  for (int i = 0; i < n; ++i) {
    for (int k = kOwnFrames; k < gSeen[i].depth; ++k) stacks[i].push_back(locate(gSeen[i].frames[k]));
    for (Frame& f : stacks[i]) all.push_back(&f);
  }
  symbolise(all);
  std::ostringstream out;
  for (int i = 0; i < n; ++i) {
    out << "blocking " << gSeen[i].call;
    if (gSeen[i].lock) out << " (on " << gSeen[i].lock << ")";
    out << " on the real-time thread:\n";
    int k = 0;
    for (const Frame& f : stacks[i]) {
      out << "    #" << k++ << " ";
      if (!f.text.empty())
        out << f.text;
      else if (!f.symbol.empty())
        out << f.symbol;
      else
        out << "?";
      out << "  [" << f.module << "+0x" << std::hex << f.offset << std::dec << "]\n";
    }
  }
  return out.str();
}

bool lockDetectorInForce() {
  // Looked up as a shared library would: the first definition in the
  // program's lookup order must be the counting one.
  using Lock = int (*)(pthread_mutex_t*);
  const Lock lookedUp = reinterpret_cast<Lock>(dlsym(RTLD_DEFAULT, "pthread_mutex_lock"));
  if (!lookedUp) return false;
  static pthread_mutex_t probe = PTHREAD_MUTEX_INITIALIZER;
  const uint64_t before = gAllCalls.load();
  lookedUp(&probe);
  pthread_mutex_unlock(&probe);
  return gAllCalls.load() > before;
}

}  // namespace ZorvTesting
