// Packet layouts and message handling of the two servers, called directly (no
// socket open, so nothing is sent).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/model/Zorv7.h"
#include "viskel_task/GraphicsSocketZorv.h"
#include "viskel_task/SimulationSocketZorv.h"
#include "viskel_task/TOLMGObjectFrame.h"
#include "viskel_task/ViskelWire.h"
#include "viskel_task/tests/ViskelTestSupport.h"

using namespace ViskelTesting;
using TOLMHelper::SimulationForceRecord;
using TOLMHelper::TOLMGObjectFrame;

namespace {

// Builds the expected bytes of one object record: kind, flag byte, attach index and number make 13
// bytes, a pose adds 48 and a size adds 8, so a full record has 69. The flags are written as given
// and not checked against the pointers, so the caller must pass a pose and size that match them.
Bytes frameRecord(int32_t kind, uint8_t flags, int32_t attach, int32_t number, const Eigen::Matrix4d* T,
                  const float* size) {
  Bytes b;
  appendInt32(b, kind);
  b.push_back(flags);
  appendInt32(b, attach);
  appendInt32(b, number);
  if (T) appendPose(b, *T);
  if (size) {
    appendFloat(b, size[0]);
    appendFloat(b, size[1]);
  }
  return b;
}

}  // namespace

TEST(ViskelWire, IntegersAndFloatsAreLittleEndian) {
  unsigned char b[4];
  TOLMHelper::ViskelWire::putInt32(b, -2);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  TOLMHelper::ViskelWire::putFloat(b, 1.0f);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(TOLMHelper::ViskelWire::getFloat(b), 1.0f);
  // The top byte 0x80 sets the sign bit, so a decoder that sign-extended single bytes or reversed
  // their order would give another value.
  EXPECT_EQ(TOLMHelper::ViskelWire::getInt32(reinterpret_cast<const unsigned char*>("\x07\x01\x00\x80")),
            static_cast<int32_t>(0x80000107u));
}

TEST(ViskelFrameObject, NumbersAreProcessWideAndRecordsCarryOnlyFlaggedFields) {
  TOLMGObjectFrame a, b;
  // Holds only while nothing else constructs a frame object between the two declarations, since
  // they draw from one shared counter.
  EXPECT_EQ(b.number, a.number + 1);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.attachIndex, -1);
  EXPECT_EQ(a.flags, 0x01);

  unsigned char out[128];
  // The counter's value depends on which tests ran earlier in the process, so a fixed number is
  // set before comparing bytes.
  a.number = 9;
  EXPECT_EQ(a.writeRecord(out), 13);
  EXPECT_EQ(Bytes(out, out + 13), frameRecord(1, 0x01, -1, 9, nullptr, nullptr));

  // Rotation columns first, then the position; fields follow one another.
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  // A quarter turn about z is not symmetric: R(1,0) is 1 and R(0,1) is -1, so writing rows instead
  // of columns would swap the two values checked below.
  T.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  T.block<3, 1>(0, 3) << 0.25, -0.5, 2.0;
  LieGroup::HTransform H(T);
  b.attachIndex = 3;
  b.number = 0;
  b.setTransform(H);
  b.setSize(0.1f, 0.01f);
  EXPECT_EQ(b.flags, 0x35);
  const float size[2] = {0.1f, 0.01f};
  EXPECT_EQ(b.writeRecord(out), 69);
  EXPECT_EQ(Bytes(out, out + 69), frameRecord(1, 0x35, 3, 0, &T, size));
  const Bytes r(out, out + 69);
  EXPECT_EQ(floatAt(r, 13 + 4), 1.0f);    // R(1,0): column 0, row 1
  EXPECT_EQ(floatAt(r, 13 + 12), -1.0f);  // R(0,1): column 1, row 0

  // Position and size without rotation.
  b.flags = 0x10 | 0x04;
  // With the rotation's 36 bytes left out, the position moves up to offset 13 and the size to 13 +
  // 12 = 25.
  EXPECT_EQ(b.writeRecord(out), 13 + 12 + 8);
  EXPECT_EQ(floatAt(Bytes(out, out + 33), 13), 0.25f);
  EXPECT_EQ(floatAt(Bytes(out, out + 33), 25), 0.1f);
}

