#pragma once
// Server of a 3D simulation client (the simulation protocol). After the
// handshake ('O': body indices and initial poses) the client declares itself
// ready ('R'); from then on the streaming task sends it the current body poses
// once per period. The first byte of every message is kept as the key that the
// task forwards as a short command, and longer messages place forces and
// moments on the model's bodies.
//
// Packets from the server (little-endian, 32-bit floats):
//   type 3, 39 bytes:  'N','S',3, int32 7, int32 body indices[7], 'N','E','\r','\n'
//   type 2, 343 bytes: 'N','S',2, float initial poses[7][12], 'N','U','\r','\n'
//   type 1, 347 bytes: 'N','S',1, float time, float poses[7][12], 'N','U','\r','\n'
// Force message from the client (17 bytes or more, first byte not 'O' or 'R'):
//   [3] command (0 clear and select, 1 point, 2 end point, 3 point and end point)
//   [4] kind (16 force, 17 moment), [5] int32 body, [13] float[3], [25] float[3]
//
// One client at a time, client after client: when one leaves (or, before it
// is ready, gives way to a waiting one) what it set up goes with it (ready,
// key, selected body) and the next one is served; the forces it placed stay
// on the bodies until a client clears them.
//
// Threads: the receive thread owns the handshake and the force records and
// publishes the records through a snapshot; the periodic thread reads the ready
// flag, takes the key and sends the type-1 packet only while the client is
// ready, never waiting for a client that does not read (WriteCommNoWait, which
// sends only on the connection made ready, and leaves a lost one to the
// receive thread to report).
#include <Poco/Thread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/TOLMSocketBase.h"
#include "platform/SeqLock.h"
#include "viskel_task/ViskelWire.h"

namespace TOLMHelper {

/// Forces and moments that the client placed on one body.
struct SimulationForceRecord {
  enum Active : int32_t { kNone = 0, kForce = 1, kMoment = 2 };
  int32_t bodyIndex;
  int32_t active;
  double point[3];   ///< application point, as sent
  double force[3];   ///< N
  double moment[3];  ///< N·m
};

template <typename Robot>
class TOLMSimulationSocket : public TOLMSocketBase {
 public:
  static constexpr int kBodyCount = 7;
  static constexpr int kIndexPacketSize = 3 + 4 + 4 * kBodyCount + 4;                         // 39
  static constexpr int kInitialPosePacketSize = 3 + ViskelWire::kPoseBytes * kBodyCount + 4;  // 343
  static constexpr int kPosePacketSize = 3 + 4 + ViskelWire::kPoseBytes * kBodyCount + 4;     // 347
  /// Force messages: shortest message that counts as one, and the bytes each
  /// command reads.
  static constexpr unsigned long kForceMessageMin = 17;
  static constexpr unsigned long kOnePointBytes = 25;
  static constexpr unsigned long kTwoPointBytes = 37;
  enum ForceCommand : unsigned char { kClearAndSelect = 0, kSetPoint = 1, kSetEndPoint = 2, kSetBoth = 3 };
  enum ForceKind : unsigned char { kKindForce = 16, kKindMoment = 17 };
  using ForceRecords = SimulationForceRecord[kBodyCount];

  /// Takes the initial poses from the model's bodies as they are now (right
  /// after the model's construction, all joints at zero).
  explicit TOLMSimulationSocket(Robot* robot) : robot_(robot) {
    static_assert(Robot::kBodies == kBodyCount, "the protocol carries seven bodies");
    for (int i = 0; i < kBodyCount; ++i) bodyIndices[i] = i;
    for (int b = 0; b < kBodyCount; ++b)
      ViskelWire::poseFloats(robot->bodies[b]->transform, initialPoses + ViskelWire::kPoseFloats * b);
    std::memset(packet, 0, sizeof(packet));
    ViskelWire::putHead(packet, 1);
    ViskelWire::putDataTail(packet + kPosePacketSize - 4);
    std::memset(forces_, 0, sizeof(forces_));
    for (int b = 0; b < kBodyCount; ++b) forces_[b].bodyIndex = b;
    published_.store(forceRecordsCopy());
  }
  ~TOLMSimulationSocket() override { _stopThread(); }

