/*
 * Runs one fuzz input through a live server over a local socket pair and parses all that comes
 * back. One thread sends the input, a second collects the answers, and the calling thread serves
 * the other end until the server is done. The server, controller and shared memory are built on
 * the first input and reused, so the flags a request sets on the controller are put back after
 * each run.
 */
#include "services/tests/fuzz/DcpStreamFuzz.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "platform/devices/CommandRunner.h"
#include "services/dcp/DedicatedTCPServer.h"

namespace DcpFuzz {
namespace {

std::atomic<long> frames{0};

struct World {
  World() {
    ::setenv("ZORV_DELAY_SCALE", "0.001", 1);
    TOLMPlatform::setCommandRunner(&runner);  // the brake tool never starts
    shm = std::make_unique<TOLMFramework::ShmemManager>("dcpFuzzSHM", TOLMZorv::SharedData::kZorvShmSize);
    controller = std::make_unique<TOLMZorv::ZorvController>();
    TOLMZorv::HRI::SmartIOManager::getInstance()->setShmemManager(shm.get());
    server = std::make_unique<TOLMZorv::Service::DedicatedTCPServer>(0);
    server->controller = controller.get();
    server->shmemManager = shm.get();
    server->directVariableManager.reset(new TOLMZorv::SharedData::DirectVariableManager(*shm));
  }
  TOLMPlatform::FakeCommandRunner runner;
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<TOLMZorv::ZorvController> controller;
  std::unique_ptr<TOLMZorv::Service::DedicatedTCPServer> server;
};

World& world() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

/// Reads answers until the server closes its end; aborts on a malformed one.
void drain(int fd) {
  std::vector<uint8_t> buffer;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    buffer.insert(buffer.end(), chunk, chunk + r);
  }
  size_t at = 0;
  while (buffer.size() - at >= 56) {
    const uint8_t* h = buffer.data() + at;
    int32_t size;
    int32_t cmd;
    // Offset 38 is not a multiple of 4, so the fields are copied out instead of being read through
    // a cast pointer.
    std::memcpy(&size, h + 38, 4);
    std::memcpy(&cmd, h + 52, 4);
    // The 11 bytes compared are the ten visible characters and the NUL after them.
    if (std::memcmp(h, "TOLM-Zorv7\0", 11) != 0 || h[33] != 0x12 || h[32] != 2 || size < 0 || size > 200 ||
        (cmd == 9999 && size != 4 && size != 0)) {
      std::fprintf(stderr, "malformed answer at %zu (size %d, cmd %d)\n", at, size, cmd);
      std::abort();
    }
    at += 56 + static_cast<size_t>(size);
    ++frames;
  }
  if (at != buffer.size()) {
    std::fprintf(stderr, "answer stream ends inside a frame (%zu of %zu)\n", at, buffer.size());
    std::abort();
  }
}

}  // namespace

long answeredFrames() { return frames.load(); }

int dcpStreamFuzzOne(const uint8_t* data, size_t size) {
  World& w = world();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread client([&] {
    size_t sent = 0;
    while (sent < size) {
      // The server may close its end before the input is used up; MSG_NOSIGNAL turns the SIGPIPE
      // this would raise into a failed send, which ends the loop.
      const ssize_t r = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  // Answers are read while the server is still serving, since a full socket buffer could otherwise
  // block it in a send with nobody reading.
  std::thread reader([&] { drain(fds[1]); });
  w.server->serveSocket(fds[0]);  // closes fds[0]
  client.join();
  // Both threads use fds[1], so it is closed after the two joins.
  reader.join();
  ::close(fds[1]);
  // What a request left behind must not carry into the next input.
  w.controller->emergencyLatch = false;
  w.controller->moving = false;
  return 0;
}

}  // namespace DcpFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return DcpFuzz::dcpStreamFuzzOne(data, size);
}