// Checks that a request for the initial packet rebuilds two full 69-byte records from the model,
// the first attached to index 6 and the second unattached. The comparison is byte for byte, so
// even a negative zero in a pose would fail it.
TEST(ViskelGraphicsObjects, TcpAndReferenceFrameRecordsFromTheModel) {
  TOLMZorv::Zorv7 model(TOLMZorv::Zorv7Parameters::streaming());
  GraphicsSocketZorv server(&model);
  EXPECT_EQ(server.objectCount, 0);
  unsigned char data[138];
  ASSERT_EQ(server._initPacketData(data), 138);
  EXPECT_EQ(server.objectCount, 2);

  Eigen::Matrix4d tcp = Eigen::Matrix4d::Identity();
  tcp(2, 3) = 0.061;
  const Eigen::Matrix4d world = Eigen::Matrix4d::Identity();
  const float size[2] = {0.1f, 0.01f};
  Bytes expected = frameRecord(1, 0x3D, 6, 0, &tcp, size);
  const Bytes second = frameRecord(1, 0x35, -1, 0, &world, size);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Bytes(data, data + 138), expected);

  // Read again at every request: a changed model frame shows in the next answer.
  model.refFrameTransform(0, 3) = 0.5;
  ASSERT_EQ(server._initPacketData(data), 138);
  // The second record starts at 69; its 13 header bytes and 36 rotation bytes put the x position
  // at 69 + 49.
  EXPECT_EQ(floatAt(Bytes(data, data + 138), 69 + 49), 0.5f);
  // The update writes no bytes and sets the object count back to 0, so the count has to be checked
  // before this call.
  EXPECT_EQ(server._updatePacketData(data), 0);
  EXPECT_EQ(server.objectCount, 0);
}

// Gives each test a new model and server. The server holds a pointer to the model, so the model
// must stay declared first: it is then built before the server and destroyed after it.
class SimulationHandling : public ::testing::Test {
 protected:
  SimulationHandling() : model(TOLMZorv::Zorv7Parameters::streaming()), server(&model) {}
  // Takes the message by value, so tests can change and resend their own buffer whatever the
  // handler does with the bytes.
  void receive(Bytes m) { server.OnDataReceived(m.data(), m.size()); }
  // Copies one body's record out of a snapshot of all of them; b must be 0 to 6. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  SimulationForceRecord record(int b) {
    SimulationSocketZorv::ForceRecords r;
    EXPECT_TRUE(server.forceRecords(r));
    return r[b];
  }
  // Leaves bodyIndex out, because a cleared record still carries its body's number.
  static bool cleared(const SimulationForceRecord& r) {
    for (int i = 0; i < 3; ++i)
      if (r.point[i] != 0 || r.force[i] != 0 || r.moment[i] != 0) return false;
    return r.active == 0;
  }
  TOLMZorv::Zorv7 model;
  SimulationSocketZorv server;
};

TEST_F(SimulationHandling, StartsWithFramedPacketAndInitialPosesOfTheZeroConfiguration) {
  EXPECT_EQ(Bytes(server.packet, server.packet + 3), (Bytes{'N', 'S', 1}));
  EXPECT_EQ(Bytes(server.packet + 343, server.packet + 347), (Bytes{'N', 'U', '\r', '\n'}));
  Bytes expected;
  for (int b = 0; b < 7; ++b) appendPose(expected, model.zeroPose(b));
  // Seven poses of 12 floats give 84 values, or 336 bytes. A mismatch stops the test here, before
  // the loop could read past either array.
  ASSERT_EQ(expected.size(), sizeof(server.initialPoses));
  for (int i = 0; i < 84; ++i) EXPECT_NEAR(server.initialPoses[i], floatAt(expected, 4 * i), 1e-6) << i;
  EXPECT_EQ(server.selectedBody(), -1);
  EXPECT_FALSE(server.isReady());
  for (int b = 0; b < 7; ++b) {
    EXPECT_EQ(record(b).bodyIndex, b);
    EXPECT_TRUE(cleared(record(b)));
  }
}

TEST_F(SimulationHandling, KeysReadyAndTheFirstByteRule) {
  receive({'x', 'y'});
  EXPECT_EQ(server.key(), 'x');
  receive({'O'});  // not connected: nothing sent, the key stays
  EXPECT_EQ(server.key(), 'O');
  // The first 'R' is consumed as the ready signal and also wipes the 'O' stored before it, which
  // is why the key reads 0.
  receive({'R'});
  EXPECT_TRUE(server.isReady());
  EXPECT_EQ(server.key(), 0);
  receive({'R'});  // already ready: kept as a key
  EXPECT_EQ(server.key(), 'R');
  EXPECT_EQ(server.takeKey(), 'R');
  EXPECT_EQ(server.key(), 0);

  // 17 bytes or more starting with 'O' or 'R' are not force messages.
  float p[3] = {1, 2, 3};
  // Point and end point are equal, so the force would be zero, but the point (1, 2, 3) would still
  // show in the record if the message were parsed.
  Bytes m = forceMessage(3, 16, 1, p, p);
  m[0] = 'R';
  receive(m);
  m[0] = 'O';
  receive(m);
  EXPECT_TRUE(cleared(record(1)));
  EXPECT_EQ(server.key(), 'O');
  // 2 to 16 bytes with another first byte: the key only.
  Bytes shortOne = forceMessage(3, 16, 1, p, p, 16);
  receive(shortOne);
  EXPECT_EQ(server.key(), 'F');
  EXPECT_TRUE(cleared(record(1)));
}