  /// The client has sent 'R' since it connected.
  bool hasConnection() const override { return ready_.load(std::memory_order_acquire); }
  bool isReady() const { return hasConnection(); }
  /// The first byte of the last message (0 after it was taken).
  unsigned char key() const { return key_.load(std::memory_order_relaxed); }
  /// Takes the key and leaves 0 in its place, in one step, so a key arriving
  /// meanwhile is never lost.
  unsigned char takeKey() { return key_.exchange(0, std::memory_order_acq_rel); }
  /// Body chosen by the last clear command, -1 for none.
  int32_t selectedBody() const { return selected_.load(std::memory_order_relaxed); }
  /// A consistent copy of the force records; false (and `out` unchanged) when
  /// the receive thread is in the middle of changing them.
  bool forceRecords(ForceRecords& out) const {
    Records r;
    if (!published_.tryLoad(r)) return false;
    std::memcpy(out, r.records, sizeof(out));
    return true;
  }

  void OnDataReceived(unsigned char* data, unsigned long length) override {
    if (!data || length == 0) return;
    const unsigned char first = data[0];
    key_.store(first, std::memory_order_release);
    if (first == 'O') {
      if (!hasConnection()) sendHandshake();
    } else if (first == 'R') {
      if (!hasConnection()) {
        // The key goes back to 0 before the periodic thread can see ready, so
        // the 'R' that makes the client ready is never forwarded.
        key_.store(0, std::memory_order_relaxed);
        _openStreamToClient();
        ready_.store(true, std::memory_order_release);
      }
    } else if (length >= kForceMessageMin) {
      handleForceMessage(data, length);
    }
  }

