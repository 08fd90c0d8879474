#pragma once
#include "logging_task/DataSocketZorv6D.h"
#include "logging_task/PeriodicLogger.h"

namespace ZorvLogger {

/// Streams the joint data to a data-scope client every 100 ms once the client
/// has asked for the description.
class DataScopeLogger : public PeriodicLogger {
 public:
  static constexpr int kDefaultPort = 3001;
  static constexpr long kStreamPeriodMs = 100;
  static constexpr long kIdlePollMs = 2000;

  DataScopeLogger(unsigned axisCount, const SharedSnapshot& source, int port = kDefaultPort);
  ~DataScopeLogger() override;

  /// Starts the server and, when it runs, the streaming thread: 1, or 0 when
  /// the server did not start. A port that cannot be bound raises the network
  /// library's exception.
  int activate() override;
  /// Ends the streaming thread and the client connection; 1.
  int deactivate() override;
  void run() override;

  /// The port asked for; once the server runs, the port it listens on (a
  /// server asked for port 0 listens on a free port the system chose).
  int getPort() const { return port; }
  TOLMHelper::DataSocketZorv6D& getSocket() { return socket; }

 private:
  TOLMHelper::DataSocketZorv6D socket;
  int port;
};

}  // namespace ZorvLogger
