// The direct-control command table over the wire: every id and its size
// rule, refusals in their order, moves on the simulated arm, settings read
// back, status bytes, servo and brakes (with a stand-in "sudo" on PATH), the
// smart IO image, direct variables and Modbus registers, the temporary program
// commands and the extended block.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "framework/EventGenerator.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/tests/ModbusStandin.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/tests/DcpRig.h"

using namespace DcpTesting;

namespace {

/// Every id the table serves, with the data size it demands (-1: any size).
const std::map<int, int>& tableSizes() {
  static const std::map<int, int> sizes = [] {
    std::map<int, int> m;
    for (int id : {0,   1,   2,   5,   14,  15,  16,  17,  18,  20,  80,   81,   101, 103,
                   105, 401, 407, 500, 501, 504, 505, 510, 511, 801, 9997, 9998, 9999})
      m[id] = -1;
    for (int id = 30; id <= 39; ++id) m[id] = -1;
    for (int id = 60; id <= 64; ++id) m[id] = -1;
    for (int id : {200, 201, 202, 203, 204, 205, 208, 209, 210, 213, 214, 300,
                   301, 302, 320, 321, 322, 323, 324, 380, 420, 421, 422, 423})
      m[id] = -1;
    m[6] = -1;  // 0..200
    for (int id : {3, 4}) m[id] = 6;
    for (int id : {7, 8, 91, 92, 94, 96, 97, 99}) m[id] = 0;
    for (int id : {9, 10, 11, 12, 90, 95, 100, 102, 104}) m[id] = 48;
    for (int id : {19, 106, 107, 108, 113, 400, 404, 406, 408, 460}) m[id] = 4;
    m[460] = 8;
    for (int id : {111, 112, 116, 117, 405, 800}) m[id] = 8;
    m[402] = 5;
    m[403] = 32;
    m[461] = 12;
    m[462] = -2;  // at least 9
    m[463] = -2;  // at least 13
    for (int id : {502, 503, 512}) m[id] = 52;
    m[506] = 8;
    return m;
  }();
  return sizes;
}

Bytes six(double a, double b, double c, double d, double e, double f) { return doubles({a, b, c, d, e, f}); }

}  // namespace

TEST(DedicatedCommands, IdsOutsideTheTableAreRefusedWithSeven) {
  Rig rig;
  Client client(rig.port());
  std::vector<int> ids = {-1, -800, INT32_MIN, 13, 21, 93, 98, 109, 206, 507, 508, 509, 802, 9996, 10000, INT32_MAX};
  for (int id = 0; id <= 1000; ++id)
    if (!tableSizes().count(id)) ids.push_back(id);
  for (int id : ids) {
    const Answer a = client.call(id);
    ASSERT_TRUE(a.ok) << id;
    ASSERT_EQ(a.cmd(), 9999) << id;
    ASSERT_EQ(a.code(), 7) << id;
  }
  EXPECT_EQ(client.call(801).code(), 6);
  for (int id : {9997, 9998, 9999}) {
    const Answer a = client.call(id);
    EXPECT_EQ(a.cmd(), id);
    EXPECT_EQ(a.size(), 0);
  }
}

TEST(DedicatedCommands, FixedSizeRowsRefuseOneByteLessOrMoreAndNothingMoves) {
  Rig rig;
  Client client(rig.port());
  for (const auto& row : tableSizes()) {
    const int id = row.first;
    const int size = row.second;
    if (size < 0) continue;
    for (int wrong : {size - 1, size + 1, -1}) {
      if (wrong == size) continue;
      Request r;
      r.cmd = id;
      r.data.assign(wrong > 0 ? static_cast<size_t>(wrong) : 0, 0);
      r.dataSize = wrong;
      const Answer a = client.call(r);
      ASSERT_TRUE(a.ok) << id << "/" << wrong;
      EXPECT_EQ(a.cmd(), 9999) << id << "/" << wrong;
      EXPECT_EQ(a.code(), 12) << id << "/" << wrong;
    }
  }
  // The variable writes: 0..8 and 0..12 bytes are too few.
  for (int size : {0, 8}) EXPECT_EQ(client.call(462, Bytes(static_cast<size_t>(size), 0)).code(), 12);
  for (int size : {0, 12}) EXPECT_EQ(client.call(463, Bytes(static_cast<size_t>(size), 0)).code(), 12);
  rig.arm.loop.run(0.05);
  EXPECT_FALSE(rig.controller.moving.load());
  EXPECT_EQ(rig.controller.cmode.load(), 0);
}