  /// Raised on the receive thread.
  void OnEvent(unsigned int event, void* data) override {
    if (event == SOCKET_EVENT_ACCEPTED) {
      forgetClient();  // nothing of a connection ended unreported carries over
      std::printf("One client has connected to the Simulation Server...\n");
      std::fflush(stdout);
    } else if (event == SOCKET_EVENT_PEER_LOST || event == SOCKET_EVENT_GAVE_WAY) {
      if (event == SOCKET_EVENT_PEER_LOST)
        std::printf("Simulation Server Connection abandoned \n");
      else
        std::printf("Simulation Server: a client not ready within %u ms gave way to the next one\n", kHandshakeGraceMs);
      // A client that stopped reading is dropped by the periodic sender,
      // which never waits for it.
      if (const uint64_t dropped = noWaitDropped())
        std::printf("Simulation Server: %llu pose packets were not sent: the client did not take them\n",
                    static_cast<unsigned long long>(dropped));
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

  /// Body indices announced in the handshake.
  int32_t bodyIndices[kBodyCount];
  /// Initial poses of bodies 0 to 6, twelve floats each.
  float initialPoses[ViskelWire::kPoseFloats * kBodyCount];
  /// The type-1 packet; its frame is in place from construction on, the
  /// periodic thread fills and sends it while the client is ready.
  unsigned char packet[kPosePacketSize];

 protected:
  Robot* robot_;

 private:
  struct Records {
    ForceRecords records;
  };

  Records forceRecordsCopy() const {
    Records r;
    std::memcpy(r.records, forces_, sizeof(forces_));
    return r;
  }

  void sendHandshake() {
    unsigned char indices[kIndexPacketSize];
    ViskelWire::putHead(indices, 3);
    ViskelWire::putInt32(indices + 3, kBodyCount);
    for (int i = 0; i < kBodyCount; ++i) ViskelWire::putInt32(indices + 7 + 4 * i, bodyIndices[i]);
    ViskelWire::putDescriptionTail(indices + kIndexPacketSize - 4);
    if (IsOpen()) WriteComm(indices, kIndexPacketSize);
    // The client needs the pause between the two description packets.
    Poco::Thread::sleep(100);
    if (IsOpen()) {
      ViskelWire::putHead(handshake_, 2);
      for (int i = 0; i < ViskelWire::kPoseFloats * kBodyCount; ++i)
        ViskelWire::putFloat(handshake_ + 3 + 4 * i, initialPoses[i]);
      ViskelWire::putDataTail(handshake_ + kInitialPosePacketSize - 4);
      WriteComm(handshake_, kInitialPosePacketSize);
    }
  }

  static bool readPoint(const unsigned char* at, double out[3]) {
    double v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = ViskelWire::getFloat(at + 4 * i);
      if (!std::isfinite(v[i])) return false;
    }
    std::memcpy(out, v, sizeof(v));
    return true;
  }

  void refuse(const char* why, int body, int command) {
    std::printf("Simulation Server: force message ignored (%s; body %d, command %d)\n", why, body, command);
    std::fflush(stdout);
  }

  void handleForceMessage(const unsigned char* data, unsigned long length) {
    const int command = data[3];
    const int kind = data[4];
    const int32_t body = ViskelWire::getInt32(data + 5);
    if (body < 0 || body >= kBodyCount) return refuse("no such body", body, command);
    SimulationForceRecord& rec = forces_[body];
    double end[3] = {0.0, 0.0, 0.0};
    if (command == kClearAndSelect) {
      clearRecord(rec);
      const int32_t previous = selected_.load(std::memory_order_relaxed);
      if (previous >= 0 && previous < kBodyCount) clearRecord(forces_[previous]);
      selected_.store(body, std::memory_order_relaxed);
      published_.store(forceRecordsCopy());
      return;
    }
    if (command == kSetPoint || command == kSetEndPoint || command == kSetBoth) {
      const unsigned long needed = command == kSetBoth ? kTwoPointBytes : kOnePointBytes;
      if (length < needed) return refuse("message too short", body, command);
      double first[3];
      if (!readPoint(data + 13, first) || (command == kSetBoth && !readPoint(data + 25, end)))
        return refuse("value not finite", body, command);
      if (command == kSetPoint) {
        std::memcpy(rec.point, first, sizeof(first));
        published_.store(forceRecordsCopy());
        return;
      }
      if (command == kSetBoth)
        std::memcpy(rec.point, first, sizeof(first));
      else
        std::memcpy(end, first, sizeof(first));
    }
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = end[i] - rec.point[i];
    if (kind == kKindForce) {
      rec.active = SimulationForceRecord::kForce;
      std::memcpy(rec.force, d, sizeof(d));
      std::memset(rec.moment, 0, sizeof(rec.moment));
    } else if (kind == kKindMoment) {
      rec.active = SimulationForceRecord::kMoment;
      std::memset(rec.force, 0, sizeof(rec.force));
      std::memcpy(rec.moment, d, sizeof(d));
    }
    published_.store(forceRecordsCopy());
  }

  void forgetClient() {
    ready_.store(false, std::memory_order_release);
    key_.store(0, std::memory_order_relaxed);
    selected_.store(-1, std::memory_order_relaxed);
  }

  static void clearRecord(SimulationForceRecord& rec) {
    rec.active = SimulationForceRecord::kNone;
    std::memset(rec.point, 0, sizeof(rec.point));
    std::memset(rec.force, 0, sizeof(rec.force));
    std::memset(rec.moment, 0, sizeof(rec.moment));
  }

  std::atomic<bool> ready_{false};
  std::atomic<unsigned char> key_{0};
  std::atomic<int32_t> selected_{-1};
  /// Working copy of the force records: the receive thread's alone.
  ForceRecords forces_;
  TOLMFramework::SeqLock<Records> published_;
  unsigned char handshake_[kInitialPosePacketSize];
};

}  // namespace TOLMHelper
