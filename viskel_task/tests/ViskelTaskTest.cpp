// The streaming task over a real "zorvSHM" made here, with real TCP clients;
// execute is driven by the test. Body poses are checked against KDL.
#include <gtest/gtest.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "platform/testing/TestEnvironment.h"
#include "viskel_task/ZorvViskelTask.h"
#include "viskel_task/tests/ControlBlocks.h"
#include "viskel_task/tests/ViskelTestSupport.h"

using namespace ViskelTesting;
namespace SD = TOLMZorv::SharedData;

namespace {

// The streaming task's arm written out independently: joint frames (rotation
// rows, displacement) with its own displacements of joints 3, 5 and 6.
constexpr double kStreamingJointFrames[6][12] = {
    {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0.078},         {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.1098, 0.222},
    {1, 0, 0, 0, 1, 0, 0, 0, 1, -0.45, 0, -0.0321},   {0, 0, -1, 1, 0, 0, 0, -1, 0, -0.266, 0, -0.0737},
    {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.1148, 0.084}, {0, 0, -1, 1, 0, 0, 0, -1, 0, -0.167, 0, 0.0682},
};

// Computes the pose of `body` in the base frame with KDL, for comparison with the streamed poses.
// Each joint adds two segments, its fixed frame and then its rotation, so the pose of body b is
// the one after 2 * b segments: body 0 takes none and stays at identity, body 3 takes six and
// depends on q[0] to q[2], body 6 takes all twelve.
Eigen::Matrix4d kdlPose(const double q[6], int body) {
  KDL::Chain chain;
  for (const auto& r : kStreamingJointFrames) {
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed),
                                  KDL::Frame(KDL::Rotation(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]),
                                             KDL::Vector(r[9], r[10], r[11]))));
    // The segment's tip frame defaults to identity, so the joint turns about the z axis of the
    // frame just placed and adds no displacement.
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ)));
  }
  // Fixed joints do not count as joints in KDL: the chain has twelve segments but six joint
  // values, and the solver refuses an array of another size.
  KDL::JntArray qa(6);
  for (int i = 0; i < 6; ++i) qa(i) = q[i];
  KDL::Frame f;
  KDL::ChainFkSolverPos_recursive(chain).JntToCart(qa, f, 2 * body);
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) T(r, c) = f.M(r, c);
    T(r, 3) = f.p(r);
  }
  return T;
}

// Gives each test its own shared blocks and a started but not yet configured task, which the test
// steps by calling execute itself. The servers listen only after configure, so a test that needs a
// client calls that first.
class ViskelTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own names.
    const std::string prefix =
        ZorvTesting::shmPrefix() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
    setenv("ZORV_SHM_PREFIX", prefix.c_str(), 1);
    // The blocks come before the task because the task binds them in its constructor; one built
    // earlier would not find them.
    blocks = std::make_unique<ControlBlocks>();
    ASSERT_TRUE(blocks->ok());
    status()[0] = 1;  // the control task runs
    task = std::make_unique<ZorvViskelTask>(0, 0);
    task->start();
  }
  // Runs even when an ASSERT in SetUp failed; resetting a pointer that was never filled does
  // nothing. The task goes before the blocks it is bound to.
  void TearDown() override {
    task.reset();
    blocks.reset();
    ZorvTesting::removePrefixedObjects();
    setenv("ZORV_SHM_PREFIX", ZorvTesting::shmPrefix().c_str(), 1);
  }
  // Byte 0 tells the task that the control task runs and is set by the tests; byte 1 is written by
  // the task and is 1 while a client is ready.
  volatile unsigned char* status() { return blocks->status(); }
  SD::RobotControlSharedData* control() { return blocks->control(); }
  // Byte 0 holds the forwarded key, byte 1 becomes 1 when one is written. Nothing here resets byte
  // 1 but the tests, which clear it before the period they check.
  volatile unsigned char* shortCmd() { return blocks->shortCmd; }
  // The task is built with port 0, so the system picks a free port and the number is known only
  // once configure has bound it.
  uint16_t simulationPort() { return task->simulationServer.GetSocket().address().port(); }
  uint16_t graphicsPort() { return task->graphicsServer.GetSocket().address().port(); }
  // A client made ready with 'R' (after the handshake when asked).
  std::unique_ptr<Client> readyClient(bool handshake) {
    auto client = std::make_unique<Client>(simulationPort());
    if (handshake) {
      client->send("O");
      // The index packet and the initial poses are taken off the stream here, so that the next
      // read starts at a pose packet.
      EXPECT_EQ(client->read(39 + 343).size(), 382u);
    }
    client->send("R");
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return task->simulationServer.isReady(); }));
    return client;
  }

  std::unique_ptr<ControlBlocks> blocks;
  std::unique_ptr<ZorvViskelTask> task;
};

}  // namespace

