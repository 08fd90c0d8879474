// The arm's hardware interface at start-up: firmware texts and the end-tool
// data through a scripted command runner, the robot-spec files on real files
// in the test's home, the drive conversions against the simulated robot's own
// (independently written) description, and the system-information record's
// bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "platform/Markup.h"
#include "platform/NumberText.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/simrobot/SimulatedRobot.h"

using TOLMHelper::SystemInterfaceZorv7;
namespace Settings = TOLMPlatform::Settings;

namespace {

// Goes into the environment as the tool to use and also starts each expected command line, so the
// two cannot drift apart. The commands are answered by the fake runner.
const std::string kTool = "/opt/test/ethercattool";

// The text has to match the command issued by the interface character for character, because the
// fake runner's replies are keyed by it and the recorded calls are compared with it. Position 2
// gives the tool's path followed by " -p2 upload -t string 0x100a 0".
std::string firmwareCommand(int position) {
  return kTool + " -p" + std::to_string(position) + " upload -t string 0x100a 0";
}

std::string readerCommand() { return Settings::endToolReaderPath() + " 2 7 6"; }

/// A scripted command runner in force for the test's lifetime.
class ScriptedTools {
 public:
  // The runner is handed over by address, so this object must outlive every command run through
  // it. Construction puts its own runner in force even when another instance exists, and
  // destruction sets none rather than the earlier one; an outer instance is therefore no longer in
  // force once an inner one has ended.
  ScriptedTools() {
    setenv("ZORV_ETHERCAT_TOOL", kTool.c_str(), 1);
    TOLMPlatform::setCommandRunner(&runner);
  }
  ~ScriptedTools() { TOLMPlatform::setCommandRunner(nullptr); }
  /// Every board answers `text` (the end-tool board "2.04" unless given).
  void allFirmware(const std::string& text, const std::string& tool = "2.04\n") {
    // Position 7 is the end-tool board and gets its own text; positions 0 to 6 share the other
    // one.
    for (int p = 0; p < 8; ++p) runner.reply(firmwareCommand(p), p == 7 ? tool : text);
  }
  TOLMPlatform::FakeCommandRunner runner;
};

// Every case starts from a fresh interface, so flags, records and fault texts of an earlier case
// cannot carry over. The joint limits are set before the caller reads any file or board data.
std::unique_ptr<SystemInterfaceZorv7> newInterface() {
  auto si = std::make_unique<SystemInterfaceZorv7>();
  si->setJointLimits();
  return si;
}

// The name is appended directly, so the folder text must bring its own trailing separator. The
// file stays on disk after the test, which is why cases about a missing file remove it first.
void writeSpec(const std::string& name, const std::string& text) {
  ZorvTesting::writeFile(Settings::robotSpecDir() + name, text);
}

// The entries go in unescaped and unchecked, which lets a case place damaged numbers, duplicates
// or foreign indexes inside an otherwise well-formed document.
std::string zeroDoc(const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<ZeroPosition>\n" + entries + "</ZeroPosition>\n";
}

std::string torqueDoc(const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<TorqueConstants>\n" + entries + "</TorqueConstants>\n";
}

// Revision and value are passed as text so that a case can write what no number type would
// produce, such as "nan" or a digit for the revision. The power is the same 400 in every entry.
std::string constant(int j, const char* rev, const char* value) {
  return "<constant index=\"" + std::to_string(j) + "\" power=\"400\" rev=\"" + rev + "\" value=\"" + value + "\"/>\n";
}

}  // namespace

