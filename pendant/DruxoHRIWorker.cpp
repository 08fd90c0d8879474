/*
 * Runs one loop that keeps a pendant link alive over two sockets: run prefers the server socket,
 * falls back to the bridge socket, and with neither connected counts idle polls until it calls
 * _probeDebugBridge. start opens the server before launching the thread, and stop clears _running,
 * wakes the thread and closes the sockets before joining it. Shared between threads are
 * _connected, which only run sets to true and which gates the command pushes, and the command
 * queue, which callers append to and run drains by at most one entry per status push.
 */
#include "pendant/DruxoHRIWorker.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/PendantCommands.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

/// A long wait of the link as a number of 100 ms polls, at least one. The
/// waits scale with the installation's start-up delays, so tests need not sit
/// out the probe period.
int polls(double seconds) {
  // The quotient is rounded, not cut: a delay of 0.3 s divided by 0.1 comes out just below 3 in
  // doubles and would otherwise give 2 polls. A delay scaled to zero still gives 1.
  return std::max(1, static_cast<int>(std::lround(TOLMPlatform::Settings::startupDelay(seconds) / 0.1)));
}

/// The lines of `text` as fgets with a 255-byte buffer returns them: at most
/// 254 characters each, a longer line continuing in the next piece.
std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    // The newline counts as part of the line, so 300 characters plus a newline are 301 and split
    // into pieces of 254 and 47. An empty line still yields one piece holding its newline.
    for (size_t piece = at; piece < end; piece += 254)
      lines.push_back(text.substr(piece, std::min<size_t>(254, end - piece)));
    at = end;
  }
  return lines;
}

}  // namespace

DruxoHRIWorker::DruxoHRIWorker(ZorvController* controller, PendantHardware* systemInterface,
                               TOLMFramework::ShmemManager* shmemManager, int serverPort, int bridgePort0,
                               int bridgePort1, int bridgePort2)
    : _controller(controller),
      _serverSocket(new TOLMGUISocket(jsonrpc::JSONRPC_SERVER_V2)),
      _bridgeSocket(new TOLMGUISocket(jsonrpc::JSONRPC_SERVER_V2)),
      _eventGenerator(Events::EventGenerator::getInstance()),
      _shmemManager(shmemManager),
      _serverPort(serverPort),
      _clientPorts{bridgePort0, bridgePort1, bridgePort2},
      _probePolls(polls(3.0)),
      _watchPolls(polls(1.5)) {
  for (TOLMGUISocket* socket : {_serverSocket.get(), _bridgeSocket.get()}) {
    socket->setZorvShmem(shmemManager);
    socket->controller = controller;
    socket->systemInterface = systemInterface;
  }
}

DruxoHRIWorker::~DruxoHRIWorker() {
  if (_running) stop();
  // Comes after stop has joined the thread, because a probe still running could issue another adb
  // command, and that would bring the adb server up again.
  PendantCommands::adbKillServer();
  // Only now: the thread that used the sockets has ended.
  _bridgeSocket.reset();
  _serverSocket.reset();
}

bool DruxoHRIWorker::start() {
  if (_running) return false;
  bool opened = false;
  try {
    opened = _serverSocket->startServer(0, _serverPort, 0) != 0;
  } catch (const Poco::Exception&) {
    opened = false;  // the port is in use or cannot be bound
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) {
    say("DruxoHRIWorker: Druxo HRI TCP Server cannot be started.");
    return false;
  }
  std::printf("DruxoHRIWorker : Druxo HRI TCP Server started at IP of '%s' on Port '%d'\n",
              _serverSocket->listeningAddressText().c_str(), _serverSocket->localPort());
  std::fflush(stdout);
  _serverSocket->waitForConnection(0);
  say("DruxoHRIWorker : Druxo HRI TCP Server waiting...!");
  _paused = false;
  // Set before the thread starts, because run tests it first and would return at once if it were
  // still false.
  _running = true;
  // The signal from an earlier stop remains if no wait consumed it, and the new thread's first
  // sleep would then return at once.
  _wake.reset();
  if (_threadStarted) _thread.join();
  _thread.start(*this);
  _threadStarted = true;
  return true;
}

