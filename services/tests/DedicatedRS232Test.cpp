// The RS-232 variant over a pseudo-terminal: the server opens the slave's
// path as its serial device, the test writes each frame in one write on the
// master side and reads the answer frames back. Framing, ACK/NAK, the
// framing error answer, the ASCII table and its text conversions.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "services/dcp/DedicatedRS232Server.h"
#include "services/tests/DcpRig.h"

using namespace DcpTesting;
using TOLMZorv::Service::DedicatedAsciiCommServer;
using TOLMZorv::Service::DedicatedRS232Server;

namespace {

std::string frame(int cmd, int sub, const std::string& data, int length = -1, char etx = 0x03, char eot = 0x04) {
  char head[16];
  std::snprintf(head, sizeof head, "\x01%04d%02d%02d\x02", cmd, sub,
                length < 0 ? static_cast<int>(data.size()) : length);
  return std::string(head) + data + std::string(1, etx) + std::string(1, '\0') + std::string(1, eot);
}

struct SerialAnswer {
  bool ok = false;
  int cmd = -1, sub = -1, length = -1;
  bool ack = false;
  std::string data;
};

struct SerialRig {
  SerialRig() : server(openPty()) {
    server.controller = &rig.controller;
    server.shmemManager = &rig.shm;
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(eventually([this] { return server.isPortOpen(); }));
  }
  ~SerialRig() {
    server.finish();
    ::close(master);
    ::close(slave);
  }
  std::string openPty() {
    char name[128] = {};
    EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    return name;
  }

  /// Writes one frame in one write and reads the answer frame (up to EOT).
  SerialAnswer call(const std::string& bytes, double seconds = 3.0) {
    EXPECT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return read(seconds);
  }
  SerialAnswer read(double seconds) {
    SerialAnswer a;
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < 13 || got.back() != 0x04 || got.size() < 13 + static_cast<size_t>(lengthOf(got))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return a;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return a;
      char buf[256];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) return a;
      got.append(buf, static_cast<size_t>(r));
    }
    a.ok = got[0] == 0x01 && got[10 + lengthOf(got)] == 0x03;
    a.cmd = std::stoi(got.substr(1, 4));
    a.sub = std::stoi(got.substr(5, 2));
    a.length = lengthOf(got);
    a.ack = got[9] == 0x06;
    EXPECT_TRUE(got[9] == 0x06 || got[9] == 0x15);
    a.data = got.substr(10, static_cast<size_t>(a.length));
    return a;
  }
  static int lengthOf(const std::string& got) { return got.size() >= 9 ? (got[7] - '0') * 10 + (got[8] - '0') : 0; }
  /// Runs the closed loop until the arm stops, holding the serial server's
  /// command mutex as a cycle that never overlaps a command.
  bool settle(double seconds = 20.0) {
    Poco::Mutex::ScopedLock lock(server.commandMutex);
    return rig.settle(seconds);
  }
  /// Whether nothing is answered within `seconds`.
  bool silent(double seconds) {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
  }

  Rig rig;
  int master = -1;
  int slave = -1;
  DedicatedRS232Server server;
};

void expectFramingError(const SerialAnswer& a) {
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.cmd, 9999);
  EXPECT_EQ(a.sub, 0);
  EXPECT_EQ(a.length, 2);
  EXPECT_FALSE(a.ack);
  EXPECT_EQ(a.data, "11");
}

}  // namespace

