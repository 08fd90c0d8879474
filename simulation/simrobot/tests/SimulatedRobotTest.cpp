// The simulated robot's description: the standard robot against the control
// task's joint table, its text form, the robot-spec files read back with the
// XML kit, the stand-in tools run as processes, and a seeded mutation run of
// the reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/model/RobotSpecFiles.h"
#include "platform/Markup.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"
#include "simulation/simrobot/tests/SimulatedRobotFuzz.h"

namespace ZorvSimulation {
namespace {

// The expected signs and gears stand here as literals rather than being read from the robot, so a
// change to the standard arm has to be made in both places. Signs are indexed from 0: the third
// entry, joint 3, is the one that counts upwards.
TEST(SimulatedRobot, StandardRobotIsTheControlTasksArm) {
  const SimulatedRobot r = SimulatedRobot::standard();
  const int sign[6] = {-1, -1, 1, -1, -1, -1};
  const int gear[6] = {121, 121, 121, 101, 101, 101};
  for (int j = 0; j < 6; ++j) {
    const SimulatedJoint& s = r.joints[j];
    EXPECT_EQ(s.positionSign, sign[j]);
    EXPECT_EQ(s.torqueSign, sign[j]);
    EXPECT_EQ(s.gearRatio, gear[j]);
    EXPECT_EQ(s.countsPerRevolution, 65536);
    EXPECT_EQ(s.revision, 'C');
    // The drives' units are per mille of the motor's rated torque.
    EXPECT_NEAR(s.torqueScale() * s.gearRatio * s.motorTorqueConstant, 1000.0, 1e-9);
    // The scale carries the sign. For joint 1 a full turn is -1 * 121 * 65536 = -7929856 counts.
    // The 2 pi literal is rounded at the eleventh decimal, which at this size already shifts the
    // product by about 5e-7 of the 1e-6 allowed.
    EXPECT_NEAR(s.countsPerRad() * 6.28318530718, sign[j] * gear[j] * 65536.0, 1e-6);
  }
  // Drives report revision 'C' (major 1), the end-tool board carries its data (minor 4).
  EXPECT_EQ(r.firmware[1], "1.07");
  EXPECT_EQ(r.firmware[7], "2.04");
}

// The controller's angle of a joint is the reported count less the zero
// position the control task calibrates with (the end-tool board's when it
// answers, the robot-spec file's when it does not), over its counts per
// radian; a plant angle converted from a controller angle reads back so.
TEST(SimulatedRobot, ControllerAnglesGoThroughTheCountWithTheControlTasksZero) {
  SimulatedRobot r = SimulatedRobot::standard();
  r.endToolZeroGiven = true;
  // The offsets run from -50000 to 50000 counts in steps of 20000 and miss zero, so on each joint
  // the board's zero differs from the file's. The smallest, 10000 counts, is about 0.008 rad at
  // gear 121, well above the 1e-3 asked for below.
  for (int j = 0; j < 6; ++j) r.endToolZero[j] = r.joints[j].zeroPosition + 20000 * (j + 1) - 70000;
  // The given end-tool zeros stay in the description for both passes. With status 0 they must have
  // no effect, although endToolZeroGiven is still true.
  for (int status : {1, 0}) {
    r.endToolStatus = status;
    for (int j = 0; j < 6; ++j) {
      const SimulatedJoint& s = r.joints[j];
      const double zero = status ? r.endToolZero[j] : s.zeroPosition;
      // Negative for the joints that count backwards, hence the fabs in the tolerance below.
      const double radPerCount = 6.28318530718 / (double(s.positionSign) * s.gearRatio * 65536.0);
      for (double angle : {-2.5, -0.1745, 0.0, 1.0}) {
        const double plant = r.plantAngle(j, angle);
        // The way through the count may lose up to half a count to rounding, and 0.51 leaves a
        // little for the floating-point arithmetic. At gear 121 that is about 4e-7 rad. The direct
        // conversion on the next line has no count in between and is held to 1e-12.
        EXPECT_NEAR((s.encoderCount(plant) - zero) * radPerCount, angle, 0.51 * std::fabs(radPerCount)) << j;
        EXPECT_NEAR(r.controllerAngle(j, plant), angle, 1e-12) << j;
      }
      // With the board answering, controller angle 0 lies away from plant angle 0 by the
      // difference of the two zeros. Without it the zeros coincide and both angles are the same.
      if (status)
        EXPECT_GT(std::fabs(r.plantAngle(j, 0.0)), 1e-3) << j;
      else
        EXPECT_NEAR(r.plantAngle(j, 0.3), 0.3, 1e-12) << j;
    }
  }
}

TEST(SimulatedRobot, TextRoundTripAndRefusals) {
  SimulatedRobot r = SimulatedRobot::standard();
  r.serialNumber = "ZV7 lab arm #2";
  r.firmware[3] = "";
  // One above the lowest 32-bit value, so the reader must take nearly the full negative range.
  r.joints[4].zeroPosition = -2147483647;
  r.joints[2].torqueFileValue = 0.0123456789012345;
  r.endToolStatus = 0;
  r.endToolZeroGiven = true;
  r.endToolZero = {1, 2, 3, 4, 5, 6};
  r.initialPosition = {0.1, -0.2, 0.3, 0, 0, 1.5};
  SimulatedRobot back;
  std::string error;
  // The robots are compared through their text, so a field that toText() writes but parse() reads
  // wrongly shows up as a difference.
  ASSERT_TRUE(SimulatedRobot::parse(r.toText(), back, error)) << error;
  EXPECT_EQ(back.toText(), r.toText());
  EXPECT_EQ(back.serialNumber, "ZV7 lab arm #2");  // only whole lines are comments
  EXPECT_EQ(back.firmware[3], "");

  const struct {
    const char* text;
    int line;
  } bad[] = {
      {"serial\n", 1},
      {"\nfirmware 8 1.0\n", 2},
      {"joint 0 -1 -1 121 65536 0 0.1 1 1 0 C\n", 1},
      {"joint 1 2 -1 121 65536 0 0.1 1 1 0 C\n", 1},
      {"joint 1 -1 -1 121 65536 0 0.1 1 0 0 C\n", 1},
      {"joint 1 -1 -1 121 65536 0 0.1 1 nan 0 C\n", 1},
      {"joint 1 -1 -1 121 65536 4294967296 0.1 1 1 0 C\n", 1},
      {"joint 1 -1 -1 121 65536 0 0.1 1 1 0 7\n", 1},
      {"joint 1 -1 -1 121\n", 1},
      {"endtool-zero 1 2 3\n", 1},
      {"initial 0 0 0 0 0 11\n", 1},
      {"monitor 7 1 2 3\n", 1},
      {"# ok\nspeed 3\n", 2},
  };
  for (const auto& c : bad) {
    // A fresh robot with a marked serial number for each text: a refusal has to leave the caller's
    // robot as it was, even if part of the text had been read.
    SimulatedRobot out = SimulatedRobot::standard();
    out.serialNumber = "kept";
    EXPECT_FALSE(SimulatedRobot::parse(c.text, out, error)) << c.text;
    EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << error;
    EXPECT_EQ(out.serialNumber, "kept");
  }
}

TEST(SimulatedRobot, RobotSpecFilesReadBackWithTheXmlKit) {
  SimulatedRobot r = SimulatedRobot::standard();
  // These characters have a meaning in XML, so the serial number comes back unchanged only if the
  // writer escapes them and the reader undoes it.
  r.serialNumber = "SN<&>\"1";
  const std::string dir = ZorvTesting::homeDir() + "/specs";
  std::string error;
  ASSERT_TRUE(r.writeRobotSpecFiles(dir, error)) << error;
  CMarkup xml;
  ASSERT_TRUE(xml.Load(dir + "/SerialNumberZorv7.xml"));
  ASSERT_TRUE(xml.FindElem("SerialNumber"));
  xml.IntoElem();
  ASSERT_TRUE(xml.FindElem("robotSN"));
  EXPECT_EQ(xml.GetAttrib("value"), r.serialNumber);

  ASSERT_TRUE(xml.Load(dir + "/ZeroPosZorv7.xml"));
  ASSERT_TRUE(xml.FindElem("ZeroPosition"));
  xml.IntoElem();
  int seen = 0;
  // FindElem moves on to the next sibling of that name and IntoElem steps down to the children, so
  // the loop visits the rows in file order and ends after the last one.
  while (xml.FindElem("zeropos")) {
    const int i = std::atoi(xml.GetAttrib("index").c_str());
    ASSERT_GE(i, 0);
    // The range is checked with ASSERT because the index goes straight into r.joints on the next
    // line.
    ASSERT_LT(i, 6);
    EXPECT_EQ(std::atol(xml.GetAttrib("value").c_str()), r.joints[i].zeroPosition);
    // One bit per joint index. Rows 0 to 5 give 1 + 2 + 4 + 8 + 16 + 32 = 0x3F, and a row written
    // twice in place of another leaves a bit clear, which a plain row count would miss.
    seen |= 1 << i;
  }
  EXPECT_EQ(seen, 0x3F);

  ASSERT_TRUE(xml.Load(dir + "/TorqueConstantZorv7.xml"));
  ASSERT_TRUE(xml.FindElem("TorqueConstants"));
  xml.IntoElem();
  seen = 0;
  while (xml.FindElem("constant")) {
    const int i = std::atoi(xml.GetAttrib("index").c_str());
    const SimulatedJoint& j = r.joints[i];
    EXPECT_EQ(std::atoi(xml.GetAttrib("power").c_str()), j.power);
    EXPECT_EQ(xml.GetAttrib("rev"), std::string(1, j.revision));
    // The control task's torque scale from the file equals the drive's.
    EXPECT_DOUBLE_EQ(j.torqueScaleNumerator / std::strtod(xml.GetAttrib("value").c_str(), nullptr), j.torqueScale());
    seen |= 1 << i;
  }
  EXPECT_EQ(seen, 0x3F);

  // The friction file, through the controller's reader: every joint, the
  // shipped values (the simulated arm's) to the last digit.
  TOLMZorv::JointFrictionTable friction;
  // Start from values the file does not hold, so that an entry the reader leaves alone fails the
  // comparison instead of passing on the table's defaults.
  for (int j = 0; j < 6; ++j) friction.coulomb[j] = friction.viscous[j] = -1.0;
  const auto load = TOLMZorv::RobotSpecFiles::readJointFriction(dir + "/JointFrictionZorv7.xml", friction);
  EXPECT_TRUE(load) << load.reason << load.damage;
  EXPECT_EQ(load.rowMask, 0x3Fu);
  // A default-constructed table holds the shipped values. The comparison is exact, so the file
  // must carry enough digits to restore each double.
  EXPECT_EQ(friction.coulomb, TOLMZorv::JointFrictionTable().coulomb);
  EXPECT_EQ(friction.viscous, TOLMZorv::JointFrictionTable().viscous);
  // The drive file the same way: the simulated arm's drives.
  TOLMZorv::DriveInertiaTable drives;
  drives.inertia.fill(-1.0);
  const auto driveLoad = TOLMZorv::RobotSpecFiles::readDriveInertia(dir + "/DriveInertiaZorv7.xml", drives);
  EXPECT_TRUE(driveLoad) << driveLoad.reason << driveLoad.damage;
  EXPECT_EQ(driveLoad.rowMask, 0x3Fu);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(drives.inertia[j], TOLMZorv::RobotSpecBounds::kDriveInertia[j]);
}

TEST(SimulatedRobot, StandInToolsAnswerFromTheDescription) {
  const std::string home = ZorvTesting::homeDir();
  SimulatedRobot r = SimulatedRobot::standard();
  r.firmware[5] = "";  // this board does not answer
  // Shows up as the third number of the end-tool reader's answer below: as no end-tool zeros are
  // given, the board's positions follow the joints' own.
  r.joints[2].zeroPosition = -42;
  SimulatedHome paths;
  std::string error;
  ASSERT_TRUE(prepareSimulatedHome(home, r, SIMTOOLS_DIR, paths, error)) << error;
  EXPECT_EQ(paths.robotFile, TOLMPlatform::Settings::simulatedRobotFile());
  EXPECT_EQ(paths.endToolReader, TOLMPlatform::Settings::endToolReaderPath());
  EXPECT_EQ(SimulatedRobot::installed().toText(), r.toText());

  TOLMPlatform::ProcessCommandRunner run;
  const std::string tool = paths.ethercatTool;
  // A board that does not answer gives status 0 with no output, while a refused command gives
  // status 1. The reasons for a refusal go to standard error and are not part of the output
  // compared here. The end-tool reader still prints a status line of 0 when it refuses.
  const struct {
    std::vector<std::string> argv;
    int status;
    const char* output;
  } cases[] = {
      {{tool, "-p0", "upload", "-t", "string", "0x100a", "0"}, 0, "2.05\n"},
      {{tool, "-p3", "upload", "-t", "string", "0x100a", "0"}, 0, "1.07\n"},
      {{tool, "-p5", "upload", "-t", "string", "0x100a", "0"}, 0, ""},
      {{tool, "-p8", "upload", "-t", "string", "0x100a", "0"}, 1, ""},
      {{tool, "-p1", "upload", "-t", "uint32", "0x603f", "0"}, 1, ""},
      // A brake download goes to a running simulated bus; none runs here.
      {{tool, "download", "-p1", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"}, 1, ""},
      {{tool, "-p1", "download", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"}, 1, ""},
      {{paths.endToolReader, "2", "7", "6"}, 0, "1\nZV7-SIM-0001\n123456 -234567 -42 -456789 567890 -678901\n"},
      {{paths.endToolReader, "2", "7", "7"}, 1, "0\n"},
  };
  for (const auto& c : cases) {
    const TOLMPlatform::CommandOutput out = run.run(c.argv);
    EXPECT_TRUE(out.started);
    EXPECT_EQ(out.exitStatus, c.status) << c.argv[1];
    EXPECT_EQ(out.output, c.output) << c.argv[1];
  }
  r.endToolStatus = 0;
  // Preparing the same home again must replace the description already installed there.
  ASSERT_TRUE(prepareSimulatedHome(home, r, SIMTOOLS_DIR, paths, error)) << error;
  EXPECT_EQ(run.run({paths.endToolReader, "2", "7", "6"}).output, "0\n");
  // A damaged description: the tools fall back to the standard robot.
  ZorvTesting::writeFile(paths.robotFile, "joint 9\n");
  // Position 5 tells the two robots apart: its text is empty in the description installed above
  // and 1.07 in the standard robot.
  EXPECT_EQ(run.run({tool, "-p5", "upload", "-t", "string", "0x100a", "0"}).output, "1.07\n");
  std::remove(paths.robotFile.c_str());
}

TEST(SimulatedRobot, TheControlToolPreparesAHome) {
  const std::string home = ZorvTesting::homeDir() + "/run";
  const std::string described = ZorvTesting::homeDir() + "/robot.txt";
  ZorvTesting::writeFile(described,
                         "serial ZV7-LAB\njoint 2 -1 -1 121 65536 777 0.118 0.39669421487603307 0.005 400 C\n");
  const std::string out = ZorvTesting::homeDir() + "/home.txt";
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"home", home, described}, out), 0);
  // The output is compared whole because it consists of shell lines that set the environment for a
  // run; extra text would end up in the shell.
  EXPECT_EQ(ZorvTesting::readFile(out), "export ZORV_HOME_DIR=" + home + "\nexport ZORV_ETHERCAT_TOOL=" + home +
                                            "/release/TasksDeployment/ethercattool\n");
  CMarkup xml;
  ASSERT_TRUE(xml.Load(home + "/release/RobotSpecs/Zorv7/ZeroPosZorv7.xml"));
  xml.FindElem("ZeroPosition");
  xml.IntoElem();
  xml.FindElem("zeropos");
  // The second row is joint 2, whose zero position the description above sets to 777.
  xml.FindElem("zeropos");
  EXPECT_EQ(xml.GetAttrib("value"), "777");
  TOLMZorv::JointFrictionTable friction;
  EXPECT_TRUE(
      TOLMZorv::RobotSpecFiles::readJointFriction(home + "/release/RobotSpecs/Zorv7/JointFrictionZorv7.xml", friction));
  TOLMPlatform::ProcessCommandRunner run;
  EXPECT_EQ(run.run({home + "/release/TasksDeployment/ZorvReadEndToolData", "2", "7", "6"}).started, true);
  ZorvTesting::writeFile(described, "joint 2\n");
  // A joint line without its fields, and then a home that is not an absolute path, must both end
  // with status 1.
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"home", home, described}), 1);
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"home", "relative/home"}), 1);
}

