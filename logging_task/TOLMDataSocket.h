#pragma once
// Data-scope server: a client connects and sends 'O', gets the description of
// the channels and their grouping, and from then on receives data packets.
// Every packet starts with 'N', 'S' and its type; numbers are little-endian.
// One client at a time, client after client: when one leaves (or, before its
// 'O', gives way to a waiting one) the next one is served.
//
// Threads: the receive thread answers 'O' and raises the events; the
// streaming thread sends the data packets with WriteCommNoWait, which sends
// only on the connection that was described.
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/TOLMSocketBase.h"

namespace TOLMHelper {

template <int ChannelCount>
class TOLMDataSocket : public TOLMSocketBase {
 public:
  static constexpr int kChannels = ChannelCount;
  /// 'N', 'S', 10, the time and the channels as 32-bit floats, 'N', 'U', '\r', '\n'.
  static constexpr int kDataPacketSize = 3 + 4 * (ChannelCount + 1) + 4;
  static constexpr unsigned char kTypeDescription = 3;
  static constexpr unsigned char kTypeData = 10;

  /// `table` holds groups {group number, 0, channel count, channel numbers...}.
  TOLMDataSocket(const int32_t* table, int32_t tableSize)
      : channelTable(table, table + tableSize), channelTableSize(tableSize) {
    std::memset(dataPacket, 0, sizeof dataPacket);
    std::memset(channelData, 0, sizeof channelData);
    dataPacket[0] = 'N';
    dataPacket[1] = 'S';
    dataPacket[2] = kTypeData;
    dataPacket[kDataPacketSize - 4] = 'N';
    dataPacket[kDataPacketSize - 3] = 'U';
    dataPacket[kDataPacketSize - 2] = '\r';
    dataPacket[kDataPacketSize - 1] = '\n';
  }
  ~TOLMDataSocket() override {
    // The receive thread calls into this object: end it before the members go.
    _stopThread();
  }

  /// Only the first byte of each received chunk counts.
  void OnDataReceived(unsigned char* data, unsigned long length) override {
    if (length == 0) return;
    lastCommand = data[0];
    if (data[0] == 'O') {
      if (handshakeDone || !IsOpen()) return;
      const std::vector<unsigned char> packet = descriptionPacket();
      WriteComm(packet.data(), packet.size());
      Poco::Thread::sleep(100);
      // A client lost meanwhile (reported, its connection ended) is not
      // streamed to.
      if (!IsOpen()) return;
      _openStreamToClient();
      handshakeDone = true;
    } else if (data[0] == 'R') {
      if (handshakeDone) lastCommand = 0;
    }
  }

  /// Raised on the receive thread.
  void OnEvent(unsigned int event, void* data) override {
    if (event == SOCKET_EVENT_ACCEPTED) {
      forgetClient();  // nothing of a connection ended unreported carries over
      std::printf("One client has connected to the Data Server...\n");
      std::fflush(stdout);
    } else if (event == SOCKET_EVENT_PEER_LOST || event == SOCKET_EVENT_GAVE_WAY) {
      if (event == SOCKET_EVENT_PEER_LOST)
        std::printf("Data Server Connection abandoned \n");
      else
        std::printf("Data Server: a client that did not ask within %u ms gave way to the next one\n",
                    kHandshakeGraceMs);
      std::fflush(stdout);
      forgetClient();
      // Only this connection ends: the receive thread goes on to the next
      // client. (Ending the thread here left a listening port that took
      // connections and never served them.)
      CloseComm();
    } else {
      TOLMSocketBase::OnEvent(event, data);
    }
  }

  bool hasConnection() const override { return handshakeDone.load(); }

  /// Copies the channel values of the last packet; the channel count.
  virtual int _updatePacketData(float* values) { return 0; }

  /// The description packet: type 3, channels per sample, the two description
  /// fields, the table length and the table, then 'N', 'E', '\r', '\n'.
  std::vector<unsigned char> descriptionPacket() const {
    std::vector<unsigned char> p;
    p.reserve(static_cast<size_t>(4 * channelTableSize + 23));
    p.insert(p.end(), {'N', 'S', kTypeDescription});
    auto put = [&p](int32_t v) {
      const uint32_t u = static_cast<uint32_t>(v);
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(u >> (8 * i)));
    };
    put(ChannelCount);
    put(descriptionField1);
    put(descriptionField2);
    put(channelTableSize);
    for (int32_t v : channelTable) put(v);
    p.insert(p.end(), {'N', 'E', '\r', '\n'});
    return p;
  }

  /// Puts the time and the channel values into the data packet.
  void setPacketData(float time, const float* channels) {
    std::memcpy(channelData, channels, sizeof channelData);
    putFloat(3, time);
    for (int c = 0; c < ChannelCount; ++c) putFloat(7 + 4 * c, channels[c]);
  }

  unsigned char dataPacket[kDataPacketSize];
  std::vector<int32_t> channelTable;
  int32_t channelTableSize;
  int32_t descriptionField1 = -1;
  int32_t descriptionField2 = -1;
  std::atomic<bool> handshakeDone{false};
  std::atomic<unsigned char> lastCommand{0};
  float channelData[ChannelCount];

 private:
  void forgetClient() {
    handshakeDone = false;
    lastCommand = 0;
  }

  void putFloat(int offset, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) dataPacket[offset + i] = static_cast<unsigned char>(u >> (8 * i));
  }
};

}  // namespace TOLMHelper