TEST(FirmwareText, VersionsAndRevisions) {
  // A valid text needs digits on both sides of a point, and they are read as decimal: "1.07" gives
  // minor 7 and "2.10" gives minor 10. Text before or after the number is tolerated, but a line
  // break in front of it is not. "1234567890.1" is refused although its major would still fit 32
  // bits, so the limit lies below the integer range.
  const struct {
    const char* text;
    bool valid;
    int major, minor;
    char revision;
  } cases[] = {
      {"1.07", true, 1, 7, 'C'},          {"2.10", true, 2, 10, 'B'},       {"9.3", true, 9, 3, 'C'},
      {"1.07\r\nmore", true, 1, 7, 'C'},  {"v3.04 build", true, 3, 4, 'B'}, {"17.2", true, 17, 2, 'B'},
      {"107", false, 0, 0, 'X'},          {"", false, 0, 0, 'X'},           {".5", false, 0, 0, 'X'},
      {"5.", false, 0, 0, 'X'},           {"no slave.", false, 0, 0, 'X'},  {"\n1.07", false, 0, 0, 'X'},
      {"1234567890.1", false, 0, 0, 'X'},
  };
  for (const auto& c : cases) {
    // A fresh record for each row: the refused rows expect 0, 0 and 'X', which are the values a
    // new record holds, and so show that a refusal writes nothing.
    TOLMHelper::FirmwareRecord r;
    EXPECT_EQ(TOLMHelper::parseFirmwareText(c.text, r), c.valid) << c.text;
    EXPECT_EQ(r.major, c.major) << c.text;
    EXPECT_EQ(r.minor, c.minor) << c.text;
    EXPECT_EQ(r.revision, c.revision) << c.text;
  }
}

TEST(FirmwareText, EveryBoardIsAskedAndAMissingOrBadAnswerKeepsItsRecord) {
  ScriptedTools tools;
  tools.allFirmware("1.07\n");
  auto si = newInterface();
  EXPECT_TRUE(si->readFirmwareVersions());
  EXPECT_TRUE(si->firmwareRead);
  // Exactly eight calls, compared in order below: one question for each position and no repeats.
  ASSERT_EQ(tools.runner.calls().size(), 8u);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(tools.runner.calls()[p], firmwareCommand(p));
  EXPECT_EQ(si->firmware[3].text, "1.07");
  // The minor 4 can only come from the end-tool text "2.04", as the other boards answered 1.07.
  // This shows that answers are stored under the position that was asked.
  EXPECT_EQ(si->firmware[7].minor, 4);

  // Three ways to have no version: no answer at all, a point without digits, and a word without a
  // point.
  for (const char* bad : {"", "error.", "none"}) {
    ScriptedTools again;
    again.allFirmware("1.07\n");
    // Replaces the good answer scripted just before for position 2 alone. The overall result must
    // turn false, while the record of position 1, read earlier, keeps its version.
    again.runner.reply(firmwareCommand(2), bad);
    auto other = newInterface();
    EXPECT_FALSE(other->readFirmwareVersions()) << bad;
    EXPECT_EQ(other->firmware[2].text, "0.00") << bad;
    EXPECT_EQ(other->firmware[2].revision, 'X') << bad;
    EXPECT_EQ(other->firmware[1].text, "1.07") << bad;
  }
}