// Where nothing runs, the control tool says so, with how to reach a run, and
// leaves no control block behind: the emergency-stop button typed without
// the run's prefix presses nothing a run reads.
TEST(SimulatedRobot, TheControlToolCreatesNoBlockWhereNothingRuns) {
  // A prefix of its own, so that a block left by another test under the usual prefix cannot be
  // taken for a run. The tool inherits it through the environment.
  const std::string prefix = ZorvTesting::shmPrefix() + "idle_";
  // Linux shows shared memory objects as files under /dev/shm, which lets the test look for the
  // block without opening it and so creating it.
  const std::string object = "/dev/shm/" + prefix + kSimControlBlockName;
  const std::string out = ZorvTesting::homeDir() + "/idle.txt";
  ::setenv("ZORV_SHM_PREFIX", prefix.c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 means that nothing runs, status 1 that the arguments are wrong. "fault 9 1" gives 1
  // although nothing runs either, so the arguments are judged before a run is looked for.
  for (const Case& c : {Case{{"status"}, 2}, Case{{"-t", "0", "fault", "3", "0x2310"}, 2}, Case{{"fault", "9", "1"}, 1},
                        Case{{"estop", "press"}, 2}, Case{{"estop", "release"}, 2}}) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, c.args, out), c.status) << ZorvTesting::readFile(out);
    EXPECT_NE(::access(object.c_str(), F_OK), 0);
    if (c.status == 2) {
      const std::string said = ZorvTesting::readFile(out);
      EXPECT_NE(said.find("nothing runs"), std::string::npos) << said;
      EXPECT_NE(said.find("ZORV_SHM_PREFIX=<prefix> zorv_simctl"), std::string::npos) << said;
    }
  }
  ::setenv("ZORV_SHM_PREFIX", ZorvTesting::shmPrefix().c_str(), 1);
  ::unlink(object.c_str());
}