TEST_F(ViskelTask, BuildsTheStreamingVariantOfTheArm) {
  const auto& p = task->model.parameters();
  EXPECT_EQ(p.jointFrames[2].p[2], -0.0321);
  EXPECT_EQ(p.jointFrames[4].p[1], -0.1148);
  EXPECT_EQ(p.jointFrames[5].p[2], 0.0682);
  EXPECT_EQ(p.links[1].com[2], 0.270995867);
  EXPECT_EQ(task->name, "Zorv7ViskelTask");
  EXPECT_EQ(task->model.bodies[0]->useExtWrench, false);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(task->simulationServer.bodyIndices[i], i);
}

TEST_F(ViskelTask, StopsItselfWhenTheControlTaskIsNotRunning) {
  status()[0] = 0;
  // A value the task would not write itself: finding it again shows that the ready byte was left
  // alone, as q[0] below shows that no record was copied.
  status()[1] = 0x77;
  control()->q[0] = 1.0;
  ASSERT_TRUE(task->isRunning());
  task->execute();
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(status()[1], 0x77);
  EXPECT_EQ(task->model.q[0], 0.0);
}

TEST_F(ViskelTask, StreamsPosesForwardsKeysAndAppliesForces) {
  task->configure();
  ASSERT_TRUE(task->configured());

  // Handshake done, not ready: nothing streamed, nothing forwarded.
  Client client(simulationPort());
  client.send("O");
  ASSERT_EQ(client.read(382).size(), 382u);
  client.send("a");
  ASSERT_TRUE(eventually([&] { return task->simulationServer.key() == 'a'; }));
  task->execute();
  EXPECT_EQ(status()[1], 0);
  EXPECT_EQ(shortCmd()[0], 0);
  EXPECT_EQ(shortCmd()[1], 0);
  EXPECT_TRUE(client.quietFor(100));

  // 'R' from a client that is not ready also sets the key back to 0, so the early 'a' is not
  // forwarded in the next period.
  client.send("R");
  ASSERT_TRUE(eventually([&] { return task->simulationServer.isReady(); }));
  const double q[6] = {0.3, -0.7, 1.1, 0.4, -1.3, 2.2};
  // Exactly representable as a float, so the time in the packet can be compared for equality.
  control()->time = 12.25;
  for (int j = 0; j < 6; ++j) {
    control()->q[j] = q[j];
    control()->qdot[j] = 0.1 * j;
  }
  task->execute();
  EXPECT_EQ(status()[1], 1);
  EXPECT_EQ(shortCmd()[1], 0);  // key 0: nothing written
  const Bytes packet = client.read(347);
  ASSERT_EQ(packet.size(), 347u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 3), (Bytes{'N', 'S', 1}));
  EXPECT_EQ(floatAt(packet, 3), 12.25f);
  // Three header bytes and the time as a float put the first pose at byte 7. Each pose is 12
  // floats, 48 bytes: body 6 starts at 295 and ends at 343, where the four closing bytes complete
  // the 347.
  for (int b = 0; b < 7; ++b) {
    const Eigen::Matrix4d T = kdlPose(q, b);
    Bytes expected;
    appendPose(expected, T);
    for (int i = 0; i < 12; ++i)
      EXPECT_NEAR(floatAt(packet, 7 + 48 * b + 4 * i), floatAt(expected, 4 * i), 1e-6) << "body " << b << " " << i;
  }
  EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{'N', 'U', '\r', '\n'}));
  EXPECT_EQ(task->model.qdot[5], 0.5);

  // Keys, the second 'R' among them, reach the short-command block.
  for (unsigned char key : {'k', 'R', 'O'}) {
    shortCmd()[1] = 0;
    client.send(std::string(1, static_cast<char>(key)));
    ASSERT_TRUE(eventually([&] { return task->simulationServer.key() == key; }));
    task->execute();
    EXPECT_EQ(shortCmd()[0], key);
    EXPECT_EQ(shortCmd()[1], 1);
    // Forwarding consumes the key, so one message is not written again in later periods.
    EXPECT_EQ(task->simulationServer.key(), 0);
    EXPECT_EQ(client.read(347).size(), 347u);
  }

  // A force on body 2 and a moment on body 5, added every period.
  const float p[3] = {0.1f, 0.0f, 0.0f}, e[3] = {0.1f, 0.0f, 1.0f};
  client.send(forceMessage(3, 16, 2, p, e));
  SimulationSocketZorv::ForceRecords r;
  // Wait until the first message is taken: two sent back to back could arrive in one receive,
  // which is handled as a single message.
  ASSERT_TRUE(eventually([&] { return task->simulationServer.forceRecords(r) && r[2].active == 1; }));
  const float m0[3] = {0, 0, 0}, m1[3] = {0, 0.5f, 0};
  client.send(forceMessage(3, 17, 5, m0, m1));
  ASSERT_TRUE(eventually([&] { return task->simulationServer.forceRecords(r) && r[5].active == 2; }));
  shortCmd()[1] = 0;
  task->execute();
  task->execute();
  EXPECT_EQ(shortCmd()[1], 1);  // the force message's first byte is a key too
  EXPECT_EQ(client.read(2 * 347).size(), 2u * 347);
  const auto& w2 = task->model.bodies[2]->extWrench;
  const Eigen::Vector3d pd(p[0], p[1], p[2]);
  // The force runs from the first point to the second: (0, 0, 1) applied at (0.1, 0, 0), with
  // moment (0, -0.1, 0). Two periods add up to (0, 0, 2) and (0, -0.2, 0).
  const Eigen::Vector3d f(0, 0, static_cast<double>(e[2]) - p[2]);
  EXPECT_TRUE(task->model.bodies[2]->useExtWrench);
  EXPECT_TRUE(w2.f().isApprox(2 * f));
  EXPECT_TRUE(w2.m().isApprox(2 * pd.cross(f)));
  EXPECT_TRUE(task->model.bodies[5]->extWrench.m().isApprox(Eigen::Vector3d(0, 1.0, 0)));
  // isApprox compares relative to the size of the vectors and is no use against zero, hence
  // isZero.
  EXPECT_TRUE(task->model.bodies[5]->extWrench.f().isZero());
  EXPECT_FALSE(task->model.bodies[3]->useExtWrench);

  // The client goes: ready is cleared in the next period. The next client
  // is served, and the ready byte follows it; its 'R' is no key.
  client.close();
  ASSERT_TRUE(eventually([&] { return !task->simulationServer.isReady(); }));
  // The receive thread clears isReady, but the status byte changes only when a period runs.
  task->execute();
  EXPECT_EQ(status()[1], 0);
  Client late(simulationPort());
  late.send("R");
  ASSERT_TRUE(eventually([&] { return task->simulationServer.isReady(); }));
  shortCmd()[1] = 0;
  task->execute();
  EXPECT_EQ(status()[1], 1);
  EXPECT_EQ(shortCmd()[1], 0);
  EXPECT_EQ(late.read(347).size(), 347u);
  late.close();
  ASSERT_TRUE(eventually([&] { return !task->simulationServer.isReady(); }));
  task->execute();
  EXPECT_EQ(status()[1], 0);

  task->cleanup();
  EXPECT_EQ(status()[1], 0);
  EXPECT_TRUE(task->isRunning());  // cleanup does not stop the task itself
}

