#pragma once
// Life cycle shared by the process-wide managers (smart IO, Modbus client, user
// configuration, tools):
//   create()  builds the one instance, once, and registers its destruction at
//             process exit;
//   get()     the instance, built on first use; asked for after its
//             destruction (a late user during exit) it is rebuilt in place and
//             its destruction registered again;
//   kill()    runs the destructor (at most once per construction).
// The instance lives in static storage, so its address never changes and a
// pointer kept by a user stays valid across a rebuild.
//
// Threads: any. The fast path of get() is one atomic load; construction and
// destruction are serialised by a mutex. The destructor runs outside the mutex,
// so a manager's destructor may itself ask for another manager.
//
// A manager declares `friend class ManagerSingleton<Manager>;` and keeps its
// constructor and destructor private.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace TOLMZorv {
namespace HRI {

template <class T>
class ManagerSingleton {
 public:
  static void create() {
    std::lock_guard<std::mutex> lock(mutex());
    if (instance().load(std::memory_order_acquire) == nullptr) build();
  }

  static T* get() {
    T* t = instance().load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> lock(mutex());
    t = instance().load(std::memory_order_acquire);
    if (!t) t = build();
    return t;
  }

  static void kill() {
    T* t = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex());
      t = instance().load(std::memory_order_acquire);
      if (!t || killing()) return;
      killing() = true;
    }
    // Not under the mutex: the destructor may ask for other managers. Until it
    // returns, a late get() still finds the instance it is tearing down.
    t->~T();
    std::lock_guard<std::mutex> lock(mutex());
    instance().store(nullptr, std::memory_order_release);
    destroyedFlag().store(true, std::memory_order_release);
    killing() = false;
  }

  /// True after kill() and before the next construction.
  static bool destroyed() { return destroyedFlag().load(std::memory_order_acquire); }

 private:
  static T* build() {
    T* t = new (storage()) T();
    destroyedFlag().store(false, std::memory_order_release);
    instance().store(t, std::memory_order_release);
    std::atexit(&ManagerSingleton::kill);
    return t;
  }

  static void* storage() {
    alignas(T) static unsigned char bytes[sizeof(T)];
    return bytes;
  }
  static std::atomic<T*>& instance() {
    static std::atomic<T*> p{nullptr};
    return p;
  }
  static std::atomic<bool>& destroyedFlag() {
    static std::atomic<bool> d{false};
    return d;
  }
  static bool& killing() {
    static bool k = false;
    return k;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

}  // namespace HRI
}  // namespace TOLMZorv
