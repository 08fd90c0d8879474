/*
 * Keeps a task's identity, its running flag and the shared memory blocks it attached. Both pointer
 * variants go through acquireSharedData, which records each block it obtains; start and stop only
 * switch the flag.
 */
#include "framework/AbstractTask.h"

#include <cstdio>

namespace TOLMFramework {

AbstractTask::AbstractTask(std::string taskName, const TOLMHelper::Version& v1, const TOLMHelper::Version& v2,
                           std::string modelText)
    : name(std::move(taskName)), version1(v1), version2(v2), model(std::move(modelText)) {}

AbstractTask::~AbstractTask() {
  shmems.clear();
  shmemPtrs.clear();
  std::printf("%s: Deallocation success!\n", name.c_str());
  std::fflush(stdout);
}

void AbstractTask::start() { running = true; }
void AbstractTask::stop() { running = false; }

shmem* AbstractTask::acquireSharedData(const std::string& blockName, uint32_t dataSize) {
  shmem* h = shmem_create_or_open(blockName.c_str(), dataSize);
  if (!h) {
    std::printf("%s task: Binding \"%s\" failed!\n", name.c_str(), blockName.c_str());
    return nullptr;
  }
  std::printf("%s task: Binding \"%s\" success!\n", name.c_str(), blockName.c_str());
  // Handle and data pointer are appended together, so equal indices in the two vectors belong to
  // the same block. A failed call adds to neither, and a repeated name adds another entry.
  shmems.push_back(h);
  shmemPtrs.push_back(shmem_ptr(h));
  return h;
}

void* AbstractTask::acquireSharedDataPtr(const std::string& blockName, uint32_t dataSize) {
  shmem* h = acquireSharedData(blockName, dataSize);
  return h ? shmem_ptr(h) : nullptr;
}

bool AbstractTask::acquireSharedDataPtr(const std::string& blockName, uint32_t dataSize, void** dataPtr) {
  shmem* h = acquireSharedData(blockName, dataSize);
  if (!h) return false;
  // The caller's pointer is left unchanged on failure; a null dataPtr just attaches the block.
  if (dataPtr) *dataPtr = shmem_ptr(h);
  return true;
}

}  // namespace TOLMFramework