TEST_F(ViskelTask, GraphicsClientIsServedBesideTheSimulation) {
  task->configure();
  ASSERT_TRUE(task->configured());
  Client client(graphicsPort());
  client.send("O");
  const Bytes got = client.read(149);
  ASSERT_EQ(got.size(), 149u);
  EXPECT_EQ(int32At(got, 3), 2);
  // The first object starts at byte 7, after the header and the object count; its own 4-byte field
  // precedes the flags.
  EXPECT_EQ(got[7 + 4], 0x3D);
  // The pose starts 13 bytes into the object; nine rotation floats (36 bytes) bring the position
  // to 49, and z lies 8 further, at byte 64.
  EXPECT_NEAR(floatAt(got, 7 + 49 + 8), 0.061f, 1e-7);
}

TEST_F(ViskelTask, CleanupClearsTheReadyByteOfAReadyClient) {
  task->configure();
  auto client = readyClient(false);
  task->execute();
  EXPECT_EQ(status()[1], 1);
  // This packet must be read before closedByServer below, which takes one byte and reports false
  // if stream data is still waiting.
  EXPECT_EQ(client->read(347).size(), 347u);
  task->cleanup();
  EXPECT_EQ(status()[1], 0);
  EXPECT_FALSE(task->readyReported);
  EXPECT_TRUE(client->closedByServer());
}