TEST(DedicatedCommands, MovesAndTheirGates) {
  Rig rig;
  Client client(rig.port());
  // A joint move to 10..60 degrees: accepted at once, then the arm gets there.
  Answer a = client.call(9, six(10, -20, 60, 5, 30, 15));
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.cmd(), 9) << a.code();
  rig.arm.loop.run(0.01);
  EXPECT_TRUE(rig.controller.moving.load());
  EXPECT_EQ(client.call(9, six(0, 0, 0, 0, 0, 0)).code(), 14);  // moving
  EXPECT_EQ(client.call(7).code(), 14);
  ASSERT_TRUE(rig.settle());
  a = client.call(320);
  ASSERT_EQ(a.size(), 48);
  const double target[6] = {10, -20, 60, 5, 30, 15};
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(a.value<double>(8 * j), target[j], 0.05) << j;

  // Relative joint move, then the task position answered x, y, z first.
  a = client.call(10, six(0, 0, 0, 0, 0, -5));
  ASSERT_EQ(a.cmd(), 10) << a.code();
  ASSERT_TRUE(rig.settle());
  EXPECT_NEAR(rig.jointDeg(5), 10.0, 0.05);
  a = client.call(322);
  const double* p = rig.controller.p;  // u, v, w, x, y, z
  EXPECT_NEAR(a.value<double>(0), p[3], 1e-9);
  EXPECT_NEAR(a.value<double>(16), p[5], 1e-9);
  EXPECT_NEAR(a.value<double>(24), p[0] * 57.29577951308232, 1e-9);

  // A task move by 2 cm in z in the base frame.
  const double z0 = a.value<double>(16);
  a = client.call(12, six(0, 0, 0.02, 0, 0, 0));
  ASSERT_EQ(a.cmd(), 12) << a.code();
  ASSERT_TRUE(rig.settle());
  EXPECT_NEAR(client.call(322).value<double>(16), z0 + 0.02, 1e-3);

  // A program that is paused (as the status record shows) refuses moves with 15.
  rig.robotStatus().programState = 2;
  EXPECT_EQ(client.call(9, six(0, 0, 0, 0, 0, 0)).code(), 15);
  EXPECT_EQ(client.call(62).data.at(0), 1);
  EXPECT_EQ(client.call(63).data.at(0), 1);
  rig.robotStatus().programState = 1;
  EXPECT_EQ(client.call(63).data.at(0), 0);
  rig.robotStatus().programState = 0;

  // The emergency latch: every move row, the waypoint runs and direct
  // teaching are refused with 20 first.
  rig.controller.emergencyLatch = true;
  EXPECT_EQ(client.call(94).code(), 20);
  EXPECT_EQ(client.call(80).code(), 20);
  EXPECT_EQ(client.call(8).code(), 20);
  EXPECT_EQ(client.call(9, six(0, 0, 0, 0, 0, 0)).code(), 20);
  rig.controller.emergencyLatch = false;
  rig.arm.loop.run(0.01);
  EXPECT_FALSE(rig.controller.moving.load());
}

TEST(DedicatedCommands, WaypointSetsPersistAndRunTwice) {
  Rig rig;
  Client client(rig.port());
  EXPECT_EQ(client.call(94).code(), 16);  // an empty set is refused by the controller
  EXPECT_EQ(client.call(90, six(0, -10, 80, 0, 20, 0)).cmd(), 90);
  EXPECT_EQ(client.call(90, six(99, 99, 99, 99, 99, 99)).cmd(), 90);
  EXPECT_EQ(client.call(91).cmd(), 91);  // the last one goes again
  EXPECT_EQ(client.call(90, six(5, -15, 70, 0, 25, 10)).cmd(), 90);
  {
    Client reconnected(rig.port());  // the sets survive connections
  }
  Client again(rig.port());
  client.close();
  ASSERT_EQ(again.call(94).cmd(), 94);
  ASSERT_TRUE(rig.settle());
  const double last[6] = {5, -15, 70, 0, 25, 10};
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.jointDeg(j), last[j], 0.05) << j;
  ASSERT_EQ(again.call(9, six(0, -20, 60, 0, 30, 0)).cmd(), 9);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(again.call(94).cmd(), 94);  // the same set once more
  ASSERT_TRUE(rig.settle());
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.jointDeg(j), last[j], 0.05) << j;
  EXPECT_EQ(again.call(92).cmd(), 92);
  EXPECT_EQ(again.call(94).code(), 16);
  EXPECT_EQ(again.call(99).code(), 16);
}