bool DruxoHRIWorker::stop() {
  if (!_running) {
    _serverSocket->CloseComm();
    _serverSocket->StopComm();
    return true;
  }
  _running = false;
  _paused = false;
  _wake.set();
  _serverSocket->CloseComm();
  _bridgeSocket->CloseComm();
  _serverSocket->StopComm();
  _bridgeSocket->StopComm();
  if (_threadStarted) {
    _thread.join();
    _threadStarted = false;
  }
  _connected = false;
  return true;
}

void DruxoHRIWorker::pause() {
  if (_running) _paused = true;
}

void DruxoHRIWorker::resume() {
  if (_running) _paused = false;
}

int DruxoHRIWorker::setWifiSendDataInterval(int milliseconds) {
  _tcpSendIntervalMs = std::min(1000, std::max(10, milliseconds));
  return _tcpSendIntervalMs;
}

int DruxoHRIWorker::setAdbSendDataInterval(int milliseconds) {
  _adbSendIntervalMs = std::min(1000, std::max(33, milliseconds));
  return _adbSendIntervalMs;
}

void DruxoHRIWorker::sendAddCurrentWaypoint(bool queued) {
  if (!queued) {
    _sendAddCurrentWaypoint();
    return;
  }
  Poco::FastMutex::ScopedLock lock(_queueMutex);
  _commands.push_back({kAddWaypoint, 0});
}

void DruxoHRIWorker::sendToolStateUpdated(int toolId, bool queued) {
  if (!queued) {
    _sendToolStateUpdated(toolId);
    return;
  }
  Poco::FastMutex::ScopedLock lock(_queueMutex);
  _commands.push_back({kToolStateUpdated, toolId});
}

size_t DruxoHRIWorker::queuedCommands() const {
  Poco::FastMutex::ScopedLock lock(_queueMutex);
  return _commands.size();
}

bool DruxoHRIWorker::_sendAddCurrentWaypoint() {
  // Once the server socket has a connection the bridge is not tried, even when the push fails.
  // _connected must be set too, so nothing goes out before run has noticed the link.
  if (_serverSocket->hasConnection()) return _connected && _serverSocket->sendAddWaypoint();
  if (_bridgeSocket->hasConnection()) return _connected && _bridgeSocket->sendAddWaypoint();
  return false;
}

bool DruxoHRIWorker::_sendToolStateUpdated(int toolId) {
  if (_serverSocket->hasConnection()) return _connected && _serverSocket->sendUpdateToolState(toolId, toolId);
  if (_bridgeSocket->hasConnection()) return _connected && _bridgeSocket->sendUpdateToolState(toolId, toolId);
  return false;
}

void DruxoHRIWorker::_sendNextHRICommand() {
  DruxoHRICommand command;
  {
    Poco::FastMutex::ScopedLock lock(_queueMutex);
    if (_commands.empty()) return;
    command = _commands.front();
    // Without this test the selection below would send any kind other than kAddWaypoint as a
    // tool-state update.
    if (command.kind != kAddWaypoint && command.kind != kToolStateUpdated) {
      _commands.pop_front();
      return;
    }
  }
  // Sent outside the lock: a push may wait for the socket's write lock.
  const bool sent = command.kind == kAddWaypoint ? _sendAddCurrentWaypoint() : _sendToolStateUpdated(command.toolId);
  if (!sent) return;  // stays at the head for the next period
  Poco::FastMutex::ScopedLock lock(_queueMutex);
  // The queue was unlocked during the send, but senders only append at the back, so the front is
  // still the command just sent. This holds as long as one thread drains the queue.
  if (!_commands.empty()) _commands.pop_front();
}

void DruxoHRIWorker::_publishLink(int value) {
  Events::_Event e;
  e.type = Events::EVENT_TYPE_ROBOT_STATUS;
  e.code = 100;
  e.argInt[0] = 2;
  e.argInt[1] = value;
  e.time = _controller ? _controller->time.load() : 0.0;
  _eventGenerator->publishEvent(e);
}

