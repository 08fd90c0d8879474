/*
 * Tries the configured listening address by binding a short-lived TCP socket to it, and words a
 * refusal in `why`, which stays untouched on success.
 */
#include "platform/BindAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TOLMPlatform {
namespace Settings {

bool bindAddressUsable(std::string& why) {
  uint32_t address = 0;
  if (!bindAddress(address)) {
    why = "is not an IPv4 address";
    return false;
  }
  if (address == htonl(INADDR_ANY)) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot be tried: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  // Port 0 lets the system pick a free port, so a port already in use cannot fail the trial.
  addr.sin_port = 0;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // Saved first, since close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (bound) return true;
  why = error == EADDRNOTAVAIL ? std::string("is not an address of this machine")
                               : std::string("cannot be bound: ") + std::strerror(error);
  return false;
}

}  // namespace Settings
}  // namespace TOLMPlatform
