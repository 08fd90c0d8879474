// An outside program that commands the controller through the shared-memory
// command block, as programs on the control box do. It knows nothing of the
// controller's code: it maps the block by its POSIX name and works from the
// block's published layout (a 64-byte header "SMEM" with the data size at
// offset 8; request byte at 0x400000 + code, acknowledge byte at
// 0x420000 + code, arguments at their offsets, all counted from the data).
//
//   shm_command_writer <object name> <step>...
// Steps, run in order:
//   i32:<off>=<n>            int32 argument at data offset <off> (hex or decimal)
//   f64:<off>=<x>[,<x>...]   doubles ("nan", "inf" and "-inf" are numbers here)
//   txt:<off>=<text>         text bytes, without a NUL
//   fill:<off>=<n>,<c>       n bytes of the character c (no NUL)
//   ack:<code>=<v>           writes the acknowledge byte (a stale answer)
//   raise:<code>             raises the request byte
//   wait:<code>              waits (10 s at most) for the request byte to go
//                            back to 0, then prints "ack <code> <value>"
//   cmd:<code>               clears the acknowledge, raises, waits, prints
//   latency:<code>=<n>       n round trips of cmd; prints
//                            "latency <code> <min> <median> <max>" in µs
//   r32:<off>                prints "i32 <off> <n>": the int32 at data offset <off>
//   r64:<off>                prints "f64 <off> <x>": the double there, in full precision
//   sleep:<ms>
//   timeout:<ms>             how long the later waits last (default 10 s)
// A wait that times out prints "timeout <code>". Exit status 0 unless the
// block cannot be mapped or a step is malformed (2).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kHeader = 64;
constexpr uint64_t kRequest = 0x400000;
constexpr uint64_t kAcknowledge = 0x420000;

uint8_t* data = nullptr;
uint64_t dataSize = 0;
long waitLimitMs = 10000;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "shm_command_writer: %s\n", why.c_str());
  std::exit(2);
}

uint64_t number(const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') fail("not a number: " + text);
  return v;
}

uint8_t* at(uint64_t offset, uint64_t length) {
  if (offset + length > dataSize) fail("outside the block: " + std::to_string(offset));
  return data + offset;
}

volatile uint8_t* byteAt(uint64_t offset) { return at(offset, 1); }

/// Waits for the request byte to return to 0; the acknowledge, or -1.
int waitServed(uint64_t code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
  while (__atomic_load_n(const_cast<uint8_t*>(byteAt(kRequest + code)), __ATOMIC_ACQUIRE) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return *byteAt(kAcknowledge + code);
}

void raise(uint64_t code) { __atomic_store_n(const_cast<uint8_t*>(byteAt(kRequest + code)), 1, __ATOMIC_RELEASE); }

void printServed(uint64_t code, int ack) {
  if (ack < 0)
    std::printf("timeout 0x%03llx\n", static_cast<unsigned long long>(code));
  else
    std::printf("ack 0x%03llx %d\n", static_cast<unsigned long long>(code), ack);
  std::fflush(stdout);
}

void step(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) fail("bad step: " + s);
  const std::string verb = s.substr(0, colon);
  std::string rest = s.substr(colon + 1);
  std::string value;
  const size_t eq = rest.find('=');
  if (eq != std::string::npos) {
    value = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
  }
  if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(rest)));
    return;
  }
  if (verb == "timeout") {
    waitLimitMs = static_cast<long>(number(rest));
    return;
  }
  const uint64_t where = number(rest);
  if (verb == "i32") {
    const int32_t v = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
    std::memcpy(at(where, 4), &v, 4);
  } else if (verb == "f64") {
    uint64_t off = where;
    size_t start = 0;
    while (start <= value.size()) {
      const size_t comma = value.find(',', start);
      const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const double v = std::strtod(item.c_str(), nullptr);
      std::memcpy(at(off, 8), &v, 8);
      off += 8;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (verb == "r32") {
    int32_t v;
    std::memcpy(&v, at(where, 4), 4);
    std::printf("i32 %s %d\n", rest.c_str(), v);
    std::fflush(stdout);
  } else if (verb == "r64") {
    double v;
    std::memcpy(&v, at(where, 8), 8);
    std::printf("f64 %s %.17g\n", rest.c_str(), v);
    std::fflush(stdout);
  } else if (verb == "txt") {
    std::memcpy(at(where, value.size()), value.data(), value.size());
  } else if (verb == "fill") {
    const size_t comma = value.find(',');
    if (comma == std::string::npos || comma + 1 >= value.size()) fail("bad fill: " + s);
    const uint64_t n = number(value.substr(0, comma));
    std::memset(at(where, n), value[comma + 1], n);
  } else if (verb == "ack") {
    *byteAt(kAcknowledge + where) = static_cast<uint8_t>(number(value));
  } else if (verb == "raise") {
    raise(where);
  } else if (verb == "wait") {
    printServed(where, waitServed(where));
  } else if (verb == "cmd") {
    *byteAt(kAcknowledge + where) = 0xEE;
    raise(where);
    printServed(where, waitServed(where));
  } else if (verb == "latency") {
    const uint64_t n = number(value);
    std::vector<double> us;
    for (uint64_t i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      raise(where);
      if (waitServed(where) < 0) {
        printServed(where, -1);
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    std::printf("latency 0x%03llx %.0f %.0f %.0f\n", static_cast<unsigned long long>(where), us.front(),
                us[us.size() / 2], us.back());
    std::fflush(stdout);
  } else {
    fail("unknown step: " + s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: shm_command_writer <object name> <step>...");
  const int fd = shm_open(argv[1], O_RDWR, 0);
  if (fd < 0) fail(std::string("cannot open ") + argv[1]);
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kHeader) fail("no header");
  void* base = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) fail("cannot map");
  const uint8_t* header = static_cast<const uint8_t*>(base);
  if (std::memcmp(header, "SMEM", 4) != 0) fail("not a block");
  std::memcpy(&dataSize, header + 8, 8);
  if (dataSize + kHeader > static_cast<uint64_t>(st.st_size)) fail("size mismatch");
  data = static_cast<uint8_t*>(base) + kHeader;
  for (int i = 2; i < argc; ++i) step(argv[i]);
  munmap(base, st.st_size);
  return 0;
}