TEST(EndToolData, OutputsTakenOrRefused) {
  const int32_t fromFile[6] = {100, 200, 300, 400, 500, 600};
  // The first line must be a non-zero number in these rows: 1 and 7 are taken, 0 and "ok" are not.
  // At least six counts separated by single spaces must follow the serial number; further counts
  // and lines are ignored, so the row with 700 and 800 still yields 100 to 600. A double space, a
  // letter among the counts or a count beyond 32 bits refuses the whole output, serial number
  // included.
  const struct {
    const char* output;
    bool taken;
  } cases[] = {
      {"1\nSN-TEST\n100 200 300 400 500 600\n", true},
      {"1\r\nSN-TEST\r\n100 200 300 400 500 600\r\n", true},
      {"7\nSN-TEST\n100 200 300 400 500 600 700 800\nignored\n", true},
      {"0\nSN-TEST\n100 200 300 400 500 600\n", false},
      {"ok\nSN-TEST\n100 200 300 400 500 600\n", false},
      // Incomplete calibration is refused (the robot-spec files are used).
      {"1\nSN-TEST\n10 20\n", false},
      {"1\nSN-TEST\n", false},
      {"1\n", false},
      {"1\n\n100 200 300 400 500 600\n", false},
      {"1\nSN-TEST\n100  200 300 400 500 600\n", false},
      {"1\nSN-TEST\n100 200 300 x 500 600\n", false},
      {"1\nSN-TEST\n100 200 300 400 500 99999999999\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto si = newInterface();
    // The mark 42 tells a reset from no change: a refused output must leave 0 in every axis, not
    // the earlier value.
    for (auto& a : si->axes) a.zeroPosition = 42;
    EXPECT_EQ(si->applyEndToolOutput(c.output), c.taken) << c.output;
    EXPECT_EQ(si->serialNumberSet, c.taken) << c.output;
    EXPECT_EQ(si->zeroPositionsSet, c.taken) << c.output;
    EXPECT_EQ(si->serialNumber, c.taken ? "SN-TEST" : "Unknown") << c.output;
    for (int j = 0; j < 6; ++j) EXPECT_EQ(si->axes[j].zeroPosition, c.taken ? fromFile[j] : 0) << c.output;
  }
}

TEST(EndToolData, ReaderCommandOldFirmwareAndMissingReader) {
  ScriptedTools tools;
  tools.runner.reply(readerCommand(), "1\nSN-7\n1 2 3 4 5 6\n");
  auto si = newInterface();
  // No firmware has been read in this test, so the end-tool minor is set by hand. The cases on
  // either side of the limit are 4, with which the reader is run, and 3, with which it is not.
  si->firmware[7].minor = 4;
  EXPECT_TRUE(si->readEndtoolData());
  EXPECT_EQ(tools.runner.calls().back(), readerCommand());
  EXPECT_EQ(si->axes[5].zeroPosition, 6);

  // Old end-tool firmware: the reader is not run and nothing changes.
  auto old = newInterface();
  old->firmware[7].minor = 3;
  old->serialNumber = "before";
  old->axes[0].zeroPosition = 9;
  // Taken before the call, so that an unchanged count proves the reader command was not issued at
  // all, and not merely that its answer was dropped.
  const size_t calls = tools.runner.calls().size();
  EXPECT_FALSE(old->readEndtoolData());
  EXPECT_EQ(tools.runner.calls().size(), calls);
  EXPECT_EQ(old->serialNumber, "before");
  EXPECT_EQ(old->axes[0].zeroPosition, 9);

  // A reader that cannot be started: the failure path.
  ScriptedTools none;
  // The new runner has no reply scripted for the reader command. Unlike the old-firmware case,
  // which keeps "before" and 9, this failure resets the serial number to "Unknown" and the zero
  // positions to 0.
  auto missing = newInterface();
  missing->firmware[7].minor = 4;
  missing->axes[0].zeroPosition = 9;
  EXPECT_FALSE(missing->readEndtoolData());
  EXPECT_EQ(missing->serialNumber, "Unknown");
  EXPECT_EQ(missing->axes[0].zeroPosition, 0);
}

TEST(RobotSpecFiles, SerialNumber) {
  auto si = newInterface();
  // With two entries the first one counts. This is the opposite of the zero-position file, where a
  // later entry for the same joint wins.
  ZorvTesting::writeFile(Settings::robotSpecDir() + "SerialNumberZorv7.xml",
                         "<SerialNumber><robotSN value=\"ZV7-1\"/><robotSN value=\"second\"/></SerialNumber>");
  si->readSerialNumberSpec();
  EXPECT_TRUE(si->serialNumberSet);
  EXPECT_EQ(si->serialNumber, "ZV7-1");

  // A root without an entry changes nothing.
  auto empty = newInterface();
  empty->serialNumber = "Unknown";
  writeSpec("SerialNumberZorv7.xml", "<SerialNumber></SerialNumber>");
  empty->readSerialNumberSpec();
  EXPECT_FALSE(empty->serialNumberSet);
  EXPECT_EQ(empty->serialNumber, "Unknown");

  // No file: "Unknown".
  std::remove((Settings::robotSpecDir() + "SerialNumberZorv7.xml").c_str());
  auto missing = newInterface();
  missing->readSerialNumberSpec();
  EXPECT_FALSE(missing->serialNumberSet);
  EXPECT_EQ(missing->serialNumber, "Unknown");
}

TEST(RobotSpecFiles, ZeroPositionsNeedEveryJointWithinItsBound) {
  std::string six;
  for (int j = 0; j < 6; ++j)
    six += "<zeropos index=\"" + std::to_string(j) + "\" value=\"" + std::to_string(-1000 * (j + 1)) + "\"/>\n";
  // Cuts the first line, which is joint index 0, and keeps indexes 1 to 5 with -2000 to -6000. A
  // case can then put its own entry for index 0 in front and still have a complete file.
  const std::string five = six.substr(six.find('\n') + 1);
  const struct {
    std::string doc;
    bool set;
    int32_t joint0;
  } cases[] = {
      {zeroDoc(six), true, -1000},
      // A later entry of the same joint wins; an index outside 0..5 is ignored.
      {zeroDoc(six + "<zeropos index=\"0\" value=\"77\"/><zeropos index=\"6\" value=\"5\"/>"), true, 77},
      // The bound's edges (joint 1's travel in counts) are inside it.
      {zeroDoc("<zeropos index=\"0\" value=\"-3854791\"/>" + five), true, -3854791},
      {zeroDoc("<zeropos index=\"0\" value=\"3854791\"/>" + five), true, 3854791},
      // Refused: no entries, a joint missing, damaged numbers, beyond the
      // bound, another root, cut short.
      {zeroDoc(""), false, 0},
      {zeroDoc(five), false, 0},
      {zeroDoc("<zeropos index=\"x\" value=\"1\"/>" + six), false, 0},
      {zeroDoc("<zeropos index=\"0\" value=\"12ab\"/>" + five), false, 0},
      {zeroDoc("<zeropos index=\"0\" value=\"3854792\"/>" + five), false, 0},
      {zeroDoc("<zeropos index=\"0\" value=\"99999999999\"/>" + five), false, 0},
      {"<Other>" + six + "</Other>", false, 0},
      {"<ZeroPosition>", false, 0},
  };
  for (const auto& c : cases) {
    writeSpec("ZeroPosZorv7.xml", c.doc);
    auto si = newInterface();
    // The mark 5 is neither a file value nor 0. A refused file must therefore clear every axis, so
    // that no position from before the read stays in use.
    for (auto& a : si->axes) a.zeroPosition = 5;
    si->readZeroPositionSpec();
    EXPECT_EQ(si->zeroPositionsSet, c.set) << c.doc;
    // The fault text is tied to the flag: empty when the positions were set, filled whenever they
    // were refused.
    EXPECT_EQ(si->driveDataFault.empty(), c.set) << c.doc;
    EXPECT_EQ(si->axes[0].zeroPosition, c.joint0) << c.doc;
    EXPECT_EQ(si->axes[5].zeroPosition, c.set ? -6000 : 0) << c.doc;
  }
}

TEST(RobotSpecFiles, TorqueConstantsAndRevisionCheck) {
  const ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  auto valueOf = [&](int j) {
    char v[32];
    // Seventeen significant digits carry a double through text and back unchanged, so the file
    // holds exactly the simulated robot's value.
    std::snprintf(v, sizeof v, "%.17g", robot.joints[j].torqueFileValue);
    return std::string(v);
  };
  std::string valid;
  for (int j = 0; j < 6; ++j) valid += constant(j, "C", valueOf(j).c_str());
  const std::string rest = valid.substr(valid.find('\n') + 1);
  // The two results separate the steps: the file may be sound by itself and still fail the later
  // comparison with the drives. A file revision of 'B' against drives at 'C' gives true and then
  // false. At the lower edge 0.005664 / 1.15 is about 0.00492522, so 0.0049253 is inside and
  // 0.0049252 outside; at the upper edge 0.005664 * 1.15 is 0.0065136, which is itself still
  // inside.
  const struct {
    std::string doc;
    bool firmwareRead;
    bool validAfterFile, validAfterCheck;
  } cases[] = {
      {torqueDoc(valid), true, true, true},
      {torqueDoc(valid), false, true, false},  // a drive's revision is unknown
      {torqueDoc(constant(0, "c", "0.005664") + rest), true, true, true},
      {torqueDoc(constant(0, "B", "0.005664") + rest), true, true, false},
      {torqueDoc(constant(0, "3", "0.005664") + rest), true, true, false},
      // The bound's edges, 1.15 times the rated 0.005664 either way.
      {torqueDoc(constant(0, "C", "0.0049253") + rest), true, true, true},
      {torqueDoc(constant(0, "C", "0.0065136") + rest), true, true, true},
      {torqueDoc(constant(0, "C", "0.0049252") + rest), true, false, false},
      {torqueDoc(constant(0, "C", "0.0065137") + rest), true, false, false},
      {torqueDoc(constant(0, "C", "0") + rest), true, false, false},
      {torqueDoc(constant(0, "C", "-0.005664") + rest), true, false, false},
      {torqueDoc(constant(0, "C", "nan") + rest), true, false, false},
      {torqueDoc(rest), true, false, false},  // joint 1 missing
      {torqueDoc("<constant index=\"?\" power=\"1\" rev=\"C\" value=\"0.005664\"/>" + valid), true, false, false},
      {"", true, false, false},
  };
  for (const auto& c : cases) {
    writeSpec("TorqueConstantZorv7.xml", c.doc);
    // An empty text stands for a missing file here, not for an empty one, so the file just written
    // is removed again.
    if (c.doc.empty()) std::remove((Settings::robotSpecDir() + "TorqueConstantZorv7.xml").c_str());
    auto si = newInterface();
    // The firmware state is set by hand instead of being read from boards, which lets a row choose
    // between known and unknown drive revisions while all drives report 'C'.
    si->firmwareRead = c.firmwareRead;
    for (auto& f : si->firmware) f.revision = 'C';
    si->readTorqueConstantSpec();
    EXPECT_EQ(si->torqueConstantsValid, c.validAfterFile) << c.doc;
    // A refused file leaves nothing of it in the records.
    if (!c.validAfterFile) {
      // In the rows where only index 0 is at fault, the entry for index 1 is good. Finding the
      // default 1.0 there shows that a refusal drops the sound entries as well.
      EXPECT_EQ(si->torqueConstant[1].value, 1.0) << c.doc;
    }
    // Must come after the flag was compared with the file's result, because this check can lower
    // the same flag.
    si->checkDriveRevisions();
    EXPECT_EQ(si->torqueConstantsValid, c.validAfterCheck) << c.doc;
    EXPECT_EQ(si->driveDataFault.empty(), c.validAfterCheck) << c.doc;
  }
  // The file's lower-case letter is kept upper-case; a digit is no revision.
  std::string letters;
  // Index 2 gets "b" and index 3 gets "7", each between plain "C" entries, so a letter stored
  // under the wrong joint would show up.
  for (int j = 0; j < 6; ++j) letters += constant(j, j == 2 ? "b" : j == 3 ? "7" : "C", valueOf(j).c_str());
  writeSpec("TorqueConstantZorv7.xml", torqueDoc(letters));
  auto si = newInterface();
  si->readTorqueConstantSpec();
  EXPECT_EQ(si->torqueConstant[2].revision, 'B');
  EXPECT_EQ(si->torqueConstant[3].revision, -1);
  EXPECT_EQ(si->torqueConstant[2].power, 400);
  EXPECT_EQ(si->torqueConstant[0].revision, 'C');
}

// Every value of the drive files, joint by joint, 100 times too large and
// too small (a slipped decimal point twice over), in the file and from the
// end-tool board: refused with a line naming the file and the value exactly,
// its flag false, nothing of it taken. A zero position 100 times too small
// stays inside its bound (0 is a sound calibration too) and is taken.
TEST(RobotSpecFiles, EveryDriveValueOffByAHundredTimesIsRefusedWithItsLine) {
  const ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  const std::string torqueFile = Settings::robotSpecDir() + "TorqueConstantZorv7.xml";
  const std::string zeroFile = Settings::robotSpecDir() + "ZeroPosZorv7.xml";
  auto text = [](double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.17g", v);
    return std::string(t);
  };
  for (int joint = 0; joint < 6; ++joint) {
    for (const double factor : {100.0, 0.01}) {
      SCOPED_TRACE("joint " + std::to_string(joint + 1) + " times " + text(factor));
      // The torque-constant file.
      std::string doc;
      double slipped = 0.0;
      for (int j = 0; j < 6; ++j) {
        // Only one joint is scaled and the other five keep their nominal values, so the refusal
        // has to single out this joint. The product is kept in slipped, because the printed line
        // must show the very number that went into the file.
        const double v = robot.joints[j].torqueFileValue * (j == joint ? factor : 1.0);
        if (j == joint) slipped = v;
        doc += constant(j, "C", text(v).c_str());
      }
      writeSpec("TorqueConstantZorv7.xml", torqueDoc(doc));
      auto si = newInterface();
      // GoogleTest allows one capture of standard output at a time, so each capture has to be
      // fetched before the next one starts.
      testing::internal::CaptureStdout();
      si->readTorqueConstantSpec();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(si->torqueConstantsValid);
      for (const auto& r : si->torqueConstant) EXPECT_EQ(r.value, 1.0);
      // The file counts joints from 0 and the message from 1: for joint = 2 the line names index
      // "2" and then joint 3. The search ends at "lies outside", leaving the wording of the bound
      // itself free to change.
      EXPECT_NE(out.find("refused " + torqueFile + ": constant index=\"" + std::to_string(joint) +
                         "\": torque value of joint " + std::to_string(joint + 1) + " = " +
                         TOLMPlatform::NumberText(slipped).text + " lies outside"),
                std::string::npos)
          << out;
      // The revision check that follows has nothing to compare with: it
      // neither asks for a revision fix nor overwrites the file's fault.
      const std::string fault = si->driveDataFault;
      testing::internal::CaptureStdout();
      si->checkDriveRevisions();
      out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(out.find("Rev. of Axis"), std::string::npos) << out;
      EXPECT_NE(out.find("Drive revisions not checked: the torque constants were not taken."), std::string::npos)
          << out;
      EXPECT_FALSE(si->torqueConstantsValid);
      EXPECT_EQ(si->driveDataFault, fault);

      // The zero-position file and the end-tool board.
      const int32_t zero = static_cast<int32_t>(robot.joints[joint].zeroPosition * factor);
      std::string zeros, board = "1\nZV7-SIM-0001\n";
      for (int j = 0; j < 6; ++j) {
        const int32_t z = j == joint ? zero : robot.joints[j].zeroPosition;
        zeros += "<zeropos index=\"" + std::to_string(j) + "\" value=\"" + std::to_string(z) + "\"/>\n";
        // Exactly one space between counts and a line break after the last, since the end-tool
        // parser refuses doubled spaces.
        board += std::to_string(z) + (j < 5 ? " " : "\n");
      }
      writeSpec("ZeroPosZorv7.xml", zeroDoc(zeros));
      auto fromFile = newInterface();
      auto fromBoard = newInterface();
      // A single capture spans both sources. Their lines are told apart by what precedes the
      // shared part: the file's path and index, or "Endtool data refused".
      testing::internal::CaptureStdout();
      fromFile->readZeroPositionSpec();
      const bool boardTaken = fromBoard->applyEndToolOutput(board);
      out = testing::internal::GetCapturedStdout();
      const std::string line =
          "zero position of joint " + std::to_string(joint + 1) + " = " + std::to_string(zero) + " counts lies outside";
      // The two factors part here: a position far too large is refused by file and board alike,
      // while one far too small still lies within the bound and has to arrive unchanged.
      if (factor > 1.0) {
        EXPECT_FALSE(fromFile->zeroPositionsSet);
        EXPECT_EQ(fromFile->axes[joint].zeroPosition, 0);
        EXPECT_NE(out.find("refused " + zeroFile + ": zeropos index=\"" + std::to_string(joint) + "\": " + line),
                  std::string::npos)
            << out;
        EXPECT_FALSE(boardTaken);
        EXPECT_FALSE(fromBoard->zeroPositionsSet);
        EXPECT_FALSE(fromBoard->serialNumberSet);  // the files are read instead
        EXPECT_NE(out.find("Endtool data refused: " + line), std::string::npos) << out;
      } else {
        EXPECT_TRUE(fromFile->zeroPositionsSet);
        EXPECT_EQ(fromFile->axes[joint].zeroPosition, zero);
        EXPECT_TRUE(boardTaken);
      }
    }
  }
}

// A robot-spec file of the identity that is there but cannot be read is
// reported as such, with the reason, never as missing.
TEST(RobotSpecFiles, AnUnreadableIdentityFileIsReportedWithWhy) {
  const struct {
    const char* what;
    std::string text;
    // Matched as a fragment of the printed line, so a row fixes the kind of reason without fixing
    // the byte number or the full wording.
    const char* why;  // part of the reason
  } damages[] = {
      {"empty", "", "No document element"},
      {"cut short", "<?xml version=\"1.0\"?>\n<Root>\n<entry index=\"0\"", "at byte"},
      {"another root", "<Other/>", "it has no element <"},
  };
  struct File {
    const char* name;
    const char* root;
    std::function<std::string(SystemInterfaceZorv7&)> read;  // what was printed
  };
  const File files[] = {
      {"SerialNumberZorv7.xml", "SerialNumber",
       [](SystemInterfaceZorv7& si) {
         si.readSerialNumberSpec();
         EXPECT_FALSE(si.serialNumberSet);
         return si.serialNumber;
       }},
      {"ZeroPosZorv7.xml", "ZeroPosition",
       [](SystemInterfaceZorv7& si) {
         si.readZeroPositionSpec();
         EXPECT_FALSE(si.zeroPositionsSet);
         return si.driveDataFault;
       }},
      {"TorqueConstantZorv7.xml", "TorqueConstants",
       [](SystemInterfaceZorv7& si) {
         si.readTorqueConstantSpec();
         EXPECT_FALSE(si.torqueConstantsValid);
         return si.driveDataFault;
       }},
  };
  for (const File& f : files) {
    const std::string path = Settings::robotSpecDir() + f.name;
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(f.name) + ", " + d.what);
      std::string text = d.text;
      // Only the cut-short text contains this placeholder. It is replaced by the root name the
      // reader expects, so that the reader fails because of the cut and not because of a foreign
      // root.
      const size_t root = text.find("Root");
      if (root != std::string::npos) text.replace(root, 4, f.root);
      writeSpec(f.name, text);
      auto si = newInterface();
      testing::internal::CaptureStdout();
      f.read(*si);
      const std::string out = testing::internal::GetCapturedStdout();
      // The capture swallowed the reader's output, so it is printed again to keep the messages
      // visible in the test log.
      std::printf("%s, %s: %s", f.name, d.what, out.c_str());
      EXPECT_NE(out.find(path + " cannot be read: "), std::string::npos) << out;
      EXPECT_NE(out.find(d.why), std::string::npos) << out;
      // The two messages exclude each other: a file that is present but unreadable must not be
      // called missing, and below, a removed one must not be called unreadable.
      EXPECT_EQ(out.find("There is no"), std::string::npos) << out;
    }
    // Missing: said so.
    std::remove(path.c_str());
    auto si = newInterface();
    testing::internal::CaptureStdout();
    f.read(*si);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("There is no"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot be read"), std::string::npos) << out;
  }
}