TEST_F(ViskelTask, ConfigureFailsWhenAPortIsTaken) {
  // Stays open to the end of the test, so the port is taken for both tasks: first as the
  // simulation port, then as the graphics port.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("0.0.0.0", 0));
  const int port = taken.address().port();
  {
    ZorvViskelTask blocked(port, 0);
    blocked.configure();
    EXPECT_FALSE(blocked.configured());
  }
  ZorvViskelTask second(0, port);
  second.configure();
  EXPECT_FALSE(second.configured());
  EXPECT_TRUE(second.simulationServer.IsOpen());  // the simulation server stays started
}

TEST_F(ViskelTask, WithoutTheShortCommandBlockKeysGoNowhere) {
  // A block of another size cannot be bound.
  blocks.reset();
  blocks = std::make_unique<ControlBlocks>(SD::kZorvShmSize, 64);
  ASSERT_TRUE(blocks->ok());
  status()[0] = 1;
  // The fixture's task was bound in SetUp to the earlier blocks, so only a task built now meets
  // the wrong size.
  ZorvViskelTask lonely(0, 0);
  EXPECT_EQ(lonely.shortCmd, nullptr);
  lonely.start();
  lonely.configure();
  Client client(lonely.simulationServer.GetSocket().address().port());
  client.send("R");
  ASSERT_TRUE(eventually([&] { return lonely.simulationServer.isReady(); }));
  client.send("k");
  ASSERT_TRUE(eventually([&] { return lonely.simulationServer.key() == 'k'; }));
  lonely.execute();
  // The key is consumed even with nowhere to write it, and the pose packet still goes out.
  EXPECT_EQ(lonely.simulationServer.key(), 0);
  EXPECT_EQ(shortCmd()[0], 0);
  EXPECT_EQ(client.read(347).size(), 347u);
}

TEST_F(ViskelTask, WithoutTheControlBlockTheTaskStopsInItsFirstPeriod) {
  blocks.reset();
  blocks = std::make_unique<ControlBlocks>(4096);  // another size: cannot be bound
  ASSERT_TRUE(blocks->ok());
  ZorvViskelTask orphan(0, 0);
  EXPECT_EQ(orphan.shm, nullptr);
  orphan.start();
  // No configure is needed: without the control block the period ends the task before any client
  // matters.
  orphan.execute();
  EXPECT_FALSE(orphan.isRunning());
}
