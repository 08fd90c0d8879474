// The extended exchange after command 800 over the wire: waypoint blocks,
// trajectories in both forms and from files, the size rules, blocks that
// stop, unknown ids, and program blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "platform/testing/TestEnvironment.h"
#include "services/tests/DcpRig.h"

using namespace DcpTesting;

namespace {

/// The 800 request announcing `size` bytes of extended id `id`, then the block.
Bytes extended(int32_t id, int32_t size, const Bytes& block) {
  Request r;
  r.cmd = 800;
  r.data = ints({id, size});
  Bytes b = r.bytes();
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

Answer callExtended(Client& c, int32_t id, const Bytes& block, double seconds = 10.0) {
  if (!c.sendRaw(extended(id, static_cast<int32_t>(block.size()), block))) return Answer();
  return c.read(seconds);
}

/// A packed joint trajectory from `q0` to `q1` (deg) over `samples` samples at `rate` Hz.
Bytes packedJointTrajectory(const double* q0, const double* q1, int samples, int rate) {
  Bytes b = ints({1, rate, 3, 6, samples});
  // Positions on a cosine blend, with the blend's own velocities and
  // accelerations: rows the arm can follow to the end.
  const double duration = samples > 1 ? static_cast<double>(samples - 1) / rate : 1.0;
  for (int i = 0; i < samples; ++i) {
    const double s = samples > 1 ? static_cast<double>(i) / (samples - 1) : 1.0;
    const double blend = 0.5 - 0.5 * std::cos(M_PI * s);
    const double blendRate = 0.5 * M_PI * std::sin(M_PI * s) / duration;
    const double blendAcc = 0.5 * M_PI * M_PI * std::cos(M_PI * s) / (duration * duration);
    for (int j = 0; j < 6; ++j) append(b, (q0[j] + (q1[j] - q0[j]) * blend) * M_PI / 180.0);
    for (int j = 0; j < 6; ++j) append(b, (q1[j] - q0[j]) * blendRate * M_PI / 180.0);
    for (int j = 0; j < 6; ++j) append(b, (q1[j] - q0[j]) * blendAcc * M_PI / 180.0);
  }
  return b;
}

}  // namespace

TEST(DedicatedExtended, AnnounceRulesAndSizes) {
  Rig rig;
  Client client(rig.port());
  EXPECT_EQ(client.call(800, ints({11})).code(), 12);  // 4 data bytes: no block is read
  EXPECT_EQ(client.call(31).cmd(), 31);
  // Extended size 0 or below: 11 at once, nothing read.
  for (int32_t size : {0, -4}) {
    ASSERT_TRUE(client.sendRaw(extended(11, size, Bytes())));
    EXPECT_EQ(client.read().code(), 11) << size;
  }
  // Not a multiple of 48.
  EXPECT_EQ(callExtended(client, 11, Bytes(100, 0)).code(), 12);
  EXPECT_EQ(callExtended(client, 12, Bytes(4, 0)).code(), 12);
  // An unknown id: the block is read in full, then 7.
  EXPECT_EQ(callExtended(client, 5, Bytes(100, 0x55)).code(), 7);
  EXPECT_EQ(callExtended(client, -1, Bytes(1, 0)).code(), 7);
  // Garbage trajectories and unreadable files: 8.
  EXPECT_EQ(callExtended(client, 1, Bytes(100, 0x11)).code(), 8);
  EXPECT_EQ(callExtended(client, 2, Bytes{'x', 'y', '\n'}).code(), 8);
  const std::string fifo = ZorvTesting::homeDir() + "/traj.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  for (const std::string& path :
       {ZorvTesting::homeDir(), fifo, std::string("/dev/zero"), std::string("/nonexistent")}) {
    Bytes p(path.begin(), path.end());
    EXPECT_EQ(callExtended(client, 3, p).code(), 8) << path;
    p.push_back(0);
    p.push_back('z');  // the path ends at its first zero byte
    EXPECT_EQ(callExtended(client, 4, p).code(), 8) << path;
  }
  rig.arm.loop.run(0.01);
  EXPECT_FALSE(rig.controller.moving.load());
  EXPECT_EQ(client.call(31).cmd(), 31);
}

