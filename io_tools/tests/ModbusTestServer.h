#pragma once
// A Modbus TCP server on the loopback interface for the tests and benchmarks:
// libmodbus's own server side (receive, reply from a register mapping) on a
// port the kernel chooses, served by one thread. Faults are commands the
// serving thread carries out before the call returns:
//   closeClients()  closes every connection (FIN): a client's next transfer
//                   finds the connection reset;
//   breakClients()  half-closes, then resets every connection: a client's next
//                   send fails with a broken pipe.
// and one switch the serving thread reads per request:
//   answerTwice(on) sends every answer twice, as a server that repeats itself
//                   would: the copy is waiting when the client's next answer
//                   is due, an answer that does not belong to its request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace ZorvTesting {

class ModbusTestServer {
 public:
  /// Listens on 127.0.0.1 with `registers` holding registers (addresses
  /// 0..registers-1; a request beyond them gets an exception answer).
  explicit ModbusTestServer(int registers = 1000);
  ~ModbusTestServer();
  ModbusTestServer(const ModbusTestServer&) = delete;
  ModbusTestServer& operator=(const ModbusTestServer&) = delete;

  /// The port chosen by the kernel.
  int port() const { return _port; }
  uint16_t reg(int address) const;
  void setReg(int address, uint16_t value);
  /// Requests answered so far (exception answers included).
  long requests() const { return _requests.load(); }
  /// Connections currently open.
  int clients() const;

  void closeClients();
  void breakClients();
  void answerTwice(bool on) { _answerTwice.store(on); }
  /// Closes everything and ends the serving thread (the destructor does it too).
  void stop();

 private:
  enum class Command { kNone, kClose, kBreak, kStop };
  void _serve();
  void _command(Command c);
  void _dropClients(bool reset);

  _modbus* _ctx = nullptr;
  _modbus_mapping_t* _mapping = nullptr;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  int _port = 0;
  std::vector<int> _clientFds;  // serving thread only
  std::atomic<int> _clientCount{0};
  std::atomic<long> _requests{0};
  std::atomic<bool> _answerTwice{false};

  mutable std::mutex _mutex;  // guards the mapping and the command
  std::condition_variable _done;
  Command _pending = Command::kNone;
  bool _stopped = false;
  std::thread _thread;
};

}  // namespace ZorvTesting
