// Stand-in for the EtherCAT master's command-line tool on the simulated
// hardware. It answers the two commands the system runs:
//
//   ethercattool -p<position> upload -t string 0x100a 0
//       the board's firmware text from the simulated robot's description
//       (no text: no answer);
//   ethercattool download -p<position> -t uint32 0x60fe 0x2 <value>
//       a drive's brake output (positions 1-6; 0xAAAA frees the brake of a
//       drive that is not enabled, 0x0 holds it), written on the simulated
//       bus of another process through the shared control block: the bus
//       applies it at its next cycle and reports the drive's answer.
//
// Everything else is refused with a line on standard error and exit status 1,
// as is a download when no simulated bus runs or it does not answer.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace {

using namespace ZorvSimulation;

/// How long a download waits for the bus to take it, s.
constexpr double kDownloadTimeout = 5.0;

/// The drives' brake output.
constexpr unsigned long kBrakeIndex = 0x60FE, kBrakeSubindex = 2;

__attribute__((format(printf, 1, 2))) int refuse(const char* format, ...) {
  std::fprintf(stderr, "ethercattool (simulated): ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  return 1;
}

/// A whole unsigned number up to `max`: decimal, or hexadecimal with 0x when
/// `base` is 0.
bool toNumber(const char* s, unsigned long max, unsigned long& v, int base = 0) {
  if (!s || !*s || *s == '-' || *s == '+' || *s == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long x = std::strtoul(s, &end, base);
  if (errno || end == s || *end || x > max) return false;
  v = x;
  return true;
}

int upload(long position, const std::vector<const char*>& args, const char* type) {
  unsigned long index = 0, sub = 0;
  if (args.size() != 3 || !type || std::strcmp(type, "string") != 0 || !toNumber(args[1], 0xFFFF, index) ||
      index != 0x100A || !toNumber(args[2], 0xFF, sub) || sub != 0)
    return refuse("only \"-p<n> upload -t string 0x100a 0\" is answered");
  if (position < 0 || position > 7) return refuse("no slave at position %ld", position);
  const std::string text = SimulatedRobot::installed().firmware[position];
  if (!text.empty()) std::printf("%s\n", text.c_str());
  return 0;
}

int download(long position, const std::vector<const char*>& args, const char* type) {
  if (args.size() != 4 || !type) return refuse("usage: download -p<position> -t uint32 0x60fe 0x2 <value>");
  if (std::strcmp(type, "uint32") != 0) return refuse("type %s: only uint32 is downloaded", type);
  unsigned long index = 0, sub = 0, value = 0;
  if (!toNumber(args[1], 0xFFFF, index) || !toNumber(args[2], 0xFF, sub))
    return refuse("malformed object \"%s %s\"", args[1], args[2]);
  if (index != kBrakeIndex || sub != kBrakeSubindex)
    return refuse("no object 0x%04lx:%02lx here: only the drives' brake output 0x60fe:2 is downloaded", index, sub);
  if (!toNumber(args[3], 0xFFFFFFFFul, value)) return refuse("malformed uint32 value \"%s\"", args[3]);
  if (position < 1 || position > 6) return refuse("no drive at position %ld (the drives are at 1-6)", position);

  SimControlBlock* block = simControlBlock();
  if (!block || !simBusRunning(*block)) return refuse("no simulated bus is running");
  SimCommand c{};
  c.code = kSimSdoDownload;
  c.target = static_cast<int32_t>(position);
  c.i[0] = static_cast<int32_t>(index);
  c.i[1] = static_cast<int32_t>(sub);
  c.i[2] = static_cast<int32_t>(static_cast<uint32_t>(value));
  c.i[3] = 4;
  const int32_t result = sendSimCommand(*block, c, kDownloadTimeout);
  if (result == kSimOk) return 0;
  char text[96];
  if (result > 0)
    std::snprintf(text, sizeof text, "SDO download aborted with code 0x%08X", static_cast<unsigned>(result));
  else if (result == kSimNoAnswer)
    std::snprintf(text, sizeof text, "the drive at position %ld did not answer", position);
  else if (result == kSimNoBus)
    std::snprintf(text, sizeof text, "no simulated bus took the request");
  else if (result == kSimMailboxBusy)
    std::snprintf(text, sizeof text, "the simulated bus's mailbox stayed busy");
  else
    std::snprintf(text, sizeof text, "the simulated bus refused the request (%d)", static_cast<int>(result));
  return refuse("%s", text);
}

}  // namespace

int main(int argc, char** argv) {
  // Options may stand before or after the command, as with the real tool.
  long position = -1;
  const char* type = nullptr;
  std::vector<const char*> args;
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    if (std::strncmp(a, "-p", 2) == 0) {
      const char* number = a[2] ? a + 2 : (k + 1 < argc ? argv[++k] : "");
      unsigned long p = 0;
      if (!toNumber(number, 0xFFFF, p, 10)) return refuse("malformed position \"%s\"", number);
      position = static_cast<long>(p);
    } else if (std::strcmp(a, "-t") == 0) {
      if (k + 1 >= argc) return refuse("-t needs a type");
      type = argv[++k];
    } else {
      args.push_back(a);
    }
  }
  if (!args.empty() && position >= 0) {
    if (std::strcmp(args[0], "upload") == 0) return upload(position, args, type);
    if (std::strcmp(args[0], "download") == 0) return download(position, args, type);
  }
  return refuse(
      "only \"-p<n> upload -t string 0x100a 0\" and \"download -p<n> -t uint32 0x60fe 0x2 <value>\" are answered");
}