TEST(DriveConversions, AgreeWithTheSimulatedRobotsDescription) {
  const ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  auto si = newInterface();
  // The torque values have to be in place before the conversions are set, because the scales
  // compared below are derived from them.
  for (int j = 0; j < 6; ++j) si->torqueConstant[j].value = robot.joints[j].torqueFileValue;
  si->setJointConversions(0.001);
  for (int j = 0; j < 6; ++j) {
    const auto& a = si->axes[j];
    const auto& sim = robot.joints[j];
    EXPECT_DOUBLE_EQ(a.countsPerRad, sim.countsPerRad()) << j;
    EXPECT_DOUBLE_EQ(a.radPerCount * a.countsPerRad, 1.0) << j;
    EXPECT_DOUBLE_EQ(si->g[j], sim.torqueScale()) << j;
    EXPECT_EQ(a.positionSign, sim.positionSign) << j;
    EXPECT_EQ(a.torqueSign, sim.torqueSign) << j;
    EXPECT_EQ(a.gearRatio, sim.gearRatio) << j;
    // The factor from joint torque to drive units is the sign times 1000 divided by gear ratio
    // times motor constant. With a ratio of 100, a constant of 0.05 and a positive sign it would
    // be 200 units for each Nm.
    EXPECT_DOUBLE_EQ(a.driveUnitsPerNm, sim.torqueSign * 1000.0 / (sim.gearRatio * sim.motorTorqueConstant)) << j;
    EXPECT_DOUBLE_EQ(a.nmPerDriveUnit * a.driveUnitsPerNm, 1.0) << j;
    EXPECT_EQ(a.countsPerRevolution, 65536);
    EXPECT_EQ(a.axisPeriod, 0.001);
    // The mode is stored by the joint's position in the drive list, hence the lookup through
    // jointPosition instead of using j directly.
    EXPECT_EQ(si->modeOfOperation[si->jointPosition(j)], 10);
  }
  EXPECT_DOUBLE_EQ(si->axes[5].maxPosition, 3.7524578917878086);
  EXPECT_DOUBLE_EQ(si->axes[3].minVelocity, -3.12413936106985);
  EXPECT_DOUBLE_EQ(si->axes[0].positionMargin, 0.17453292519943295);

  // A torque value that cannot scale a torque (none can pass the file's
  // bound) keeps the scale of a missing entry.
  for (double bad : {0.0, -0.5}) {
    auto other = newInterface();
    other->torqueConstant[1].value = bad;
    other->setJointConversions(0.00025);
    // Zero and a negative value must both end at 48/121, about 0.397, so neither can zero the
    // scale or flip its sign.
    EXPECT_DOUBLE_EQ(other->g[1], 48.0 / 121.0) << bad;
  }
}