TEST(DedicatedAsciiText, Conversions) {
  using S = DedicatedAsciiCommServer;
  EXPECT_EQ(S::_parseAsciiToInt("0042", 4), 42);
  EXPECT_EQ(S::_parseAsciiToInt("2147483647", 10), 2147483647);
  for (const char* bad : {"", "-1", "4a", "2147483648", "99999999999999999999", " 1"})
    EXPECT_THROW(S::_parseAsciiToInt(bad, static_cast<int>(std::strlen(bad))), std::runtime_error) << bad;
  EXPECT_DOUBLE_EQ(S::_parseAsciiToDouble("-1.25", 5), -1.25);
  EXPECT_DOUBLE_EQ(S::_parseAsciiToDouble("+3", 2), 3.0);
  for (const char* bad : {"", "1-2", "+", ".", "1e5", "1.2.3", "--1", "abc"})
    EXPECT_THROW(S::_parseAsciiToDouble(bad, static_cast<int>(std::strlen(bad))), std::runtime_error) << bad;
  const std::string huge(400, '9');
  EXPECT_THROW(S::_parseAsciiToDouble(huge.c_str(), static_cast<int>(huge.size())), std::runtime_error);
  int i = 0;
  double d = 0;
  S::_pasreAsciiToIntDoublePair("2,45", 4, i, d);
  EXPECT_EQ(i, 2);
  EXPECT_DOUBLE_EQ(d, 45.0);
  for (const char* bad : {",45", "2,", "245", "x,1", "1,x", "1,2,3"})
    EXPECT_THROW(S::_pasreAsciiToIntDoublePair(bad, static_cast<int>(std::strlen(bad)), i, d), std::runtime_error)
        << bad;
  uint8_t record[200] = {};
  EXPECT_EQ(S::_writeAscii(-17, record), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 3), "-17");
  EXPECT_EQ(S::_writeAscii(1.5, record), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record)), "1.500000");
  EXPECT_EQ(S::_writeAscii(1e30, record), -1);  // longer than 32 characters
  EXPECT_EQ(S::_writeAscii("abcdef", record, 3), 3);
  EXPECT_EQ(S::_writeAscii('x', 'y', record), 2);
}

