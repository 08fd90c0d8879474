#pragma once
// Keeps the pendant application connected and feeds it the robot status.
//
// The pendant reaches the robot either as a TCP client of the server socket
// (port 6001, all interfaces: the Wi-Fi path), or over USB: the Android debug
// bridge forwards a loopback port to the same port on the device, and the
// debug-bridge socket connects to it as a client (ports 6002, 6003, 6004 in
// turn). Both sockets answer procedures on their own receive threads; this
// worker's thread watches them, publishes the pendant-connected robot-status
// event {2, 100, 2, 1 or 0} when the link comes up or goes down, pushes the
// status every 50 ms (TCP) or 100 ms (debug bridge), sends one queued pendant
// command per push and probes the debug bridge while nothing is connected.
//
// Threads. start, stop and the destructor are called by the control task's
// configuration and clean-up thread; the worker's thread runs at FIFO 74
// where the system allows it. The command queue is filled by any thread and
// emptied by the worker's thread under `_queueMutex`. Sleeps of the worker's
// thread wait on `_wake`, so stop does not wait out a probe.
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "pendant/HRIWorker.h"
#include "pendant/PendantHardware.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/Settings.h"

namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {
class ZorvController;
namespace Events {
class EventGenerator;
}

namespace HRI {

class DruxoHRIWorker : public HRIWorker, public Poco::Runnable {
 public:
  /// A pendant command waiting for the worker's thread.
  struct DruxoHRICommand {
    int32_t kind = 0;    ///< kAddWaypoint or kToolStateUpdated; others are dropped unsent
    int32_t toolId = 0;  ///< kToolStateUpdated only
  };
  static constexpr int32_t kAddWaypoint = 1;
  static constexpr int32_t kToolStateUpdated = 2;

  static constexpr int kPriority = 74;
  static constexpr int kDefaultAdbSendIntervalMs = 100;
  static constexpr int kDefaultTcpSendIntervalMs = 50;
  /// Idle poll, ms.
  static constexpr long kPollMs = 100;

  /// Builds both sockets and hands them the controller, the hardware
  /// interface and "zorvSHM"; nothing is opened and no thread runs. The
  /// server listens on `serverPort` on all interfaces; the debug-bridge
  /// socket connects to the loopback interface on the three forwarded ports.
  DruxoHRIWorker(ZorvController* controller, PendantHardware* systemInterface,
                 TOLMFramework::ShmemManager* shmemManager, int serverPort = TOLMPlatform::Settings::pendantPort(),
                 int bridgePort0 = TOLMPlatform::Settings::pendantBridgePort(0),
                 int bridgePort1 = TOLMPlatform::Settings::pendantBridgePort(1),
                 int bridgePort2 = TOLMPlatform::Settings::pendantBridgePort(2));
  /// Stops a running worker, then runs "sudo adb kill-server" (always).
  ~DruxoHRIWorker() override;
  DruxoHRIWorker(const DruxoHRIWorker&) = delete;
  DruxoHRIWorker& operator=(const DruxoHRIWorker&) = delete;

  /// Opens the server socket and starts the worker's thread. False when the
  /// worker already runs, or (after "DruxoHRIWorker: Druxo HRI TCP Server
  /// cannot be started.") when the port cannot be opened.
  bool start() override;
  /// Closes and stops both sockets and joins the thread (a worker that does
  /// not run: the server socket only). Publishes no disconnect event. True.
  bool stop() override;
  /// While running: the worker neither pushes, probes nor notices link changes.
  void pause() override;
  void resume() override;

  /// Push period of the TCP path, clamped to 10..1000 ms; the value stored.
  int setWifiSendDataInterval(int milliseconds);
  /// Push period of the debug-bridge path, clamped to 33..1000 ms.
  int setAdbSendDataInterval(int milliseconds);

  /// Tells the pendant that a waypoint was added (queued: by the worker's
  /// thread after its next status push; else at once, result dropped).
  void sendAddCurrentWaypoint(bool queued);
  /// Tells the pendant that a tool's state changed.
  void sendToolStateUpdated(int toolId, bool queued);
  /// The addWaypoint push on the connected socket (the server first); false
  /// without a link or when the push was dropped.
  bool _sendAddCurrentWaypoint();
  bool _sendToolStateUpdated(int toolId);
  /// Sends the oldest queued command; one that could not be sent stays.
  void _sendNextHRICommand();

  void startEvantImpedaceCtrl() {}
  void stopEvantImpedaceCtrl() {}

  /// The worker's thread.
  void run() override;
  /// One probe of the debug bridge (the thread runs it every 30 idle polls).
  void _probeDebugBridge();

  TOLMGUISocket& serverSocket() { return *_serverSocket; }
  TOLMGUISocket& bridgeSocket() { return *_bridgeSocket; }
  /// The worker's view of the pendant link.
  bool isConnected() const { return _connected.load(); }
  bool isRunning() const { return _running.load(); }
  int tcpSendInterval() const { return _tcpSendIntervalMs.load(); }
  int adbSendInterval() const { return _adbSendIntervalMs.load(); }
  size_t queuedCommands() const;
  /// Periods of the worker's thread that ended in an exception.
  uint64_t failedPeriods() const { return _failedPeriods.load(); }

 private:
  /// Publishes the pendant-connected event (type 2, code 100, sub-code 2).
  void _publishLink(int value);
  /// Waits `ms` unless stop cuts it short.
  void _sleep(long ms) { _wake.tryWait(ms); }

  ZorvController* _controller;
  std::atomic<bool> _running{false};
  std::atomic<bool> _paused{false};
  Poco::Thread _thread;
  bool _threadStarted = false;
  std::unique_ptr<TOLMGUISocket> _serverSocket;
  std::unique_ptr<TOLMGUISocket> _bridgeSocket;
  std::atomic<int32_t> _adbSendIntervalMs{kDefaultAdbSendIntervalMs};
  std::atomic<int32_t> _tcpSendIntervalMs{kDefaultTcpSendIntervalMs};
  std::atomic<bool> _connected{false};
  /// Periods that ended in an exception (each printed once per run of them).
  std::atomic<uint64_t> _failedPeriods{0};
  Events::EventGenerator* _eventGenerator;
  TOLMFramework::ShmemManager* _shmemManager;
  int _serverPort;
  int32_t _portIndex = 0;
  std::string _clientHost = "127.0.0.1";
  int32_t _clientPorts[3];
  int32_t _pollCounter = 0;
  /// Idle polls between probes and polls a new debug-bridge link is watched.
  int _probePolls;
  int _watchPolls;
  std::deque<DruxoHRICommand> _commands;
  mutable Poco::FastMutex _queueMutex;
  Poco::Event _wake;
};

}  // namespace HRI
}  // namespace TOLMZorv
