/*
 * Attaches to a shared-memory block, either through a handle the caller already has or by name,
 * and records its address, name and size for the checked access in the header. Both ways end by
 * opening a semaphore named after the block, so name must be set first. Failures throw, leaving no
 * half-built manager.
 */
#include "framework/ShmemManager.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/Settings.h"

namespace TOLMFramework {

ShmemManager::ShmemManager(shmem* h) : handle(h) {
  if (!h || !shmem_ptr(h)) throw std::runtime_error("Invalid Address");
  data = static_cast<unsigned char*>(shmem_ptr(h));
  name = shmem_get_name(h);
  size = shmem_get_size(h);
  valid = true;
  openSemaphore();
}

ShmemManager::ShmemManager(const std::string& blockName, uint32_t dataSize) : name(blockName) {
  valid = false;
  handle = shmem_create_or_open(blockName.c_str(), dataSize);
  if (!handle) {
    std::printf("ShmemManager: Binding \"%s\" failed!\n", blockName.c_str());
    throw std::runtime_error("Binding shared memory failed");
  }
  std::printf("ShmemManager: Binding \"%s\" success!\n", blockName.c_str());
  data = static_cast<unsigned char*>(shmem_ptr(handle));
  if (!data) {
    std::printf("ShmemManager: Invalid Address for \"%s\"!\n", blockName.c_str());
    throw std::runtime_error("Invalid Address");
  }
  // The block's own reported size, not dataSize, is the limit that fits() checks against.
  size = shmem_get_size(handle);
  openSemaphore();
}

ShmemManager::~ShmemManager() {
  if (sem != SEM_FAILED) sem_close(sem);
}

void ShmemManager::openSemaphore() {
  // A block named "abc" gives "/abc_sem" before objectName() is applied.
  const std::string semName = TOLMPlatform::Settings::objectName("/" + name + "_sem");
  sem = sem_open(semName.c_str(), O_CREAT | O_RDWR, 0666, 1);
  if (sem == SEM_FAILED) {
    std::fprintf(stderr, "ShmemManager : Semaphore creation is failed. errno=%d\n", errno);
    throw std::runtime_error("Semaphore cannot be created");
  }
  sem_unlink(semName.c_str());
}

}  // namespace TOLMFramework