TEST(DedicatedCommands, ConfigurationTimeModeAndServosAreReadBack) {
  // The motion settings have their table below.
  Rig rig;
  Client client(rig.port());
  // TCP and reference frame: reserved, applied by the cycle, read back in degrees.
  EXPECT_EQ(client.call(100, six(0.01, 0.02, 0.15, 0, 0, 90)).cmd(), 100);
  rig.arm.loop.run(0.01);
  Answer a = client.call(200);
  ASSERT_EQ(a.size(), 48);
  EXPECT_NEAR(a.value<double>(16), 0.15, 1e-9);
  EXPECT_NEAR(a.value<double>(40), 90.0, 1e-9);
  EXPECT_EQ(client.call(101).cmd(), 101);
  rig.arm.loop.run(0.01);
  EXPECT_NEAR(client.call(200).value<double>(16), 0.0, 1e-12);
  EXPECT_EQ(client.call(104, six(0.1, 0, 0, 0, 0, 30)).cmd(), 104);
  rig.arm.loop.run(0.01);
  a = client.call(202);
  EXPECT_NEAR(a.value<double>(0), 0.1, 1e-9);
  EXPECT_NEAR(a.value<double>(40), 30.0, 1e-6);
  EXPECT_EQ(client.call(104, six(0, 0, 0, 0, std::nan(""), 0)).code(), 9);  // the reservation refuses
  EXPECT_EQ(client.call(105).cmd(), 105);

  // Time, mode, servo states.
  rig.arm.loop.run(0.01);
  EXPECT_NEAR(client.call(300).value<double>(), rig.controller.time.load(), 1e-12);
  EXPECT_EQ(client.call(301).value<int32_t>(), rig.controller.cmode.load());
  rig.controller.robot.servo[2] = 2;  // switch-on requested counts as on
  a = client.call(302);
  ASSERT_EQ(a.size(), 12);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(a.data[j], 1) << j;
}

TEST(DedicatedCommands, SettersTakeWhatTheTableSaysAndAreReadBack) {
  // Levels and waypoint times outside the table's ranges are refused with 11
  // and change nothing; blend radii are clamped by the controller (3 to 27
  // degrees; 0, or 0.02 to 0.2 m); a value that is not a number is refused
  // everywhere. Before, 116 and 117 refused values outside the ranges.
  Rig rig;
  Client client(rig.port());
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Row {
    int set;
    Bytes value;
    int32_t code;  ///< 0: accepted
    int get;
    double kept;  ///< what the query answers afterwards
  };
  const std::vector<Row> rows = {
      // Waypoint times: 11 unless 0.5 <= t <= 60, stored unchanged.
      {111, doubles({0.5}), 0, 208, 0.5},
      {111, doubles({0.4}), 11, 208, 0.5},
      {111, doubles({61}), 11, 208, 0.5},
      {111, doubles({-1}), 11, 208, 0.5},
      {111, doubles({1e308}), 11, 208, 0.5},
      {111, doubles({nan}), 11, 208, 0.5},
      {111, doubles({37.25}), 0, 208, 37.25},
      {112, doubles({60}), 0, 209, 60.0},
      {112, doubles({0.49}), 11, 209, 60.0},
      {112, doubles({inf}), 11, 209, 60.0},
      // Collision sensitivity 1 to 5 (6, detection off, is not offered here).
      {106, ints({4}), 0, 203, 4},
      {106, ints({0}), 11, 203, 4},
      {106, ints({6}), 11, 203, 4},
      {106, ints({1}), 0, 203, 1},
      {106, ints({5}), 0, 203, 5},
      // Levels 1 to 9, as velocity and acceleration level.
      {107, ints({7}), 0, 204, 7},
      {107, ints({10}), 11, 204, 7},
      {107, ints({0}), 11, 204, 7},
      {108, ints({2}), 0, 205, 2},
      {108, ints({0}), 11, 205, 2},
      {108, ints({9}), 0, 205, 9},
      // The jog frame: 0 or 1.
      {113, ints({1}), 0, 210, 1},
      {113, ints({2}), 11, 210, 1},
      {113, ints({-1}), 11, 210, 1},
      // The joint blend radius in degrees, clamped.
      {116, doubles({10}), 0, 213, 10.0},
      {116, doubles({0}), 0, 213, 3.0},
      {116, doubles({27.1}), 0, 213, 27.0},
      {116, doubles({-1}), 0, 213, 3.0},
      {116, doubles({1e308}), 0, 213, 27.0},
      {116, doubles({nan}), 11, 213, 27.0},
      {116, doubles({-inf}), 11, 213, 27.0},
      {116, doubles({5}), 0, 213, 5.0},
      // The task blend radius in metres, clamped; exactly 0 stays 0.
      {117, doubles({0.05}), 0, 214, 0.05},
      {117, doubles({0}), 0, 214, 0.0},
      {117, doubles({0.01}), 0, 214, 0.02},
      {117, doubles({0.5}), 0, 214, 0.2},
      {117, doubles({-0.5}), 0, 214, 0.02},
      {117, doubles({inf}), 11, 214, 0.02},
      {117, doubles({nan}), 11, 214, 0.02},
      {117, doubles({0.1}), 0, 214, 0.1},
  };
  const std::set<int> integral = {203, 204, 205, 210};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.set << " " << ::testing::PrintToString(row.value));
    const Answer a = client.call(row.set, row.value);
    if (row.code)
      EXPECT_EQ(a.code(), row.code);
    else
      EXPECT_EQ(a.cmd(), row.set);
    const Answer got = client.call(row.get);
    if (integral.count(row.get)) {
      ASSERT_EQ(got.size(), 4);
      EXPECT_EQ(got.value<int32_t>(), static_cast<int32_t>(row.kept));
    } else {
      ASSERT_EQ(got.size(), 8);
      EXPECT_NEAR(got.value<double>(), row.kept, 1e-12);
    }
  }
  // 107 and 108 set the acceleration level with the velocity level.
  EXPECT_EQ(rig.controller.jointAccLevel.load(), 7);
  EXPECT_EQ(rig.controller.taskAccLevel.load(), 9);
}

