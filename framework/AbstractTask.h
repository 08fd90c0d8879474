#pragma once
// Base of every task plug-in and the plug-in contract with the task host.
//
// The host creates the task through the plug-in's class manifest, sets its rate
// with _setRTRate, calls configure once, start, execute once per period on its
// real-time thread while the task is running, cleanup at the end, and destroys
// the object. For a task that started, periodsBegin comes on that thread before
// its first period and periodsEnd after its last. A task calls stop on itself
// to ask the host to end it.
#include <Poco/ClassLibrary.h>
#include <Poco/Manifest.h>
#include <Poco/MetaObject.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "framework/Version.h"
#include "framework/shmem.h"

namespace TOLMFramework {

class AbstractTask {
 public:
  AbstractTask(std::string taskName, const TOLMHelper::Version& v1, const TOLMHelper::Version& v2,
               std::string modelText);
  /// Forgets the attached blocks; they stay mapped and named until the process ends.
  virtual ~AbstractTask();
  virtual void start();
  virtual void stop();
  virtual void configure() = 0;
  virtual void execute() = 0;
  virtual void cleanup() = 0;
  /// The periodic thread's first and last word: its periods run in between
  /// (those of a thread the scheduler holds back are late, not over).
  virtual void periodsBegin() {}
  virtual void periodsEnd() {}

  int getRTRate() const { return rtRate; }
  void _setRTRate(int rate) { rtRate = rate; }
  bool isRunning() const { return running; }

  shmem* acquireSharedData(const std::string& blockName, uint32_t dataSize);
  void* acquireSharedDataPtr(const std::string& blockName, uint32_t dataSize);
  bool acquireSharedDataPtr(const std::string& blockName, uint32_t dataSize, void** dataPtr);

  std::string name;
  TOLMHelper::Version version1;
  TOLMHelper::Version version2;
  std::string model;
  std::atomic<bool> running{false};  // polled by the task's own threads
  std::vector<shmem*> shmems;
  std::vector<void*> shmemPtrs;
  int32_t rtRate = 0;
};

}  // namespace TOLMFramework

/// Exports the plug-in's class manifest builder: registers `TaskClass` under
/// `registrationName` when the host asks for a manifest of AbstractTask classes.
#define ZORV_TASK_PLUGIN(TaskClass, registrationName)                                                    \
  extern "C" bool POCO_LIBRARY_API pocoBuildManifest(Poco::ManifestBase* pManifest_) {                   \
    typedef Poco::Manifest<TOLMFramework::AbstractTask> _Manifest;                                       \
    if (std::string(pManifest_->className()) != typeid(_Manifest).name()) return false;                  \
    _Manifest* pManifest = static_cast<_Manifest*>(pManifest_);                                          \
    if (pManifest->find(registrationName) == pManifest->end())                                           \
      pManifest->insert(new Poco::MetaObject<TaskClass, TOLMFramework::AbstractTask>(registrationName)); \
    return true;                                                                                         \
  }
