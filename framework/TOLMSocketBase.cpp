/*
 * Brings a protocol socket up in a fixed order: the mode flags first, then the socket, then the
 * receive thread unless noWatch is 1. The overloads taking a text port convert it and forward to
 * the integer ones. Success is 1 from startServer but 0 from connect.
 */
#include "framework/TOLMSocketBase.h"

#include <Poco/Thread.h>

#include <cstdio>
#include <cstdlib>

namespace TOLMHelper {

TOLMSocketBase::TOLMSocketBase() { GetLocalAddress(_localAddress, sizeof(_localAddress)); }

// Joined here because the thread calls virtual operations that this class overrides; by the time
// the base destructor runs, those overrides are gone.
TOLMSocketBase::~TOLMSocketBase() { _stopThread(); }

void TOLMSocketBase::OnEvent(unsigned int event, void*) {
  static const char* const texts[] = {"One client has connected to server",
                                      "Connection failed or Server is not running", "Connection abandoned",
                                      "Zero Length Message", "A client without a handshake gave way to the next one"};
  if (event < sizeof texts / sizeof texts[0]) {
    std::printf("%s\n", texts[event]);
    std::fflush(stdout);
  }
}

int TOLMSocketBase::startServer(int smartAddressing, int port, char noWatch) {
  SetServerState(true);
  GetLocalAddress(_localAddress, sizeof(_localAddress));
  SetSmartAddressing(smartAddressing != 0);
  const bool created = CreateSocket(port);
  _noWatch = noWatch;
  if (noWatch != 1 && created) return WatchComm() ? 1 : 0;
  return created ? 1 : 0;
}

int TOLMSocketBase::startServer(int smartAddressing, const char* port, char noWatch) {
  // Base 0 lets the prefix choose the radix: "0x1F90" gives 8080, "010" gives 8; null gives 0.
  return startServer(smartAddressing, port ? static_cast<int>(std::strtol(port, nullptr, 0)) : 0, noWatch);
}

int TOLMSocketBase::connect(const char* host, int port, char noWatch) {
  SetServerState(false);
  SetSmartAddressing(false);
  const bool connected = ConnectTo(host, port);
  _noWatch = noWatch;
  if (noWatch == 1) return connected ? 0 : -1;
  if (!connected) return -1;
  return WatchComm() ? 0 : -1;
}

int TOLMSocketBase::connect(const char* host, const char* port, char noWatch) {
  return connect(host, port ? static_cast<int>(std::strtol(port, nullptr, 0)) : 0, noWatch);
}

bool TOLMSocketBase::waitForConnection(unsigned int milliseconds) const {
  for (unsigned int i = 0; i < milliseconds; ++i) {
    if (hasConnection()) return true;
    Poco::Thread::sleep(1);
  }
  // Catches a handshake completed during the last sleep; with 0 milliseconds this is the only
  // check.
  return hasConnection();
}

}  // namespace TOLMHelper
