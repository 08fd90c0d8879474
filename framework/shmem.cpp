#include "framework/shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Settings.h"

namespace {

// Blocks stay mapped until the process ends and their handles are usually
// dropped by their users; keep every open handle listed so that it stays
// reachable (and leak checkers see it as such).
std::mutex liveMutex;
std::vector<shmem*>& liveHandles() {
  static std::vector<shmem*>* v = new std::vector<shmem*>;
  return *v;
}
void track(shmem* h) {
  std::lock_guard<std::mutex> lock(liveMutex);
  liveHandles().push_back(h);
}
void untrack(shmem* h) {
  std::lock_guard<std::mutex> lock(liveMutex);
  auto& v = liveHandles();
  v.erase(std::remove(v.begin(), v.end(), h), v.end());
}

enum class OpenResult { Ok, InvalidHeader, SizeMismatch, Failed };

std::string objectPath(const char* name) { return TOLMPlatform::Settings::objectName(std::string("/") + name); }

shmem* newHandle(const char* name, uint32_t size) {
  auto* h = static_cast<shmem*>(std::calloc(1, sizeof(shmem)));
  if (!h) return nullptr;
  h->name = strdup(name);
  if (!h->name) {
    std::free(h);
    return nullptr;
  }
  h->map = MAP_FAILED;
  h->fd = -1;
  h->size = size;
  h->created = false;
  return h;
}

void freeHandle(shmem* h) {
  if (!h) return;
  if (h->map != MAP_FAILED && h->map) munmap(h->map, static_cast<size_t>(h->size) + SHMEM_HEADER_SIZE);
  if (h->fd >= 0) close(h->fd);
  std::free(h->name);
  std::free(h);
}

// Creator: size the new object, map it and write the header.
bool initCreated(shmem* h) {
  const size_t total = static_cast<size_t>(h->size) + SHMEM_HEADER_SIZE;
  if (ftruncate(h->fd, static_cast<off_t>(total)) != 0) return false;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
  if (m == MAP_FAILED) return false;
  h->map = m;
  auto* bytes = static_cast<unsigned char*>(m);
  std::memcpy(bytes, "SMEM", 4);
  const uint64_t size64 = h->size;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(size64 >> (8 * i));
  return true;
}

// Opener: check the header through the descriptor first, so that an object too
// short for the header (or for the data) is refused instead of faulting.
OpenResult checkAndMapOpened(shmem* h) {
  struct stat st;
  if (fstat(h->fd, &st) != 0) return OpenResult::Failed;
  unsigned char header[SHMEM_HEADER_SIZE];
  if (st.st_size < static_cast<off_t>(SHMEM_HEADER_SIZE) ||
      pread(h->fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SMEM", 4) != 0) {
    std::fprintf(stderr, "shmem(\"%s\", %d) failed: invalid header\n", h->name, static_cast<int>(h->size));
    return OpenResult::InvalidHeader;
  }
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(header[8 + i]) << (8 * i);
  if (stored != h->size) {
    std::fprintf(stderr, "shmem(\"%s\", %d) failed: size mismatch (found %d)\n", h->name, static_cast<int>(h->size),
                 static_cast<int>(static_cast<uint32_t>(stored)));
    return OpenResult::SizeMismatch;
  }
  const size_t total = static_cast<size_t>(h->size) + SHMEM_HEADER_SIZE;
  if (st.st_size < static_cast<off_t>(total)) {
    // The header claims more data than the object holds: never map past its end.
    std::fprintf(stderr, "shmem(\"%s\", %d) failed: invalid header\n", h->name, static_cast<int>(h->size));
    return OpenResult::InvalidHeader;
  }
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
  if (m == MAP_FAILED) return OpenResult::Failed;
  h->map = m;
  return OpenResult::Ok;
}

shmem* createOrOpen(const char* name, uint32_t size, OpenResult* why) {
  *why = OpenResult::Failed;
  if (!name) return nullptr;
  shmem* h = newHandle(name, size);
  if (!h) return nullptr;
  const std::string path = objectPath(name);

  // The object may vanish between a failed exclusive create and the open; try
  // the pair a few times rather than leave an empty object behind with O_CREAT.
  for (int attempt = 0; attempt < 3; ++attempt) {
    h->fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (h->fd >= 0) {
      h->created = true;
      if (!initCreated(h)) {
        shm_unlink(path.c_str());
        freeHandle(h);
        return nullptr;
      }
      *why = OpenResult::Ok;
      track(h);
      return h;
    }
    if (errno != EEXIST) break;
    h->fd = shm_open(path.c_str(), O_RDWR, 0600);
    if (h->fd >= 0) break;
    if (errno != ENOENT) break;
  }
  if (h->fd < 0) {
    freeHandle(h);
    return nullptr;
  }
  h->created = false;
  *why = checkAndMapOpened(h);
  if (*why != OpenResult::Ok) {
    freeHandle(h);
    return nullptr;
  }
  track(h);
  return h;
}

}  // namespace

extern "C" {

shmem* shmem_create_or_open(const char* name, uint32_t size) {
  OpenResult why;
  return createOrOpen(name, size, &why);
}

shmem* shmem_create_or_recreate(const char* name, uint32_t size) {
  OpenResult why;
  shmem* h = createOrOpen(name, size, &why);
  if (h || (why != OpenResult::InvalidHeader && why != OpenResult::SizeMismatch)) return h;
  std::fprintf(stderr, "shmem(\"%s\", %d): removing the unusable block and creating it again\n", name,
               static_cast<int>(size));
  shm_unlink(objectPath(name).c_str());
  return createOrOpen(name, size, &why);
}

void shmem_close(shmem* handle) {
  if (!handle) return;
  untrack(handle);
  const std::string path = objectPath(handle->name);
  if (handle->map != MAP_FAILED && handle->map)
    munmap(handle->map, static_cast<size_t>(handle->size) + SHMEM_HEADER_SIZE);
  handle->map = MAP_FAILED;
  if (handle->fd >= 0) close(handle->fd);
  handle->fd = -1;
  shm_unlink(path.c_str());
  std::free(handle->name);
  std::free(handle);
}

void* shmem_ptr(shmem* handle) {
  if (!handle || handle->map == MAP_FAILED || !handle->map) return nullptr;
  return static_cast<unsigned char*>(handle->map) + SHMEM_HEADER_SIZE;
}

const char* shmem_get_name(shmem* handle) { return handle ? handle->name : ""; }

uint32_t shmem_get_size(shmem* handle) { return handle ? handle->size : 0; }

int shmem_was_created(shmem* handle) { return handle && handle->created ? 1 : 0; }

}  // extern "C"