void DruxoHRIWorker::run() {
  if (!GUISocketSupport::setFifoPriority(kPriority)) {
    std::printf("DruxoHRIWorker : Warning: real-time priority %d refused; the worker runs at normal priority.\n",
                kPriority);
    std::fflush(stdout);
  }
  // True from the first failed period until one completes, so a run of failures prints once. A
  // paused pass leaves it unchanged, because continue skips the reset.
  bool failing = false;
  while (_running) {
    // A push that throws costs its period, never the link: the first failure
    // of a run of them is printed, and the loop goes on.
    try {
      // The status push reads the program manager: it exists before the first push.
      ProgramManager::getInstance();
      if (_paused) {
        _sleep(kPollMs);
        continue;
      }
      // The server is asked first on each pass, so a TCP connection takes over from a bridge link.
      // _connected is then already true, and no event is published for the change.
      if (_serverSocket->hasConnection()) {
        if (!_connected) {
          _connected = true;
          _publishLink(1);
          say("DruxoHRIWorker : Connected with Druxo via TCP!");
        }
        _serverSocket->sendUpdateCurrentData();
        _sendNextHRICommand();
        _sleep(_tcpSendIntervalMs);
      } else if (_bridgeSocket->hasConnection()) {
        if (!_connected) {
          _connected = true;
          _publishLink(1);
          say("DruxoHRIWorker : Connected with Druxo via ADB!");
        }
        _bridgeSocket->sendUpdateCurrentData();
        _sendNextHRICommand();
        _sleep(_adbSendIntervalMs);
      } else if (_connected) {
        _connected = false;
        _publishLink(0);
        say("DruxoHRIWorker : Disconnected from Druxo!");
        _pollCounter = 0;
        _sleep(kPollMs);
        // This wait counts as the first idle poll: with _probePolls at 30, 29 more idle passes
        // follow before the probe.
        ++_pollCounter;
      } else if (_pollCounter < _probePolls) {
        _sleep(kPollMs);
        ++_pollCounter;
      } else {
        _pollCounter = 0;
        _probeDebugBridge();
      }
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) std::printf("DruxoHRIWorker : A period of the link failed: %s\n", e.what());
      std::fflush(stdout);
      failing = true;
      ++_failedPeriods;
      _sleep(kPollMs);
    } catch (...) {
      if (!failing) {
        say("DruxoHRIWorker : A period of the link failed.");
        GUISocketSupport::sayNotStdException("DruxoHRIWorker", "a period of the link");
      }
      failing = true;
      ++_failedPeriods;
      _sleep(kPollMs);
    }
  }
}

void DruxoHRIWorker::_probeDebugBridge() {
  std::string output;
  if (!PendantCommands::adbDevices(output)) return;
  bool device = false;
  for (const std::string& line : outputLines(output)) {
    if (!line.empty() && line[0] == '*') continue;  // the tool's daemon notices
    if (line.find("error") != std::string::npos) return;
    // The heading "List of devices attached" contains "device" itself, so it has to be skipped
    // before the next test or it would count as a device.
    if (line.find("List of") != std::string::npos) continue;
    if (line.find("device") != std::string::npos) device = true;
  }
  // The pendant may have connected over TCP while the adb command ran, and then no bridge link is
  // wanted. The same question is asked again after the forward.
  if (_serverSocket->hasConnection() || !device) return;

  const int port = _clientPorts[_portIndex];
  if (!PendantCommands::adbForward(port)) return;
  if (_serverSocket->hasConnection()) return;
  const int connected = _bridgeSocket->connect(_clientHost.c_str(), port, 0);
  // Advances whether or not the connection succeeded, so successive attempts use entries 0, 1, 2
  // and 0 again. A failed adbForward returns earlier and leaves the same port for the next probe.
  _portIndex = (_portIndex + 1) % 3;
  if (connected < 0) return;
  std::printf("DruxoHRIWorker : Connected with Druxo via ADB tcp=%d!\n", port);
  std::fflush(stdout);
  // The debug bridge accepts the connection before it knows whether the
  // pendant listens on the device: watch the link for a while.
  for (int i = 0; i < _watchPolls && _running; ++i) {
    if (!_bridgeSocket->hasConnection()) {
      say("DruxoHRIWorker : ADB is not connected with Druxo!");
      return;
    }
    _sleep(kPollMs);
  }
}

}  // namespace HRI
}  // namespace TOLMZorv
