#pragma once
// Server of a custom-graphics client (the graphics protocol): on 'O' it sends
// the extra objects to draw with the arm in one type-4 packet; 'R' marks the
// client ready. Nothing is sent periodically.
//
// Type-4 packet (little-endian): 'N','S',4, int32 object count, the object
// records (DataSize bytes), 'N','U','\r','\n'.
//
// One client at a time, client after client: when one leaves (or, before it
// is ready, gives way to a waiting one) its ready flag and key go with it and
// the next one is served.
//
// Only the receive thread touches the packet and the objects; the ready flag
// and the key are read from other threads.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/TOLMSocketBase.h"
#include "viskel_task/ViskelWire.h"

namespace TOLMHelper {

template <typename Robot, int ObjectCount, int DataSize>
class TOLMGraphicsSocket : public TOLMSocketBase {
 public:
  static constexpr int kPacketSize = 3 + 4 + DataSize + 4;

  explicit TOLMGraphicsSocket(Robot* robot) : robot_(robot) {
    std::memset(packet, 0, sizeof(packet));
    ViskelWire::putHead(packet, 4);
  }
  ~TOLMGraphicsSocket() override { _stopThread(); }

  bool hasConnection() const override { return ready_.load(std::memory_order_acquire); }
  /// The first byte of the last message; nothing acts on it.
  unsigned char key() const { return key_.load(std::memory_order_relaxed); }

  void OnDataReceived(unsigned char* data, unsigned long length) override {
    if (!data || length == 0) return;
    key_.store(data[0], std::memory_order_relaxed);
    if (data[0] == 'O') {
      objectCount = 0;
      const int n = _initPacketData(packet + 7);
      // A packet is sent only when it is whole: its length is fixed by the
      // template's parameters.
      if (objectCount == 0 || n != DataSize || !IsOpen()) return;
      ViskelWire::putInt32(packet + 3, objectCount);
      ViskelWire::putDataTail(packet + 7 + n);
      WriteComm(packet, kPacketSize);
    } else if (data[0] == 'R') {
      ready_.store(true, std::memory_order_release);
    }
  }

  /// Raised on the receive thread.
  void OnEvent(unsigned int event, void* data) override {
    if (event == SOCKET_EVENT_ACCEPTED) {
      forgetClient();  // nothing of a connection ended unreported carries over
      std::printf("One client has connected to the Custom Graphics Server...\n");
      std::fflush(stdout);
    } else if (event == SOCKET_EVENT_PEER_LOST || event == SOCKET_EVENT_GAVE_WAY) {
      if (event == SOCKET_EVENT_PEER_LOST)
        std::printf("Custom Graphics Server Connection abandoned \n");
      else
        std::printf("Custom Graphics Server: a client not ready within %u ms gave way to the next one\n",
                    kHandshakeGraceMs);
      std::fflush(stdout);
      forgetClient();
      // Only this connection ends: the receive thread goes on to the next client.
      CloseComm();
    } else {
      TOLMSocketBase::OnEvent(event, data);
    }
  }

  /// Writes the object records at `data` (at most DataSize bytes), sets the
  /// object count and answers the bytes written. The template has no objects.
  virtual int _initPacketData(unsigned char* data) { return 0; }
  virtual int _updatePacketData(unsigned char* data) { return 0; }

  int32_t objectCount = 0;
  unsigned char packet[kPacketSize];

 protected:
  Robot* robot_;

 private:
  void forgetClient() {
    ready_.store(false, std::memory_order_release);
    key_.store(0, std::memory_order_relaxed);
  }

  std::atomic<bool> ready_{false};
  std::atomic<unsigned char> key_{0};
};

}  // namespace TOLMHelper
