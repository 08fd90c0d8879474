// The exact text of the event file block, the console block, the snapshot
// and the sample-dump rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "logging_task/ConsoleLogger.h"
#include "logging_task/EventBufferLogger.h"
#include "logging_task/EventConsoleLogger.h"
#include "logging_task/EventFileLogger.h"
#include "logging_task/FileLogger.h"
#include "platform/testing/TestEnvironment.h"

using namespace ZorvLogger;

namespace {
// Formats one fixed sample and one fixed event through the loggers and compares the result with
// text put together here. The formatting methods are called directly with a given time text, so no
// thread is started and the output does not depend on the clock. Most sample fields are zero and a
// few carry markers, which lets the expected text consist of runs of zeros with the markers at
// known places. The file forms and the dump row are compared whole, the console forms by
// characteristic pieces.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// One zero value as printed, separator included. The separator also follows the last value, which
// is why expected lines end in a comma and two spaces.
const std::string Z = "0.000000,  ";

LogSample makeSample() {
  LogSample s;
  // Fields not set below must be zero, since the expected text prints them as such.
  std::memset(&s, 0, sizeof s);
  // The timing values from here to ecatWorst all differ, so two swapped fields would change the
  // text.
  s.system.cycle = 10;
  s.system.jitter = 2;
  s.system.tasksExec = 250;
  s.system.worst = 900;
  s.system.overruns = 1;
  s.rt.ctrlTaskTime = 111;
  s.rt.ctrlTaskWorst = 222;
  s.rt.computeTime = 33;
  s.rt.computeWorst = 44;
  s.rt.ecatTime = 5;
  s.rt.ecatWorst = 6;
  s.rt.masterState = 8;
  s.rt.slaveCount = 8;
  s.control.time = 12.5;
  s.control.cmode = 3;
  s.motor.statusWord[0] = 0x1237;
  s.motor.statusWord[6] = 0xFFFF;  // beyond the six axes: never shown
  s.motor.errorCode[1] = 0x2310;
  s.control.servo[0] = 1;
  s.control.brake[5] = 1;
  s.control.q[0] = M_PI / 2;  // 90 degrees
  s.control.q[6] = 1.0;       // beyond the six axes
  // A pose is stored with its three angles first and x, y, z after them. File output keeps that
  // order and radians, while the console turns it round and converts the angles.
  s.control.p[0] = M_PI;      // an angle: 180 degrees on the console
  s.control.p[3] = 0.25;      // x in m
  s.control.tau[2] = -1.5;
  s.control.Fext[5] = 7.0;
  return s;
}

EventInfo makeEvent() {
  EventInfo e;
  e.code = 1;
  e.args[0] = 2;
  // The third argument below equals the sample's cmode. The dump preamble is given no sample and
  // prints its cmode from that argument.
  e.args[1] = 150;
  e.args[2] = 3;
  // Differs from the sample's 12.5, so event time and robot time cannot be mistaken for each
  // other.
  e.time = 12.25;
  return e;
}

// The event file block and both snapshots contain these lines unchanged.
const char* kTiming =
    "cycle = 10, jitter = 2\n"
    "tasksExec = 250, worst = 900, overruns = 1\n"
    "ctrlTask = 111, worst = 222\n"
    "compute = 33, worst = 44\n"
    "ecat = 5, worst = 6\n"
    "Master: 8 - No.Slave: 8\n";
}  // namespace