TEST(DedicatedCommands, TemporaryProgramLevelsAreLimitedAndRowsItCannotRunAreRefused) {
  // A move's level goes into the program limited to 1 to 9 (502 with level 0
  // writes 1, with 12 writes 9); it was refused with 11 before. A row the
  // program could not carry out (a joint target outside the software range,
  // an output outside the image, a negative wait) or a value that is not a
  // number is refused with 11 and leaves the program as it was.
  Rig rig;
  Client client(rig.port());
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const auto move = [](std::initializer_list<double> values, int32_t level) {
    Bytes b = doubles(values);
    const Bytes l = ints({level});
    b.insert(b.end(), l.begin(), l.end());
    return b;
  };
  const auto doSet = [](int32_t index, uint8_t value) {
    Bytes b = ints({index});
    b.push_back(value);
    return b;
  };
  struct Row {
    int cmd;
    Bytes data;
  };
  const std::vector<Row> refused = {
      {502, move({nan, nan, nan, nan, nan, nan}, 3)},
      {502, move({0, 0, 0, 0, 0, inf}, 3)},
      {502, move({174.5, 0, 0, 0, 0, 0}, 3)},
      {502, move({0, 0, 0, 0, 0, -214.5}, 3)},
      {503, move({0.4, nan, 0.3, 0, 0, 0}, 3)},
      {503, move({0.4, 0, 0.3, 0, inf, 0}, 3)},
      {512, move({-inf, 0, 0, 0, 0, 0}, 3)},
      {504, doubles({-1e308})},
      {504, doubles({-0.001})},
      {504, doubles({nan})},
      {504, doubles({inf})},
      {504, doubles({86400.001})},
      {504, doubles({1e6})},
      {505, doSet(1000000000, 1)},
      {505, doSet(32, 1)},
      {505, doSet(-1, 0)},
  };
  ASSERT_EQ(client.call(500).cmd(), 500);
  const std::string commands = rig.server.tempProgram.commandListText;
  const std::string moves = rig.server.tempProgram.moveListText;
  const std::string waypoints = rig.server.tempProgram.wpListText;
  for (const Row& row : refused) {
    SCOPED_TRACE(testing::Message() << row.cmd << " " << ::testing::PrintToString(row.data));
    EXPECT_EQ(client.call(row.cmd, row.data).code(), 11);
  }
  EXPECT_EQ(rig.server.tempProgram.commandListText, commands);
  EXPECT_EQ(rig.server.tempProgram.moveListText, moves);
  EXPECT_EQ(rig.server.tempProgram.wpListText, waypoints);
  EXPECT_EQ(rig.server.tempProgram.nextId, 3);

  // Taken: the levels limited, the edges of the other ranges.
  const std::vector<std::pair<Row, int>> taken = {
      {{502, move({0, -10, 80, 0, 20, 0}, 0)}, 1},
      {{502, move({174.4, -174.4, 0, 0, 0, 214.4}, 12)}, 9},
      {{503, move({0.4, 0, 0.3, 180, 0, -90}, INT32_MIN)}, 1},
      {{512, move({0, 0, -0.01, 0, 0, 0}, INT32_MAX)}, 9},
      {{502, move({0, -10, 80, 0, 20, 0}, 5)}, 5},
      {{504, doubles({0})}, 0},
      {{504, doubles({86400})}, 0},
      {{505, doSet(31, 1)}, 0},
      {{505, doSet(0, 0)}, 0},
  };
  std::vector<int> levels;
  for (const auto& [row, level] : taken) {
    SCOPED_TRACE(testing::Message() << row.cmd << " " << ::testing::PrintToString(row.data));
    const Answer a = client.call(row.cmd, row.data);
    EXPECT_EQ(a.cmd(), row.cmd);
    EXPECT_EQ(a.size(), 0);
    if (level) levels.push_back(level);
  }
  EXPECT_EQ(rig.server.tempProgram.nextId, 12);
  ASSERT_EQ(client.call(510).cmd(), 510);

  // The program the controller would run carries the limited levels.
  TOLMZorv::HRI::ProgramManager& programs = *TOLMZorv::HRI::ProgramManager::getInstance();
  std::vector<std::pair<int, int>> loaded;
  if (const auto program = programs.getCurrentProgramShared())
    for (const auto& m : program->moves) loaded.emplace_back(m.velLevel, m.accLevel);
  else
    ADD_FAILURE() << rig.server.tempProgram.loadMessage << "\n" << rig.server.tempProgram.programText;
  programs.releaseCurrentProgram();  // (waits for the last user of the program)
  ASSERT_EQ(loaded.size(), levels.size());
  for (size_t k = 0; k < levels.size(); ++k) EXPECT_EQ(loaded[k], std::make_pair(levels[k], levels[k])) << k;
}

