#include "framework/EventGenerator.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

namespace TOLMZorv {
namespace Events {

std::atomic<EventGenerator*> EventGenerator::_gInstance{nullptr};
std::atomic<bool> EventGenerator::_bDestroyed{false};

namespace {
// Depth of immediate deliveries on this thread. An unsubscribe made from inside
// a subscriber must not wait for the walk it is part of. Initial-exec keeps
// the access a plain load inside a plug-in too (no lazy allocation on the
// real-time thread).
__attribute__((tls_model("initial-exec"))) thread_local int tSyncDepth = 0;

// Trivially destructible, so a rebuild during exit never meets a dead mutex.
pthread_mutex_t gRebuildMutex = PTHREAD_MUTEX_INITIALIZER;
bool gKilling = false;  // guarded by gRebuildMutex

unsigned char* instanceStorage() {
  alignas(EventGenerator) static unsigned char storage[sizeof(EventGenerator)];
  return storage;
}

void reportSubscriberFailure(const _Event& event, const char* what) {
  std::fprintf(stderr, "EventGenerator : subscriber failed on event type %d code %d: %s\n", event.type, event.code,
               what);
}

/// The same for an exception that is not a std::exception, and a line that
/// says so.
void reportNotStdSubscriberFailure(const _Event& event) {
  reportSubscriberFailure(event, "unknown exception");
  std::fprintf(stderr,
               "EventGenerator : a subscriber's call on event type %d code %d failed: an exception that is not a "
               "std::exception\n",
               event.type, event.code);
}
}  // namespace

struct EventGenerator::AsyncEntry {
  explicit AsyncEntry(const AbstractEventDelegate& d) : delegate(d.clone()) {}
  std::unique_ptr<AbstractEventDelegate> delegate;
  Poco::Mutex callMutex;  // held for each call; recursive, so a subscriber may unsubscribe itself
  bool enabled = true;
};

// ---- singleton ------------------------------------------------------------------

void EventGenerator::createInstance() {
  static const bool created = [] {
    new (instanceStorage()) EventGenerator();
    std::atexit(&EventGenerator::killInstance);
    return true;
  }();
  (void)created;
}

EventGenerator* EventGenerator::getInstance() {
  if (_bDestroyed.load(std::memory_order_acquire)) {
    // Asked for after its destruction at exit: build it again in the same
    // storage and make sure the new one is torn down (threads joined) too.
    pthread_mutex_lock(&gRebuildMutex);
    if (_bDestroyed.load(std::memory_order_acquire)) {
      new (instanceStorage()) EventGenerator();
      _bDestroyed.store(false, std::memory_order_release);
      std::atexit(&EventGenerator::killInstance);
    }
    pthread_mutex_unlock(&gRebuildMutex);
    return _gInstance.load(std::memory_order_acquire);
  }
  if (EventGenerator* g = _gInstance.load(std::memory_order_acquire)) return g;
  createInstance();
  return _gInstance.load(std::memory_order_acquire);
}

void EventGenerator::killInstance() {
  pthread_mutex_lock(&gRebuildMutex);
  EventGenerator* g = _gInstance.load(std::memory_order_acquire);
  const bool alive = g && !_bDestroyed.load(std::memory_order_acquire) && !gKilling;
  if (alive) gKilling = true;
  pthread_mutex_unlock(&gRebuildMutex);
  if (!alive) return;
  // Not under the mutex: a subscriber still running on a handler thread may
  // ask for the bus while the destructor joins that thread.
  g->~EventGenerator();
  pthread_mutex_lock(&gRebuildMutex);
  gKilling = false;
  pthread_mutex_unlock(&gRebuildMutex);
}

// ---- construction ---------------------------------------------------------------

EventGenerator::EventGenerator()
    : _robotStatusRunnable(*this, &EventGenerator::_handleRobotStatusEvent),
      _controlStatusRunnable(*this, &EventGenerator::_handleControlStatusEvent),
      _controlRunnable(*this, &EventGenerator::_handleControlEvent),
      _programRunnable(*this, &EventGenerator::_handleProgramEvent),
      _generalRunnable(*this, &EventGenerator::_handleGeneralEvent),
      _robotStatusThread("EventRobotStatus"),
      _controlStatusThread("EventControlStatus"),
      _controlThread("EventControl"),
      _programThread("EventProgram"),
      _generalThread("EventGeneral") {
  _syncDelegates.store(&_syncTables[0]);
  _gInstance.store(this, std::memory_order_release);
  _initHeadlingThreads();
}

EventGenerator::~EventGenerator() {
  _bRunning.store(false);
  {
    Poco::FastMutex::ScopedLock lock(_asyncMutex);
    for (auto& e : _asyncEvent) {
      Poco::Mutex::ScopedLock call(e->callMutex);
      e->enabled = false;
    }
    _asyncEvent.clear();
  }
  {
    Poco::Mutex::ScopedLock lock(_subscribeMutex);
    SyncTable* old = _syncDelegates.load();
    SyncTable* empty = _freeSyncTable(old);
    empty->count = 0;
    _syncDelegates.store(empty);
    // A publisher still walking the old table (only possible when something
    // publishes while the process exits) gets a moment to leave it.
    for (int i = 0; i < 100 && !_staleTablesIdle(); ++i) Poco::Thread::sleep(1);
    for (int i = 0; i < old->count; ++i) delete old->entries[i];
    old->count = 0;
    for (auto* d : _retiredDelegates) delete d;
    _retiredDelegates.clear();
  }
  _robotStatusThread.join();
  _controlThread.join();
  _programThread.join();
  _generalThread.join();
  clearAsyncEventQueue();
  _bDestroyed.store(true, std::memory_order_release);
}

void EventGenerator::_initHeadlingThreads() {
  _startHandler(_robotStatusThread, _robotStatusRunnable, 90, "robot status");
  _startHandler(_controlThread, _controlRunnable, 89, "control");
  _startHandler(_programThread, _programRunnable, 0, "program");
  _startHandler(_generalThread, _generalRunnable, 0, "general");
}

void EventGenerator::_startHandler(Poco::Thread& thread, Poco::Runnable& adapter, int fifoPriority, const char* what) {
  thread.start(adapter);
  if (fifoPriority == 0) return;
  try {
    thread.setOSPriority(fifoPriority, SCHED_FIFO);
  } catch (const Poco::Exception&) {
    std::printf("EventGenerator : FIFO priority %d not permitted for the %s handler; using default scheduling\n",
                fifoPriority, what);
  }
}

// ---- publishing -----------------------------------------------------------------

void EventGenerator::publishEvent(_Event event) {
  if (event.type == -1 || event.code == -1) return;
  if (!_bRunning.load(std::memory_order_relaxed)) return;
  int32_t last = _seq.load(std::memory_order_relaxed);
  int32_t stamped;
  do {
    stamped = last + 1;
  } while (!_seq.compare_exchange_weak(last, stamped == 2147483647 ? 0 : stamped, std::memory_order_relaxed));
  event.seq = stamped;
  // Subscribers and the shared-memory copy rely on a terminated text.
  event.text[sizeof(event.text) - 1] = '\0';

  switch (static_cast<uint32_t>(event.type)) {
    case 0:
    case 1: _notifySync(event); break;
    case 2: _addAsyncEvent(_robotStatusQueue, event); break;
    case 3: _addAsyncEvent(_controlStatusQueue, event); break;
    case 4: _addAsyncEvent(_controlQueue, event); break;
    case 5: _addAsyncEvent(_programQueue, event); break;
    case 6: _addAsyncEvent(_generalQueue, event); break;
    default: break;  // numbered, not delivered
  }
}

void EventGenerator::_notifySync(_Event& event) {
  SyncTable* table;
  for (;;) {
    table = _syncDelegates.load(std::memory_order_seq_cst);
    table->readers.fetch_add(1, std::memory_order_seq_cst);
    if (_syncDelegates.load(std::memory_order_seq_cst) == table) break;
    table->readers.fetch_sub(1, std::memory_order_release);
  }
  ++tSyncDepth;
  for (int i = 0; i < table->count; ++i) {
    // The real-time cycle publishes here: a failing subscriber must neither
    // unwind into it nor keep the others from their event.
    try {
      table->entries[i]->notify(nullptr, event);
    } catch (const std::exception& e) {
      reportSubscriberFailure(event, e.what());
    } catch (...) {
      reportNotStdSubscriberFailure(event);
    }
  }
  --tSyncDepth;
  table->readers.fetch_sub(1, std::memory_order_release);
}

// ---- subscribing ----------------------------------------------------------------

EventGenerator::SyncTable* EventGenerator::_freeSyncTable(const SyncTable* current) {
  for (;;) {
    for (auto& t : _syncTables)
      if (&t != current && t.readers.load(std::memory_order_seq_cst) == 0) return &t;
    // Every spare snapshot is still being walked: only with many slow
    // subscribers running at once.
    Poco::Thread::sleep(1);
  }
}

bool EventGenerator::_staleTablesIdle() const {
  const SyncTable* current = _syncDelegates.load(std::memory_order_seq_cst);
  for (const auto& t : _syncTables)
    if (&t != current && t.readers.load(std::memory_order_seq_cst) != 0) return false;
  return true;
}

void EventGenerator::_reclaimRetired() {
  if (_retiredDelegates.empty() || !_staleTablesIdle()) return;
  for (auto* d : _retiredDelegates) delete d;
  _retiredDelegates.clear();
}

void EventGenerator::_subscribe(const AbstractEventDelegate& delegate) {
  {
    Poco::FastMutex::ScopedLock lock(_asyncMutex);
    _asyncEvent.push_back(std::make_shared<AsyncEntry>(delegate));
  }
  Poco::Mutex::ScopedLock lock(_subscribeMutex);
  SyncTable* current = _syncDelegates.load();
  if (current->count < kMaxSyncDelegates) {
    SyncTable* next = _freeSyncTable(current);
    for (int i = 0; i < current->count; ++i) next->entries[i] = current->entries[i];
    next->entries[current->count] = delegate.clone();
    next->count = current->count + 1;
    _syncDelegates.store(next, std::memory_order_seq_cst);
  }
  _reclaimRetired();
}

void EventGenerator::_unsubscribe(const AbstractEventDelegate& delegate) {
  std::shared_ptr<AsyncEntry> asyncEntry;
  {
    Poco::FastMutex::ScopedLock lock(_asyncMutex);
    for (auto it = _asyncEvent.begin(); it != _asyncEvent.end(); ++it) {
      if ((*it)->delegate->equals(delegate)) {
        asyncEntry = *it;
        _asyncEvent.erase(it);
        break;
      }
    }
  }
  if (asyncEntry) {
    // Waits for a delivery in progress on a handler thread.
    Poco::Mutex::ScopedLock call(asyncEntry->callMutex);
    asyncEntry->enabled = false;
  }

  AbstractEventDelegate* removed = nullptr;
  {
    Poco::Mutex::ScopedLock lock(_subscribeMutex);
    SyncTable* current = _syncDelegates.load();
    int found = -1;
    for (int i = 0; i < current->count && found < 0; ++i)
      if (current->entries[i]->equals(delegate)) found = i;
    if (found >= 0) {
      SyncTable* next = _freeSyncTable(current);
      int n = 0;
      for (int i = 0; i < current->count; ++i)
        if (i != found) next->entries[n++] = current->entries[i];
      next->count = n;
      removed = current->entries[found];
      _syncDelegates.store(next, std::memory_order_seq_cst);
      if (tSyncDepth > 0) {
        // Called from inside an immediate delivery: the walk this thread is
        // part of may still hold the delegate; free it later.
        _retiredDelegates.push_back(removed);
        removed = nullptr;
      }
    }
    _reclaimRetired();
  }
  if (removed) {
    // Publishers on other threads may still be calling it from an older
    // snapshot; they are short (immediate subscribers must not block).
    for (int waits = 0; !_staleTablesIdle(); ++waits) {
      if (waits < 64)
        std::this_thread::yield();
      else
        Poco::Thread::sleep(1);
    }
    delete removed;
  }
}

// ---- queued delivery ------------------------------------------------------------

void EventGenerator::_deliverAsync(_Event& event) {
  std::vector<std::shared_ptr<AsyncEntry>> subscribers;
  {
    Poco::FastMutex::ScopedLock lock(_asyncMutex);
    subscribers = _asyncEvent;
  }
  for (auto& e : subscribers) {
    Poco::Mutex::ScopedLock call(e->callMutex);
    if (!e->enabled) continue;
    try {
      e->delegate->notify(nullptr, event);
    } catch (const std::exception& ex) {
      reportSubscriberFailure(event, ex.what());
    } catch (...) {
      reportNotStdSubscriberFailure(event);
    }
  }
}

void EventGenerator::_handleLoop(EventQueue& queue, long periodMs) {
  while (_bRunning.load()) {
    _Event event;
    if (_hasNextAsyncEvent(queue) && _getNextAsyncEvent(queue, event)) _deliverAsync(event);
    Poco::Thread::sleep(periodMs);
  }
}

void EventGenerator::clearAsyncEventQueue() {
  _robotStatusQueue.clear();
  _controlStatusQueue.clear();
  _controlQueue.clear();
  _programQueue.clear();
  _generalQueue.clear();
}

// ---- diagnostics -----------------------------------------------------------------

int EventGenerator::syncDelegateCount() const { return _syncDelegates.load()->count; }

int EventGenerator::queuedEventCount(int type) const {
  switch (type) {
    case 2: return _robotStatusQueue.size();
    case 3: return _controlStatusQueue.size();
    case 4: return _controlQueue.size();
    case 5: return _programQueue.size();
    case 6: return _generalQueue.size();
    default: return 0;
  }
}

const Poco::Thread& EventGenerator::handlerThread(int type) const {
  switch (type) {
    case 2: return _robotStatusThread;
    case 3: return _controlStatusThread;
    case 4: return _controlThread;
    case 5: return _programThread;
    default: return _generalThread;
  }
}

}  // namespace Events
}  // namespace TOLMZorv