TEST(DedicatedRS232, FramesAnswersAndTheAsciiTable) {
  SerialRig s;
  auto& c = s.rig.controller;

  SerialAnswer a = s.call(frame(106, 0, "3"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.cmd, 106);
  EXPECT_EQ(a.sub, 0);
  EXPECT_EQ(a.length, 0);
  EXPECT_TRUE(a.ack);
  EXPECT_EQ(c.collisionLevel.load(), 3);

  struct Case {
    int cmd;
    int sub;
    std::string data;
    bool ack;
    std::string answer;
  } cases[] = {
      {106, 0, "abc", false, "13"},
      {106, 0, "9", false, "11"},
      {106, 0, "99999999999", false, "13"},
      {111, 0, "1-2", false, "13"},
      {111, 0, "+", false, "13"},
      {111, 0, ".", false, "13"},
      {111, 0, "2.9", true, ""},
      {208, 0, "", true, "2.000000"},
      {112, 0, "0.7", false, "11"},
      {113, 0, "1", true, ""},
      {113, 0, "2", false, "11"},
      {107, 0, "7", true, ""},
      {204, 0, "", true, "7"},
      {203, 0, "", true, "3"},
      {9, 0, "6,45", false, "11"},
      {9, 0, "2;45", false, "13"},
      {100, 0, "", false, "6"},
      {201, 0, "", false, "6"},
      {400, 0, "", false, "11"},
      {423, 0, "", false, "11"},
      {13, 0, "", false, "7"},
      {320, 6, "", false, "11"},
      {324, 6, "", false, "11"},
      {81, 0, "", false, "9"},
      {62, 0, "", true, std::string(1, '\0')},
      {116, 0, "0.1", true, ""},
  };
  for (const Case& k : cases) {
    a = s.call(frame(k.cmd, k.sub, k.data));
    ASSERT_TRUE(a.ok) << k.cmd << " " << k.data;
    EXPECT_EQ(a.cmd, k.cmd) << k.cmd << " " << k.data;
    EXPECT_EQ(a.ack, k.ack) << k.cmd << " " << k.data;
    EXPECT_EQ(a.data, k.answer) << k.cmd << " " << k.data;
  }
  EXPECT_EQ(c.defaultJointWaypointTime.load(), 2.0);
  EXPECT_NEAR(c.defaultJointBlendRadius.load(), 0.1, 1e-12);  // taken unconverted

  // Frames that cannot be framed: command 0, an answer of 48 bytes.
  expectFramingError(s.call(frame(0, 0, "")));
  expectFramingError(s.call(frame(202, 0, "")));
  // Data longer than 32 bytes: 12, for every length up to 99.
  for (int n : {33, 40, 99}) {
    a = s.call(frame(106, 0, std::string(static_cast<size_t>(n), '1')));
    EXPECT_FALSE(a.ack) << n;
    EXPECT_EQ(a.data, "12") << n;
  }
  // Malformed frames are dropped up to their EOT; nothing is answered; the next is served.
  for (const std::string& bad : {frame(106, 0, "3", -1, 'X'), frame(106, 0, "3", -1, 0x03, 'Y'),
                                 std::string("\x01"
                                             "01a6000\x02\x03\x00\x04",
                                             13),
                                 frame(106, 0, "3", 2)}) {
    ASSERT_EQ(::write(s.master, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    EXPECT_TRUE(s.silent(0.4));
  }
  a = s.call(frame(203, 0, ""));
  EXPECT_TRUE(a.ack);
  EXPECT_EQ(a.data, "3");

  // Servo text: joint 1 switch-on requested, then 'x' stops with 11.
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 0;
  a = s.call(frame(3, 0, "1x1111"));
  EXPECT_FALSE(a.ack);
  EXPECT_EQ(a.data, "11");
  EXPECT_EQ(c.robot.servo[0].load(), 2);
  for (int j = 1; j < 6; ++j) EXPECT_EQ(c.robot.servo[j].load(), 0) << j;
  a = s.call(frame(302, 0, ""));
  EXPECT_EQ(a.data, "200000");
  a = s.call(frame(4, 0, "101010"));
  EXPECT_TRUE(a.ack);
  EXPECT_EQ(c.robot.brake[1].load(), 0);
  EXPECT_EQ(c.robot.brake[2].load(), 1);
  EXPECT_EQ(s.call(frame(3, 0, "11111")).data, "12");
}

TEST(DedicatedRS232, SettingRowsTakeWhatTheAsciiTableSays) {
  // Levels outside their ranges and waypoint times outside 0.5 to 60 s (after
  // truncation to whole seconds) are refused with 11 and change nothing; the
  // blend radii go unconverted to the controller, which clamps them (rad:
  // 3 to 27 degrees; m: 0, or 0.02 to 0.2). Before, radii outside the ranges
  // were refused. The text of a number has no exponent and at most 32
  // characters, so it is always finite; a malformed one is refused with 13.
  SerialRig s;
  struct Row {
    int cmd;
    std::string data;
    std::string refusal;  ///< "" accepted
    int get;
    std::string kept;   ///< the query's text answer (203 to 209)
    double keptNumber;  ///< or its double (213, 214: the binary answer of the command table)
  };
  const std::vector<Row> rows = {
      {106, "5", "", 203, "5", 0},
      {106, "0", "11", 203, "5", 0},
      {106, "6", "11", 203, "5", 0},
      {106, "1", "", 203, "1", 0},
      {107, "9", "", 204, "9", 0},
      {107, "0", "11", 204, "9", 0},
      {107, "10", "11", 204, "9", 0},
      {108, "2", "", 205, "2", 0},
      {108, "10", "11", 205, "2", 0},
      {111, "2.9", "", 208, "2.000000", 0},
      {111, "60.9", "", 208, "60.000000", 0},
      {111, "0.7", "11", 208, "60.000000", 0},
      {111, "61", "11", 208, "60.000000", 0},
      {111, "-1", "11", 208, "60.000000", 0},
      {111, "1-2", "13", 208, "60.000000", 0},
      {112, "1", "", 209, "1.000000", 0},
      {112, "0.5", "11", 209, "1.000000", 0},
      {112, "100000000000000000000", "11", 209, "1.000000", 0},
      {116, "0.1", "", 213, "", 5.729577951308232},
      {116, "1.0", "", 213, "", 27.0},
      {116, "0.01", "", 213, "", 3.0},
      {116, "-0.1", "", 213, "", 3.0},
      {116, "99999999999999999999999999999999", "", 213, "", 27.0},
      {116, ".", "13", 213, "", 27.0},
      {117, "0.5", "", 214, "", 0.2},
      {117, "-0.1", "", 214, "", 0.02},
      {117, "0", "", 214, "", 0.0},
      {117, "0.01", "", 214, "", 0.02},
      {117, "0.1", "", 214, "", 0.1},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(std::to_string(k.cmd) + " " + k.data);
    SerialAnswer a = s.call(frame(k.cmd, 0, k.data));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.cmd, k.cmd);
    EXPECT_EQ(a.ack, k.refusal.empty());
    EXPECT_EQ(a.data, k.refusal);
    a = s.call(frame(k.get, 0, ""));
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(a.ack);
    if (k.kept.empty()) {
      ASSERT_EQ(a.data.size(), 8u);
      double v;
      std::memcpy(&v, a.data.data(), 8);
      EXPECT_NEAR(v, k.keptNumber, 1e-9);
    } else {
      EXPECT_EQ(a.data, k.kept);
    }
  }
  // 107 and 108 set the acceleration level with the velocity level.
  EXPECT_EQ(s.rig.controller.jointAccLevel.load(), 9);
  EXPECT_EQ(s.rig.controller.taskAccLevel.load(), 2);
}

// The servo text refuses a switch-on while the controller's last tick found
// its torque command not a number (an absurd tool planted in the model):
// refused with 9, named in the server's line, and no joint asked to switch
// on; a switch-off in the same text still goes through. A sound tool again,
// and the switch-on is taken.
TEST(DedicatedRS232, ServoOnIsRefusedWhileTheTorqueIsNotANumber) {
  SerialRig s;
  auto& c = s.rig.controller;
  const TOLMZorv::Zorv7::ToolSetting sound = c.robot.readToolSetting();
  // Ticks whose torque command the arm is not given (the control task sends
  // no torque that is not a number).
  auto tickWithoutTheArm = [&] {
    ZorvSimulation::ClosedLoop& loop = s.rig.arm.loop;
    loop.sense();
    c.reflectJointState();
    c.update(loop.nextTime());
    ++loop.ticks;
  };
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = j == 5 ? 1 : 0;
  {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
    c.robot.attachTool(1.0, 1e308, 0.0, 0.0);
  }
  tickWithoutTheArm();
  testing::internal::CaptureStdout();
  SerialAnswer a = s.call(frame(3, 0, "111110"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(a.ack);
  EXPECT_EQ(a.data, "9");
  EXPECT_NE(printed.find("Servo on refused: the torque command of joint"), std::string::npos) << printed;
  for (int j = 0; j < 6; ++j) EXPECT_EQ(c.robot.servo[j].load(), 0) << j;

  {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
    c.robot.installToolSetting(sound);
  }
  tickWithoutTheArm();
  a = s.call(frame(3, 0, "110000"));
  EXPECT_TRUE(a.ack) << a.data;
  EXPECT_EQ(c.robot.servo[0].load(), 2);
  EXPECT_EQ(c.robot.servo[1].load(), 2);
}

TEST(DedicatedRS232, MovesAndStateRows) {
  SerialRig s;
  auto& c = s.rig.controller;
  // Joint index 2 to 45 degrees, every other joint to 0.
  SerialAnswer a = s.call(frame(9, 0, "2,45"));
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.ack) << a.data;
  ASSERT_TRUE(s.settle());
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(s.rig.jointDeg(j), j == 2 ? 45.0 : 0.0, 0.05) << j;
  // 321 answers the position (rad), 320 the velocity, 322 s=5 the x position.
  a = s.call(frame(321, 2, ""));
  EXPECT_NEAR(std::stod(a.data), c.robot.q(2), 1e-6);
  a = s.call(frame(320, 2, ""));
  EXPECT_NEAR(std::stod(a.data), c.robot.qdot(2), 1e-6);
  a = s.call(frame(322, 5, ""));
  EXPECT_NEAR(std::stod(a.data), c.p[3], 1e-6);
  a = s.call(frame(322, 0, ""));
  EXPECT_NEAR(std::stod(a.data), c.p[0], 1e-6);
  a = s.call(frame(301, 0, ""));
  EXPECT_EQ(std::stoi(a.data), c.cmode.load());
  // A relative move of joint 0 by 5 degrees.
  ASSERT_TRUE(s.call(frame(10, 0, "0,5")).ack);
  ASSERT_TRUE(s.settle());
  EXPECT_NEAR(s.rig.jointDeg(0), 5.0, 0.05);
  EXPECT_NEAR(s.rig.jointDeg(2), 45.0, 0.05);
}

TEST(DedicatedRS232, NeedsAControllerAndFinishesPromptly) {
  DedicatedRS232Server bare("/nonexistent/tty");
  EXPECT_FALSE(bare.start());
  Rig rig;
  DedicatedRS232Server server("/nonexistent/tty");
  server.controller = &rig.controller;
  ASSERT_TRUE(server.start());  // the open fails and is retried every 10 s
  const auto t0 = std::chrono::steady_clock::now();
  server.finish();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_FALSE(server.isRunning());
}