TEST(DedicatedCommands, StatusBytesRecordsAndSensors) {
  Rig rig;
  Client client(rig.port());
  uint8_t* control = reinterpret_cast<uint8_t*>(&rig.controlStatus());
  for (int i = 0; i < 11; ++i) control[i] = static_cast<uint8_t>(i + 1);
  rig.robotStatus().controlTaskRunning = 7;
  rig.robotStatus().pendantConnected = 9;
  for (int id = 31; id <= 39; ++id) EXPECT_EQ(client.call(id).data.at(0), id - 30) << id;
  EXPECT_EQ(client.call(30).data.at(0), 7);
  EXPECT_EQ(client.call(60).data.at(0), 11);
  EXPECT_EQ(client.call(61).data.at(0), 10);
  EXPECT_EQ(client.call(64).data.at(0), 9);
  EXPECT_EQ(client.call(36, Bytes(20, 0xFF)).data.at(0), 6);  // request data is ignored

  Answer a = client.call(380);
  EXPECT_EQ(a.size(), 40);
  EXPECT_EQ(a.value<int32_t>(), 0);  // the block's record, all zero here
  auto& e = rig.shm.getRefObjByAddr<SD::RobotEmergencySharedData>(SD::kEmergencyOffset);
  e.code = 6;
  e.args[1] = -3;
  e.values[2] = 1.25;
  a = client.call(380);
  EXPECT_EQ(a.value<int32_t>(0), 6);
  EXPECT_EQ(a.value<int32_t>(8), -3);
  EXPECT_DOUBLE_EQ(a.value<double>(32), 1.25);

  auto& ft = rig.shm.getRefObjByAddr<SD::FTSensorRecord>(SD::kFTSensorOffset);
  ft.sensor[0].raw[0] = -1;
  ft.sensor[1].raw[5] = 1234;
  ft.sensor[1].value[2] = -9.5;
  a = client.call(420);
  EXPECT_EQ(a.size(), 24);
  EXPECT_EQ(a.value<int32_t>(0), -1);  // widened with its sign
  EXPECT_EQ(client.call(422).value<int32_t>(20), 1234);
  EXPECT_DOUBLE_EQ(client.call(423).value<double>(16), -9.5);

  auto& idx = rig.shm.getRefObjByAddr<int32_t>(SD::kOnStartProgramIndexOffset);
  idx = -1;
  EXPECT_EQ(client.call(20).value<int32_t>(), 0);
  idx = 4;
  EXPECT_EQ(client.call(20).value<int32_t>(), 5);
}