TEST(SystemInfoRecord, BytesAtTheirOffsets) {
  auto si = newInterface();
  // Longer than its field on purpose. The field runs from 0x200 to 0x280, which is 128 bytes, so
  // 127 characters and the terminator must remain and the text at 0x280 must stay intact.
  si->serialNumber = std::string(200, 'S');
  // Both ends of the 32-bit range are included. The lowest value is written as a subtraction
  // because 2147483648 does not fit an int before the minus sign is applied.
  const int32_t zeros[6] = {-1, 2, -2147483647 - 1, 2147483647, 0, -65536};
  for (int j = 0; j < 6; ++j) si->axes[j].zeroPosition = zeros[j];
  TOLMZorv::SharedData::RobotSystemInfoRecord r;
  // Filling the record with 0xAB first makes any byte that makeSystemInfo leaves unwritten
  // visible, as the gaps below must read 0.
  std::memset(&r, 0xAB, sizeof r);
  si->makeSystemInfo(r);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 0x000), "TOLM-Zorv7");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 0x100), "2.3.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 0x180), "2019.08.16");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 0x200)), std::string(127, 'S'));
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 0x280), "BARQ2-Unknown");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 0x300), "BARQ2-Unknown");
  // These 2560 bytes are checked with ASSERT, so the first wrong byte stops the test instead of
  // producing a failure for each one.
  for (int i = 0x380; i < 0xD80; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (int j = 0; j < 6; ++j) {
    int64_t v;
    // The positions are stored as 64-bit values 8 bytes apart, ending at 0xDB0. A count of -1 must
    // read back as -1, which requires widening with the sign. Copying the bytes out avoids relying
    // on the alignment or type of the record at that offset.
    std::memcpy(&v, bytes + 0xD80 + 8 * j, 8);
    EXPECT_EQ(v, zeros[j]);
  }
  for (int i = 0xDB0; i < 0xDD0; ++i) ASSERT_EQ(bytes[i], 0) << i;
  int32_t counts[3];
  // Three 32-bit numbers fill the 12 bytes from 0xDD0, directly after the zeroed gap.
  std::memcpy(counts, bytes + 0xDD0, 12);
  EXPECT_EQ(counts[0], 7);
  EXPECT_EQ(counts[1], 6);
  EXPECT_EQ(counts[2], 6);
}
