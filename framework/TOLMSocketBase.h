#pragma once
// The layer the protocol sockets derive from: server start, client connect and
// the connection event texts.
#include "framework/SocketComm.h"

namespace TOLMHelper {

class TOLMSocketBase : public CSocketComm {
 public:
  TOLMSocketBase();
  ~TOLMSocketBase() override;

  /// Prints the text of events 0 to 4 as one line on standard output.
  void OnEvent(unsigned int event, void* data) override;
  /// Whether the protocol's handshake is complete; false in the base. A
  /// server's client that has not completed it gives way to a waiting client
  /// once its grace has passed (see CSocketComm).
  virtual bool hasConnection() const { return false; }

  /// Listens on the port on all interfaces and, unless noWatch is 1, starts
  /// the receive thread. 1 when the server runs (or listens, with noWatch 1),
  /// else 0; a port in use raises the network library's exception.
  int startServer(int smartAddressing, int port, char noWatch = 0);
  int startServer(int smartAddressing, const char* port, char noWatch = 0);
  /// Connects and, unless noWatch is 1, starts the receive thread: 0 on
  /// success, -1 on failure.
  int connect(const char* host, int port, char noWatch = 0);
  int connect(const char* host, const char* port, char noWatch = 0);
  /// Polls hasConnection once per millisecond for at most `milliseconds`;
  /// answers whether the connection is there.
  bool waitForConnection(unsigned int milliseconds) const;

  char _localAddress[1024] = {};
  char _noWatch = 0;

 protected:
  bool _clientHoldsItsPlace() const override { return hasConnection(); }
};

}  // namespace TOLMHelper