TEST(DedicatedCommands, ServoBrakesAndSoftReset) {
  // A stand-in "sudo" first on PATH records its arguments.
  const std::string bin = ZorvTesting::homeDir() + "/fakebin";
  const std::string log = ZorvTesting::homeDir() + "/sudo.log";
  ZorvTesting::writeFile(bin + "/sudo", "#!/bin/sh\necho \"$@\" >> " + log + "\n");
  ::chmod((bin + "/sudo").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  Rig rig;
  Client client(rig.port());
  EXPECT_EQ(client.call(4, Bytes{0, 0, 0, 0, 0, 0}).code(), 21);  // servos on: nothing changes
  EXPECT_EQ(ZorvTesting::readFile(log), "");
  // Servo: byte 1 keeps a joint that is on, anything else switches off with the brake.
  EXPECT_EQ(client.call(3, Bytes{1, 0, 0, 0, 0, 0}).cmd(), 3);
  EXPECT_EQ(rig.controller.robot.servo[0].load(), 1);
  for (int j = 1; j < 6; ++j) EXPECT_EQ(rig.controller.robot.servo[j].load(), 0) << j;
  // Joints 2 and 3 released, joint 1 is on (21 remembered), byte 2 on joint 4 stops with 11.
  EXPECT_EQ(client.call(4, Bytes{0, 0, 0, 2, 0, 0}).code(), 11);
  EXPECT_EQ(ZorvTesting::readFile(log),
            "ethercattool download -p2 -t uint32 0x60fe 0x2 0xAAAA\n"
            "ethercattool download -p3 -t uint32 0x60fe 0x2 0xAAAA\n");
  Answer a = client.call(302);
  EXPECT_EQ(a.data[6 + 1], 0);
  EXPECT_EQ(a.data[6 + 2], 0);
  EXPECT_EQ(a.data[6 + 3], 1);
  EXPECT_EQ(client.call(4, Bytes{0, 1, 1, 1, 1, 1}).code(), 21);
  EXPECT_EQ(client.call(302).data[6 + 1], 1);
  // Switch-on request for joint 2.
  EXPECT_EQ(client.call(3, Bytes{1, 1, 0, 0, 0, 0}).cmd(), 3);
  EXPECT_EQ(rig.controller.robot.servo[1].load(), 2);
  EXPECT_EQ(client.call(302).data[1], 1);
  ::setenv("PATH", oldPath.c_str(), 1);

  // A soft reset is a request on the event bus.
  struct Probe {
    std::atomic<int> resets{0};
    void onEvent(const void*, TOLMZorv::Events::_Event& e) {
      if (e.type == 0 && e.code == 90) ++resets;
    }
  } probe;
  auto* bus = TOLMZorv::Events::EventGenerator::getInstance();
  bus->subscribe(&probe, &Probe::onEvent);
  EXPECT_EQ(client.call(2).cmd(), 2);
  bus->unsubscribe(&probe, &Probe::onEvent);
  EXPECT_EQ(probe.resets.load(), 1);
  // Emergency and slow stops are accepted whatever the state.
  EXPECT_EQ(client.call(5, Bytes(3, 0)).cmd(), 5);
  EXPECT_EQ(client.call(1).cmd(), 1);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
}

TEST(DedicatedCommands, SmartIO) {
  Rig rig;
  Client client(rig.port());
  auto& io = Rig::io();
  io.setSmartDIBits(std::array<uint8_t, 1>{0x05}.data(), 0, 8);
  EXPECT_EQ(client.call(400, ints({0})).data.at(0), 1);
  EXPECT_EQ(client.call(400, ints({1})).data.at(0), 0);
  EXPECT_EQ(client.call(400, ints({31})).size(), 1);
  for (int32_t bad : {32, -1, INT32_MIN}) {
    EXPECT_EQ(client.call(400, ints({bad})).code(), 11) << bad;
    EXPECT_EQ(client.call(406, ints({bad})).code(), 11) << bad;
  }
  Answer a = client.call(401);
  ASSERT_EQ(a.size(), 32);
  EXPECT_EQ(a.data[2], 1);

  Bytes set = ints({7});
  set.push_back(3);
  EXPECT_EQ(client.call(402, set).cmd(), 402);
  EXPECT_TRUE(io.getSmartDO(7));
  EXPECT_EQ(client.call(406, ints({7})).data.at(0), 1);
  Bytes bad = ints({40});
  bad.push_back(1);
  EXPECT_EQ(client.call(402, bad).code(), 11);
  Bytes all(32, 0);
  all[31] = 1;
  EXPECT_EQ(client.call(403, all).cmd(), 403);
  EXPECT_FALSE(io.getSmartDO(7));
  EXPECT_EQ(client.call(407).data.at(31), 1);

  EXPECT_EQ(client.call(405, ints({2, 70000})).cmd(), 405);
  EXPECT_EQ(io.getSmartAO(2), 4464);
  EXPECT_EQ(client.call(408, ints({2})).value<int32_t>(), 4464);
  io.setSmartAI(3, 0xFFFF);
  EXPECT_EQ(client.call(404, ints({3})).value<int32_t>(), 65535);  // no sign extension
  EXPECT_EQ(client.call(404, ints({4})).code(), 11);
  EXPECT_EQ(client.call(405, ints({-1, 1})).code(), 11);
}

/// The Modbus connector, connected afresh to the server on loopback `port`;
/// null when it did not connect.
TOLMZorv::HRI::ModbusTCPConnector* connectModbus(int port) {
  ::setenv("ZORV_MODBUS_HOST", "127.0.0.1", 1);
  ::setenv("ZORV_MODBUS_PORT", std::to_string(port).c_str(), 1);
  auto* connector = TOLMZorv::HRI::ModbusTCPConnector::getInstance();
  connector->disconnect();
  return connector->tryConnect() ? connector : nullptr;
}

TEST(DedicatedCommands, DirectVariablesAndModbusRegisters) {
  ZorvTesting::ModbusTestServer modbus;
  auto* connector = connectModbus(modbus.port());
  ASSERT_NE(connector, nullptr);

  Rig rig;
  rig.server.modbusTCPConnector = connector;
  Client client(rig.port());
  auto& vars = *rig.server.directVariableManager;

  struct Case {
    const char* what;
    int cmd;
    Bytes data;
    int32_t code;  // 0: accepted
    int answer;    // answer size when accepted
  };
  auto withValue = [](Bytes head, Bytes value) {
    head.insert(head.end(), value.begin(), value.end());
    return head;
  };
  const Case cases[] = {
      {"460 type 7", 460, ints({7, 0}), 11, 0},
      {"460 address 1000 before type", 460, ints({7, 1000}), 23, 0},
      {"460 negative address", 460, ints({0, -1}), 23, 0},
      {"461 D 990 x10", 461, ints({5, 990, 10}), 0, 80},
      {"461 D 990 x11", 461, ints({5, 990, 11}), 25, 0},
      {"461 count 0", 461, ints({5, 0, 0}), 25, 0},
      {"461 count 21", 461, ints({0, 0, 21}), 25, 0},
      {"462 I with 12 bytes", 462, ints({2, 5, -77}), 0, 0},
      {"462 I with 11 bytes", 462, withValue(ints({2, 5}), Bytes{1, 2, 3}), 24, 0},
      {"462 type 6", 462, ints({6, 5, 1}), 11, 0},
      {"463 B x3 with 15 bytes", 463, withValue(ints({0, 10, 3}), Bytes{7, 8, 9}), 0, 0},
      {"463 B x3 with 14 bytes", 463, withValue(ints({0, 10, 3}), Bytes{7, 8}), 24, 0},
      {"463 range past 1000", 463, withValue(ints({0, 998, 3}), Bytes{1, 1, 1}), 25, 0},
      {"462 register 4", 462, withValue(ints({10, 4}), Bytes{0x34, 0x12}), 0, 0},
      {"463 registers 5..6", 463, withValue(ints({10, 5, 2}), Bytes{1, 0, 2, 0}), 0, 0},
  };
  for (const Case& c : cases) {
    const Answer a = client.call(c.cmd, c.data);
    ASSERT_TRUE(a.ok) << c.what;
    if (c.code) {
      EXPECT_EQ(a.code(), c.code) << c.what;
    } else {
      EXPECT_EQ(a.cmd(), c.cmd) << c.what << " code " << a.code();
      EXPECT_EQ(a.size(), c.answer) << c.what;
    }
  }
  EXPECT_EQ(vars.intVar(5), -77);
  EXPECT_EQ(vars.byteVar(10), 7);
  EXPECT_EQ(vars.byteVar(12), 9);
  EXPECT_EQ(modbus.reg(4), 0x1234);
  EXPECT_EQ(modbus.reg(6), 2);

  vars.doubleVar(995) = 2.5;
  vars.floatVar(3) = -1.5f;
  vars.lwordVar(999) = -5000000000LL;
  vars.wordVar(0) = -2;
  EXPECT_DOUBLE_EQ(client.call(461, ints({5, 990, 10})).value<double>(40), 2.5);
  EXPECT_FLOAT_EQ(client.call(460, ints({4, 3})).value<float>(), -1.5f);
  EXPECT_EQ(client.call(460, ints({3, 999})).value<int64_t>(), -5000000000LL);
  EXPECT_EQ(client.call(460, ints({1, 0})).value<int16_t>(), -2);
  Answer regs = client.call(461, ints({10, 4, 3}));
  ASSERT_EQ(regs.size(), 6);
  EXPECT_EQ(regs.value<uint16_t>(0), 0x1234);
  EXPECT_EQ(regs.value<uint16_t>(4), 2);

  // A negative data size passes the write's size test and fails the value size.
  Request neg;
  neg.cmd = 462;
  neg.dataSize = -3;  // no data follows
  EXPECT_EQ(client.call(neg).code(), 24);

  // An unreachable server: 9.
  modbus.stop();
  ::setenv("ZORV_MODBUS_PORT", "1", 1);  // nothing listens there
  connector->disconnect();
  EXPECT_EQ(client.call(461, ints({10, 0, 2})).code(), 9);
  EXPECT_EQ(client.call(462, withValue(ints({10, 0}), Bytes{1, 0})).code(), 9);
  rig.server.modbusTCPConnector = nullptr;
}

// The box's Modbus server stalled (stopped, its requests queued by the
// kernel, carried out once it runs again): a register write that meets it
// may well be carried out. It is answered as not confirmed in time (8), not
// as refused (9), which a cell controller would retry and so apply twice; a
// read that meets the stall changes nothing and stays refused.
TEST(DedicatedCommands, AModbusWriteThatMeetsAStalledServerIsAnsweredNotConfirmed) {
  ZorvTesting::ModbusStandin standin;
  auto* connector = connectModbus(standin.port());
  ASSERT_NE(connector, nullptr);
  Rig rig;
  rig.server.modbusTCPConnector = connector;
  Client client(rig.port());
  auto write = [&](int32_t address, uint16_t value) {
    Bytes data = ints({10, address});
    append(data, value);
    return client.call(462, data);
  };
  auto read = [&](int32_t address) { return client.call(460, ints({10, address})); };

  ASSERT_EQ(write(7, 1).cmd(), 462);
  standin.stop();
  const Answer stalled = write(7, 42);
  const Answer readDuringStall = read(7);
  standin.resume();
  ASSERT_TRUE(stalled.ok);
  EXPECT_TRUE(stalled.error());
  EXPECT_EQ(stalled.code(), 8) << "a write that may have been carried out";
  EXPECT_EQ(readDuringStall.code(), 9);
  // And carried out it was, once the server ran again.
  EXPECT_TRUE(eventually([&] {
    const Answer a = read(7);
    return a.cmd() == 460 && a.value<uint16_t>() == 42;
  }));
  rig.server.modbusTCPConnector = nullptr;
  connector->disconnect();
}

TEST(DedicatedCommands, TemporaryProgramCommandsAreAcceptedAtTheirSizes) {
  Rig rig;
  Client client(rig.port());
  Bytes move = six(0, 0, 0, 0, 0, 0);
  const Bytes level = ints({3});
  move.insert(move.end(), level.begin(), level.end());
  Bytes doSet = ints({30});
  doSet.push_back(1);
  // A move or tool row of another size was once answered as accepted and
  // dropped: it is refused with 12 and the program stays as it was.
  const struct {
    int cmd;
    Bytes data;
    int code;  // 0: accepted
  } sequence[] = {
      {500, {}, 0},           {501, {}, 0},         {502, move, 0},         {502, six(0, 0, 0, 0, 0, 0), 12},
      {503, move, 0},         {512, move, 0},       {504, doubles({1}), 0}, {505, doSet, 0},
      {506, ints({1, 2}), 0}, {506, ints({1}), 12}, {510, {}, 0},           {511, {}, 0}};
  for (const auto& s : sequence) {
    const std::string before = rig.server.tempProgram.commandListText;
    const Answer a = client.call(s.cmd, s.data);
    ASSERT_TRUE(a.ok) << s.cmd;
    if (s.code == 0) {
      EXPECT_EQ(a.cmd(), s.cmd) << s.cmd;
      EXPECT_EQ(a.size(), 0) << s.cmd;
    } else {
      EXPECT_EQ(a.code(), s.code) << s.cmd;
      EXPECT_EQ(rig.server.tempProgram.commandListText, before) << s.cmd;
    }
  }
  for (const auto& row : std::vector<int>{507, 508, 509}) EXPECT_EQ(client.call(row).code(), 7);
  EXPECT_EQ(rig.server.tempProgram.nextId, 1);
  // Composing writes no output, and nothing moved; 510 made the composed
  // program current (it is released for the tests that follow).
  EXPECT_FALSE(Rig::io().getSmartDO(30));
  EXPECT_FALSE(rig.controller.moving.load());
  TOLMZorv::HRI::ProgramManager& programs = *TOLMZorv::HRI::ProgramManager::getInstance();
  EXPECT_NE(programs.getCurrentProgram(), nullptr) << rig.server.tempProgram.loadMessage;
  programs.releaseCurrentProgram();
}

TEST(DedicatedCommands, ProgramRowsWithoutPrograms) {
  Rig rig;
  Client client(rig.port());
  for (int id : {14, 15, 16, 17}) EXPECT_EQ(client.call(id).code(), 18) << id;
  EXPECT_EQ(client.call(18).code(), 17);
  EXPECT_EQ(client.call(6, Bytes{'m', 'o', 'v', 'e'}).code(), 17);
  EXPECT_EQ(client.call(19, ints({0})).cmd(), 19);    // releases the registered default program
  EXPECT_EQ(client.call(19, ints({11})).code(), 22);  // no slot 10
  EXPECT_EQ(client.call(19, ints({-5})).code(), 22);
  // The right is free again after every row.
  auto* pm = TOLMZorv::HRI::ProgramManager::getInstance();
  EXPECT_TRUE(pm->acquireProgramRefRight(true));
  pm->releaseProgramRefRight();
  EXPECT_FALSE(rig.controller.moving.load());
}