TEST(DedicatedExtended, BlocksThatStopOrAreTooLarge) {
  Rig rig;
  Client client(rig.port());
  // Half a block: about 3 s later 8; nothing moves; the rest is the next request.
  Bytes half = extended(11, 96, Bytes(48, 0));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.sendRaw(half));
  Answer a = client.read(10.0);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(a.code(), 8);
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 6.0);
  EXPECT_FALSE(rig.controller.moving.load());
  EXPECT_EQ(client.call(31).cmd(), 31);

  // Larger than a full trajectory: nothing allocated, the block read and dropped, 12.
  const int32_t tooLarge = 20 + 480000 * 144 + 1;
  ASSERT_TRUE(client.sendRaw(extended(1, tooLarge, Bytes())));
  const Bytes chunk(1 << 20, 0x42);
  int32_t left = tooLarge;
  while (left > 0) {
    const size_t n = left < static_cast<int32_t>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
    ASSERT_TRUE(client.sendRaw(chunk.data(), n));
    left -= static_cast<int32_t>(n);
  }
  a = client.read(20.0);
  EXPECT_EQ(a.code(), 12);
  // 2^31 - 1 announced and nothing sent: the 3 s rule again.
  ASSERT_TRUE(client.sendRaw(extended(2, INT32_MAX, Bytes())));
  EXPECT_EQ(client.read(10.0).code(), 8);
  EXPECT_EQ(client.call(31).cmd(), 31);
}

TEST(DedicatedExtended, WaypointBlocksAndTrajectoriesMoveTheArm) {
  Rig rig;
  Client client(rig.port());
  // Two joint waypoints: the arm ends at the second.
  Bytes wps = doubles({0, -10, 80, 0, 20, 0, 5, -15, 70, 0, 25, 10});
  Answer a = callExtended(client, 11, wps);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.cmd(), 800) << a.code();
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a.value<int32_t>(0), 11);
  EXPECT_EQ(a.value<int32_t>(4), 0);
  rig.arm.loop.run(0.01);
  EXPECT_EQ(callExtended(client, 11, wps).code(), 14);  // moving
  ASSERT_TRUE(rig.settle());
  const double last[6] = {5, -15, 70, 0, 25, 10};
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.jointDeg(j), last[j], 0.05) << j;

  // A program that is paused: 15. The emergency latch: 20.
  rig.robotStatus().programState = 2;
  EXPECT_EQ(callExtended(client, 12, Bytes(48, 0)).code(), 15);
  rig.robotStatus().programState = 0;
  rig.controller.emergencyLatch = true;
  EXPECT_EQ(callExtended(client, 11, wps).code(), 20);
  EXPECT_EQ(callExtended(client, 21, Bytes{'{', '}'}).code(), 20);
  rig.controller.emergencyLatch = false;

  // A packed joint trajectory from where the arm is to a new pose.
  const double q1[6] = {0, -20, 60, 0, 30, 0};
  // Sampled at the control rate, as the controller demands.
  const int rate = static_cast<int>(std::lround(1.0 / rig.controller.period));
  const Bytes traj = packedJointTrajectory(last, q1, 2 * rate, rate);
  a = callExtended(client, 1, traj);
  ASSERT_EQ(a.cmd(), 800) << a.code();
  ASSERT_TRUE(rig.settle(10.0));
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.jointDeg(j), q1[j], 0.05) << j;  // played, then held

  // The same from a file on the controller (a path without a zero byte).
  const std::string file = ZorvTesting::homeDir() + "/back.traj";
  const Bytes back = packedJointTrajectory(q1, last, 2 * rate, rate);
  ZorvTesting::writeFile(file, std::string(back.begin(), back.end()));
  a = callExtended(client, 3, Bytes(file.begin(), file.end()));
  ASSERT_EQ(a.cmd(), 800) << a.code();
  ASSERT_TRUE(rig.settle(10.0));
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.jointDeg(j), last[j], 0.05) << j;
}

TEST(DedicatedExtended, ProgramBlocksThatDoNotLoadAreRefused) {
  Rig rig;
  Client client(rig.port());
  for (const std::string& text : {std::string("not json"), std::string("{\"wpList\": "), std::string(300, '{')}) {
    EXPECT_EQ(callExtended(client, 21, Bytes(text.begin(), text.end())).code(), 22) << text;
    EXPECT_EQ(callExtended(client, 22, Bytes(text.begin(), text.end())).code(), 22) << text;
  }
  EXPECT_FALSE(rig.controller.moving.load());
}