TEST_F(SimulationHandling, ForceAndMomentCommands) {
  const float p[3] = {0.1f, 0.2f, 0.3f};
  const float e[3] = {1.0f, -1.0f, 0.5f};
  const float none[3] = {0, 0, 0};

  // Command 1 sets the point only; command 2 with kind 16 makes end − point a force.
  receive(forceMessage(1, 16, 2, p));
  SimulationForceRecord r = record(2);
  EXPECT_EQ(r.active, 0);
  EXPECT_DOUBLE_EQ(r.point[1], 0.2f);
  receive(forceMessage(2, 16, 2, e));
  r = record(2);
  EXPECT_EQ(r.active, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(r.force[i], static_cast<double>(e[i]) - static_cast<double>(p[i]));
    EXPECT_EQ(r.moment[i], 0.0);
  }
  // Kind 18 changes nothing.
  receive(forceMessage(2, 18, 2, none));
  const SimulationForceRecord unchanged = record(2);
  EXPECT_EQ(std::memcmp(&r, &unchanged, sizeof(r)), 0);

  // Command 3, kind 17: point and end point, a moment.
  receive(forceMessage(3, 17, 4, e, p));
  r = record(4);
  EXPECT_EQ(r.active, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(r.point[i], e[i]);
    EXPECT_DOUBLE_EQ(r.moment[i], static_cast<double>(p[i]) - static_cast<double>(e[i]));
    EXPECT_EQ(r.force[i], 0.0);
  }
  // Another command value: the end point is the origin.
  receive(forceMessage(9, 16, 4, p, p));
  r = record(4);
  EXPECT_EQ(r.active, 1);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(r.force[i], -static_cast<double>(e[i]));

  // Command 0 on body 5 then on body 3: both cleared, 3 selected.
  receive(forceMessage(3, 16, 5, p, e));
  receive(forceMessage(3, 16, 3, p, e));
  receive(forceMessage(0, 0, 5));
  EXPECT_EQ(server.selectedBody(), 5);
  EXPECT_TRUE(cleared(record(5)));
  EXPECT_EQ(record(3).active, 1);
  // Body 5 is loaded again while selected, so that the next command 0, sent for body 3, shows that
  // it also clears the previously selected body.
  receive(forceMessage(3, 16, 5, p, e));
  receive(forceMessage(0, 99, 3));
  EXPECT_EQ(server.selectedBody(), 3);
  EXPECT_TRUE(cleared(record(3)));
  EXPECT_TRUE(cleared(record(5)));
  EXPECT_EQ(record(4).active, 1);  // untouched
}

TEST_F(SimulationHandling, MalformedForceMessagesChangeNothingButTheKey) {
  const float p[3] = {0.1f, 0.2f, 0.3f};
  const float nan3[3] = {std::numeric_limits<float>::quiet_NaN(), 0, 0};
  // Gives body 1 a non-zero point and an active force, so that a wrongly accepted clear or
  // overwrite has something to alter.
  receive(forceMessage(3, 16, 1, p, p));
  const SimulationForceRecord before = record(1);
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"body 7", forceMessage(3, 16, 7, p, p)},
      {"body -1", forceMessage(0, 16, -1)},
      {"huge body", forceMessage(3, 16, 0x7FFFFFFF, p, p)},
      {"command 1 in 24 bytes", forceMessage(1, 16, 1, p, p, 24)},
      {"command 2 in 17 bytes", forceMessage(2, 16, 1, p, p, 17)},
      {"command 3 in 36 bytes", forceMessage(3, 16, 1, p, p, 36)},
      {"NaN point", forceMessage(1, 16, 1, nan3)},
      {"NaN end point", forceMessage(3, 17, 1, p, nan3)},
  };
  // The cases share one server, with no reset between them, so each also relies on the earlier
  // ones having left the state alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    receive(c.message);
    EXPECT_EQ(server.key(), 'F');
    const SimulationForceRecord now = record(1);
    EXPECT_EQ(std::memcmp(&before, &now, sizeof(now)), 0);
    // No valid command 0 has arrived yet, so the selection must still have its starting value.
    EXPECT_EQ(server.selectedBody(), -1);
  }
  // Command 0 needs only the body: 17 bytes are enough.
  receive(forceMessage(0, 16, 1, nullptr, nullptr, 17));
  EXPECT_TRUE(cleared(record(1)));
  EXPECT_EQ(server.selectedBody(), 1);
}