// The seed is fixed and mt19937 is specified to the bit, so a failing run repeats exactly. The
// draws use a plain remainder because the library's distributions may differ between platforms.
TEST(SimulatedRobot, SeededMutationsOfTheDescription) {
  const unsigned seed = 20261215;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::string corpus[] = {SimulatedRobot::standard().toText(), "serial X\nendtool 0\n",
                                "joint 3 1 1 121 65536 -5 0.116 0.79 0.011 400 b\ninitial 1 2 3 -1 -2 -3\n",
                                "firmware 7\nmonitor 2 1e3 -4 0.5\nendtool-zero 1 2 3 4 5 6\n"};
  // Pieces that sit on the reader's limits: 1e309 is too large for a double and 2147483648 is one
  // above the largest 32-bit integer.
  const char* tokens[] = {" ", "\n", "#", "-", "1e309", "nan", "2147483648", "joint", "serial", "\t", "0", "\r"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string in = corpus[rng() % 4];
    for (int e = 0, edits = 1 + rng() % 4; e < edits; ++e) {
      // Earlier edits may have emptied the text, and a remainder by zero must not happen. Position
      // 0 is valid for the erase and insert below even then.
      const size_t at = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 4) {
        case 0:
          if (!in.empty()) in[at] = static_cast<char>(rng());
          break;
        case 1: in.erase(at, rng() % 8); break;
        case 2: in.insert(at, tokens[rng() % 12]); break;
        // Cuts the text at a random length from 0 to its present one; the + 1 also keeps the
        // divisor above zero.
        case 3: in.resize(rng() % (in.size() + 1)); break;
      }
    }
    // No expectation is needed: the entry aborts the process when a property of the reader is
    // broken, so coming back from the call is the success.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
}

}  // namespace
}  // namespace ZorvSimulation
