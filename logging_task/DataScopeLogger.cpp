#include "logging_task/DataScopeLogger.h"

#include <cstdio>

namespace ZorvLogger {

DataScopeLogger::DataScopeLogger(unsigned axisCount_, const SharedSnapshot& source_, int port_)
    : PeriodicLogger(axisCount_, source_), port(port_) {}

DataScopeLogger::~DataScopeLogger() { deactivate(); }

int DataScopeLogger::activate() {
  if (!socket.startServer(0, port, 0)) {
    std::printf("DataScopeLogger : Cannot Start Server!\n");
    std::fflush(stdout);
    return 0;
  }
  // Port 0 asks the system for a free port: the one in use is reported.
  port = socket.GetSocket().address().port();
  std::printf("DataScopeLogger : Data server started at IP of : %s on Port: %d\n",
              socket.listeningAddressText().c_str(), port);
  std::printf("DataScopeLogger : Waiting for Data Scope to connect...\n");
  std::fflush(stdout);
  socket.waitForConnection(0);
  PeriodicLogger::activate();
  return 1;
}

int DataScopeLogger::deactivate() {
  PeriodicLogger::deactivate();
  // The server serves clients one after another: stopped with the logger, or
  // it would go on describing channels that nothing streams.
  socket.StopComm();
  return 1;
}

void DataScopeLogger::run() {
  LogSample sample;
  float channels[30];
  while (active) {
    if (!socket.handshakeDone) {
      _pause(kIdlePollMs);
      continue;
    }
    source.read(sample);
    const auto& c = sample.control;
    // Always six joints, in the records' own units.
    const double* groups[5] = {c.q, c.qd, c.qdot, c.tau, c.Fext};
    for (int g = 0; g < 5; ++g)
      for (int j = 0; j < 6; ++j) channels[6 * g + j] = static_cast<float>(groups[g][j]);
    socket.setPacketData(static_cast<float>(c.time), channels);
    // Never waits for a client that does not read (one that acknowledges
    // nothing for a while is dropped), and never reports a lost client here:
    // the receive thread, which may already serve the next one, does.
    if (socket.IsOpen() && socket.handshakeDone) socket.WriteCommNoWait(socket.dataPacket, sizeof socket.dataPacket);
    _pause(kStreamPeriodMs);
  }
}

}  // namespace ZorvLogger