TEST(LogFormat, EventFileBlockLineByLine) {
  EventFileLogger logger(6, ZorvTesting::homeDir() + "/fmt_");
  const std::string text = logger.formatBlock(makeEvent(), makeSample(), "2026.03.05 14:07:09");
  std::string expected =
      "Logging Time = 2026.03.05 14:07:09\n"
      "event time = 12.250000, event code = 1\n"
      "event args = [2, 150, 3]\n";
  expected += kTiming;
  expected += "robot time = 12.500000\ncmode = 3\n";
  expected += "Status Word: 0x1237,  " + repeat("0x0,  ", 5) + "\n";
  expected += "Last ErrorCode: 0x0,  0x2310,  " + repeat("0x0,  ", 4) + "\n";
  expected += "Servo (SW): 1,  " + repeat("0,  ", 5) + "\n";
  expected += "Brake (SW): " + repeat("0,  ", 5) + "1,  \n";
  // Joint values are converted to degrees, so pi / 2 becomes 90. Six values follow the label
  // although q[6] is set too.
  expected += "q (deg): 90.000000,  " + repeat(Z, 5) + "\n";
  for (const char* l :
       {"qd (deg): ", "qdot (deg): ", "qdotd (deg): ", "qddotd (deg): ", "qdotref (deg): ", "qddotref (deg): "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  // No conversion here: pi stays 3.141593 and x, 0.25, remains in fourth place.
  expected += "p : 3.141593,  0.000000,  0.000000,  0.250000,  0.000000,  0.000000,  \n";
  for (const char* l : {"pd : ", "pdot : ", "pdotd : ", "pddotd : ", "pdotref : ", "pddotref : "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  expected += "tauActual (Nm): " + repeat(Z, 6) + "\n";
  expected += "tau (Nm): " + repeat(Z, 2) + "-1.500000,  " + repeat(Z, 3) + "\n";
  for (const char* l : {"tauext (Nm): ", "taugrav (Nm): ", "tauidyn (Nm): ", "tauref (Nm): "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  // The second newline leaves an empty line between blocks in the file.
  expected += "Fext: " + repeat(Z, 5) + "7.000000,  \n\n";
  EXPECT_EQ(text, expected);
}

TEST(LogFormat, ConsoleBlockIsRedWithPositionFirstPoses) {
  EventConsoleLogger logger(6);
  const std::string text = logger.formatBlock(makeEvent(), makeSample(), "T");
  const std::string R = "\x1b[31m";
  // Every text and every value carries the colour.
  EXPECT_EQ(text.rfind(R + "Logging Time = T\n" + R + "event time = 12.250000, event code = 1\n", 0), 0u) << text;
  EXPECT_NE(text.find(R + "Status Word: " + R + "0x1237,  " + R + "0x0,  "), std::string::npos);
  // The console puts cmode before robot time, the reverse of the file block.
  EXPECT_NE(text.find(R + "cmode = 3\n" + R + "robot time = 12.500000\n"), std::string::npos);
  // p: x, y, z as stored, then the three angles in degrees.
  EXPECT_NE(text.find(R + "p (m,deg) : " + R + "0.250000,  " + R + "0.000000,  " + R + "0.000000,  " + R +
                      "180.000000,  " + R + "0.000000,  " + R + "0.000000,  \n"),
            std::string::npos)
      << text;
  // The console block is shorter than the file block: desired accelerations and Fext are left out.
  EXPECT_EQ(text.find("qddotd"), std::string::npos);
  EXPECT_EQ(text.find("Fext"), std::string::npos);
  // After the last value the colour switches to white, so later console output is not red.
  const std::string tail = R + "tau (Nm): " + R + "0.000000,  " + R + "0.000000,  " + R + "-1.500000,  " + R +
                           "0.000000,  " + R + "0.000000,  " + R + "0.000000,  \n\x1b[37m\n";
  // Were the text shorter, the subtraction below would wrap round and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(LogFormat, SnapshotHasNoErrorCodesAndRepeatsTheDesiredVelocities) {
  // The constructor needs a source, but formatSnapshot works on the sample passed to it, so this
  // one can stay unfilled.
  SharedSnapshot source;
  FileLogger logger(6, source, ZorvTesting::homeDir() + "/snap_");
  const std::string text = logger.formatSnapshot(makeSample(), "2026.03.05 14:17:09");
  std::string expected = "Time = 2026.03.05 14:17:09\nrobot time = 12.500000\n";
  expected += kTiming;
  expected += "cmode = 3\n";
  expected += "Status Word: 0x1237,  " + repeat("0x0,  ", 5) + "\n";
  expected += "Servo (SW): 1,  " + repeat("0,  ", 5) + "\n";
  expected += "Brake (SW): " + repeat("0,  ", 5) + "1,  \n";
  expected += "q (deg): 90.000000,  " + repeat(Z, 5) + "\n";
  // The desired velocities belong to this short group and come again in the longer list further
  // down, so qdotd and pdotd each appear twice.
  for (const char* l : {"qd (deg): ", "qdot (deg): ", "qdotd (deg): "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  expected += "p : 3.141593,  0.000000,  0.000000,  0.250000,  0.000000,  0.000000,  \n";
  for (const char* l : {"pd : ", "pdot : ", "pdotd : ", "tauActual (Nm): "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  expected += "tau (Nm): " + repeat(Z, 2) + "-1.500000,  " + repeat(Z, 3) + "\n";
  for (const char* l :
       {"qdotd (deg): ", "qddotd (deg): ", "qdotref (deg): ", "qddotref (deg): ", "pdotd : ", "pddotd : ", "pdotref : ",
        "pddotref : ", "tauext (Nm): ", "taugrav (Nm): ", "tauidyn (Nm): ", "tauref (Nm): "})
    expected += std::string(l) + repeat(Z, 6) + "\n";
  expected += "Fext: " + repeat(Z, 5) + "7.000000,  \n\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(logger.getPath(), ZorvTesting::homeDir() + "/snap_" + localTimeText("%m_%d.txt"));
}

TEST(LogFormat, ConsoleSnapshotPairsStatusWithServoAndBrake) {
  SharedSnapshot source;
  ConsoleLogger logger(6, source);
  const std::string text = logger.formatSnapshot(makeSample());
  EXPECT_EQ(text.rfind(std::string("robot time = 12.500000\n") + kTiming + "cmode = 3\n", 0), 0u) << text;
  // Each status word carries its own axis' servo and brake flags: the first axis has servo 1, the
  // sixth brake 1.
  EXPECT_NE(text.find("StatusWord [Servo, Brake]: 0x1237[1/0],  0x0[0/0],  0x0[0/0],  0x0[0/0],  0x0[0/0],  "
                      "0x0[0/1],  \n"),
            std::string::npos);
  // In this line each value has a leading space, unlike the pose line checked next.
  EXPECT_NE(text.find("qdotd (deg): " + repeat(" 0.000000,  ", 6) + "\n"), std::string::npos);
  EXPECT_NE(text.find("p (m,deg) : 0.250000,  0.000000,  0.000000,  180.000000,  0.000000,  0.000000,  \n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(LogFormat, SampleDumpRowAndPreamble) {
  const LogSample s = makeSample();
  std::string row;
  appendBufferRow(row, s.control, s.motor, s.rt, s.system, 6);
  // Five single values come first: time, tasksExec, ctrlTaskTime, computeTime and cmode. Six
  // status cells follow, then seven joint groups, seven task-space groups and six torque groups, 5
  // + 6 + 42 + 42 + 36 = 131 values.
  std::string expected =
      "12.500000, 250, 111, 33, 3, 0x1237[1/0],  0x0[0/0],  0x0[0/0],  0x0[0/0],  0x0[0/0],  "
      "0x0[0/1],  90.000000,  " +
      repeat(Z, 5) + repeat(Z, 6 * 6) + "3.141593,  0.000000,  0.000000,  0.250000,  0.000000,  0.000000,  " +
      repeat(Z, 6 * 6) +
      // tauActual, then tau with joint 3 set; Fext is not written
      repeat(Z, 6) + repeat(Z, 2) + "-1.500000,  " + repeat(Z, 3) + repeat(Z, 6 * 4) + "\n";
  EXPECT_EQ(row, expected);

  // Seven axes: seven values per joint group, six per task-space group.
  std::string row7;
  appendBufferRow(row7, s.control, s.motor, s.rt, s.system, 7);
  // Each value is followed by one comma, so counting commas counts values. For seven axes that is
  // 5 + 7 + 49 + 42 + 42 = 145.
  const size_t values7 = static_cast<size_t>(std::count(row7.begin(), row7.end(), ','));
  EXPECT_EQ(values7, 5u + 7u + 7u * 7u + 7u * 6u + 6u * 7u);

  const std::string pre = bufferLogPreamble(makeEvent(), "2026.03.05 14:07:09", 6);
  // Just two arguments stand in the brackets, because the third is already shown as cmode.
  EXPECT_EQ(pre, std::string(52, '=') + "\nLogging Time = 2026.03.05 14:07:09\nevent time = 12.250000\n" +
                     "event code = 1 / cmode = 3 / args = [2 150]\n" + bufferLogHeader(6));
  // A group's name stands over its first column and the rest stay empty, hence six commas after
  // the status word name.
  EXPECT_EQ(std::string(bufferLogHeader(6))
                .rfind("\ntime,tasksExecPeriod,taskTime,computeTime,cmode,statusWord[servo/brake],,,,,,q,,,,,,qd,", 0),
            0u);
  // The header has one column name per value of a six-axis row.
  const std::string h6 = bufferLogHeader(6);
  // If the counts differed, the columns would shift against their names when the dump is opened as
  // a table.
  EXPECT_EQ(static_cast<size_t>(std::count(h6.begin(), h6.end(), ',')),
            static_cast<size_t>(std::count(row.begin(), row.end(), ',')));
  const std::string h7 = bufferLogHeader(7);
  EXPECT_EQ(static_cast<size_t>(std::count(h7.begin(), h7.end(), ',')), values7);
  // Other axis counts: no header, and no empty line in front of the rows.
  EXPECT_EQ(bufferLogPreamble(makeEvent(), "x", 5).back(), '\n');
  // The comma matters in this search, because the preamble always contains "event time = ".
  EXPECT_EQ(bufferLogPreamble(makeEvent(), "x", 5).find("time,"), std::string::npos);
}
