#pragma once
// The process-wide event bus.
//
// Types 0 and 1 are delivered at once, in the publisher's thread, through a
// table of at most 16 subscribers; types 2 to 6 go into a 40-event ring queue
// per type (the oldest overwritten) that a handler thread of the type drains,
// one event per poll: type 2 every 1 ms at FIFO 90, type 4 every 1 ms at FIFO
// 89, type 5 every 5 ms and type 6 every 10 ms at default scheduling. Type 3 is
// queued and never delivered. Every subscriber receives every event and looks
// at type and code itself.
//
// Publishing never takes a lock and never allocates: the immediate table is an
// immutable snapshot that subscribe and unsubscribe replace, and the queues are
// the lock-free producer side of Queue.
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/Event.h"
#include "framework/EventDelegate.h"
#include "framework/Queue.h"

namespace TOLMZorv {
namespace Events {

class EventGenerator {
 public:
  static constexpr int kMaxSyncDelegates = 16;
  static constexpr int kQueueCapacity = 40;
  typedef Utils::Queue<_Event, kQueueCapacity> EventQueue;

  /// Constructs the one instance on the first call; it is destroyed at exit.
  static void createInstance();
  /// The instance, created on first use and rebuilt in place when something
  /// asks for it after its destruction at exit.
  static EventGenerator* getInstance();
  /// Destroys the instance (joins its handler threads).
  static void killInstance();

  /// Numbers and delivers the event. Events with type or code -1 are dropped
  /// unnumbered, types above 6 are numbered and dropped. Any thread, including
  /// the real-time cycle.
  void publishEvent(_Event event);

  /// Adds (object, method) to both delivery paths; a 17th subscriber gets the
  /// queued types only.
  template <class T>
  void subscribe(T* object, void (T::*method)(const void*, _Event&)) {
    _subscribe(EventDelegate<T>(object, method));
  }
  /// Removes (object, method) from both paths. When it returns, no other thread
  /// is inside a call of it (a call on the unsubscribing thread itself may be).
  template <class T>
  void unsubscribe(T* object, void (T::*method)(const void*, _Event&)) {
    _unsubscribe(EventDelegate<T>(object, method));
  }

  /// Empties the five queues.
  void clearAsyncEventQueue();

  /// Number of subscribers in the immediate-delivery table.
  int syncDelegateCount() const;
  /// Events waiting in the queue of `type` (2..6); 0 for other types.
  int queuedEventCount(int type) const;
  /// The handler thread of `type` (2..6).
  const Poco::Thread& handlerThread(int type) const;
  /// Makes `last` the last stamped number, so the next event gets last + 1
  /// (for tests of the wrap-around).
  void _setLastSequence(int32_t last) { _seq.store(last); }

  ~EventGenerator();
  EventGenerator(const EventGenerator&) = delete;
  EventGenerator& operator=(const EventGenerator&) = delete;

 private:
  EventGenerator();

  struct SyncTable {
    AbstractEventDelegate* entries[kMaxSyncDelegates] = {};
    int count = 0;
    std::atomic<int> readers{0};
  };
  struct AsyncEntry;

  void _subscribe(const AbstractEventDelegate& delegate);
  void _unsubscribe(const AbstractEventDelegate& delegate);
  SyncTable* _freeSyncTable(const SyncTable* current);
  bool _staleTablesIdle() const;
  void _reclaimRetired();
  void _notifySync(_Event& event);
  void _deliverAsync(_Event& event);

  void _initHeadlingThreads();
  void _startHandler(Poco::Thread& thread, Poco::Runnable& adapter, int fifoPriority, const char* what);
  void _addAsyncEvent(EventQueue& queue, const _Event& event) { queue.push(event); }
  bool _hasNextAsyncEvent(const EventQueue& queue) const { return queue.size() != 0; }
  bool _getNextAsyncEvent(EventQueue& queue, _Event& event) { return queue.pop(event); }
  void _handleLoop(EventQueue& queue, long periodMs);
  void _handleRobotStatusEvent() { _handleLoop(_robotStatusQueue, 1); }
  void _handleControlStatusEvent() { _handleLoop(_controlStatusQueue, 5); }
  void _handleControlEvent() { _handleLoop(_controlQueue, 1); }
  void _handleProgramEvent() { _handleLoop(_programQueue, 5); }
  void _handleGeneralEvent() { _handleLoop(_generalQueue, 10); }

  std::atomic<bool> _bRunning{true};

  // Immediate delivery: publishers walk the current snapshot while counting
  // themselves in its `readers`; writers build the next snapshot in an idle
  // table of the pool and free a removed delegate only once no walk of an
  // older snapshot remains. The pool never shrinks, so a late reader only
  // ever touches live memory.
  static constexpr int kSyncTablePool = 8;
  SyncTable _syncTables[kSyncTablePool];
  std::atomic<SyncTable*> _syncDelegates{nullptr};
  std::vector<AbstractEventDelegate*> _retiredDelegates;
  Poco::Mutex _subscribeMutex;

  // Queued delivery, in subscription order.
  std::vector<std::shared_ptr<AsyncEntry>> _asyncEvent;
  Poco::FastMutex _asyncMutex;

  EventQueue _robotStatusQueue;
  EventQueue _controlStatusQueue;
  EventQueue _controlQueue;
  EventQueue _programQueue;
  EventQueue _generalQueue;

  Poco::RunnableAdapter<EventGenerator> _robotStatusRunnable;
  Poco::RunnableAdapter<EventGenerator> _controlStatusRunnable;
  Poco::RunnableAdapter<EventGenerator> _controlRunnable;
  Poco::RunnableAdapter<EventGenerator> _programRunnable;
  Poco::RunnableAdapter<EventGenerator> _generalRunnable;
  Poco::Thread _robotStatusThread;
  Poco::Thread _controlStatusThread;  // never started
  Poco::Thread _controlThread;
  Poco::Thread _programThread;
  Poco::Thread _generalThread;

  std::atomic<int32_t> _seq{0};

  static std::atomic<EventGenerator*> _gInstance;
  static std::atomic<bool> _bDestroyed;
};

}  // namespace Events
}  // namespace TOLMZorv
