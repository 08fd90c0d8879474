// The parameter files: exact bytes of every writer (texts spelled out here, not
// produced by printf), reading back, the readers' rules and fall-backs, damaged
// files, and writes that fail without touching the file already on disk.
#include "controller/ControllerParameterFiles.h"
#include "controller/ParameterBounds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The declaration plus its blank line is 40 bytes. The expected texts below are built on it, so
// every writer has to begin its file with exactly this text.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n";

// Takes the numbers as finished text, so the six-decimal rounding is stated by the caller and not
// computed here. The trajectory element inside the row is fixed text that the writer has to
// produce as well.
std::string gainRow(const std::string& i, const std::string& kp, const std::string& kv, const std::string& inv) {
  return "<gain index=\"" + i + "\" kp=\"" + kp + "\" kv=\"" + kv + "\" invL2sqr=\"" + inv +
         "\">\n<trajectory mode=\"step\" amplitude=\"0\"/>\n</gain>\n\n";
}

// Reads v[0] to v[7] without a check, so a caller must pass at least eight texts, in the column
// order of CollisionThresholds::rows. The texts need not be numbers: the refusal tests pass "NaN",
// "0" or "-11" to build bad rows.
std::string thresholdRow(const std::string& i, const std::vector<std::string>& v) {
  return "<threshold index=\"" + i + "\" jTorqueBase=\"" + v[0] + "\" jTorqueTangent=\"" + v[1] + "\" tTorqueBase=\"" +
         v[2] + "\" tTorqueTangent=\"" + v[3] + "\" tConstVelTorqueBase=\"" + v[4] + "\" tConstVelTorqueTangent=\"" +
         v[5] + "\" ErrBase=\"" + v[6] + "\" ErrTangent=\"" + v[7] + "\"></threshold>\n\n";
}

// Every test works in its own folder.
class ParameterFiles : public ::testing::Test {
 protected:
  // The folder takes the running test's name and is emptied first, because files left by an
  // earlier run would otherwise show up in listing() or be loaded where a test expects no file. It
  // does not point `files` at the folder; useDir() does that.
  void SetUp() override {
    dir = ZorvTesting::homeDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Plain concatenation works because SetUp() ends dir with a slash.
  std::string file(const char* name) const { return dir + name; }
  std::string read(const char* name) const { return ZorvTesting::readFile(file(name)); }
  void write(const char* name, const std::string& text) const { ZorvTesting::writeFile(file(name), text); }
  // Names in the folder, to see that no temporary file stays behind.
  std::vector<std::string> listing() const {
    // directory_iterator gives the entries in no specified order, so the names are sorted to make
    // two listings comparable with ==.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
  // Holds no usable folder until useDir() replaces it. A test that reads or writes through `files`
  // must call useDir() first, while tests of other folders build their own object.
  ControllerParameterFiles files{""};
  void useDir() { files = ControllerParameterFiles(dir); }
};

// The values sit where rounding and bounds show. 0.5234564 and 0.5234566 round to 0.523456 and
// 0.523457 at six decimals. Each kv is above sqrt(2 * kp), the floor the random test also keeps
// to: kp 4999.125 needs about 99.99 and gets 100.25. Without that the file would be written but
// refused on reading.
GainSet sampleGains() {
  GainSet g;
  const double kp[6] = {100, 200.5, 300.25, 50.5, 51.5, 4999.125};
  const double kv[6] = {20, 21, 25, 23, 24, 100.25};
  const double inv[6] = {1, 0.5, 0.5234564, 0.5234566, 2, 0.5};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(g.set(i, kp[i], kv[i], inv[i]));
  return g;
}

// Rows run from index 5 down to 0, and no newline follows the closing tag. The text is built from
// kDecl at start-up, so it must stay below it: namespace-scope objects of one source file are
// initialised in the order they are defined.
const std::string kSampleGainText =
    kDecl + "<GainTuning>\n\n" + gainRow("5", "4999.125000", "100.250000", "0.500000") +
    gainRow("4", "51.500000", "24.000000", "2.000000") + gainRow("3", "50.500000", "23.000000", "0.523457") +
    gainRow("2", "300.250000", "25.000000", "0.523456") + gainRow("1", "200.500000", "21.000000", "0.500000") +
    gainRow("0", "100.000000", "20.000000", "1.000000") + "</GainTuning>";

// One record goes through both gain writers, which must give the same text, and then through both
// loaders. The joint loader fills one record, the task loader two: one in row order and one in the
// axis order of the task law.
TEST_F(ParameterFiles, JointAndTaskGainFilesAreByteExactAndReadBack) {
  useDir();
  const GainSet g = sampleGains();
  // The second write runs only when the first has failed, since the assertion evaluates its
  // message on failure alone. It is there to fetch the error text.
  ASSERT_TRUE(files.writeJointGains(g)) << files.writeJointGains(g).error;
  ASSERT_TRUE(files.writeTaskGains(g));
  EXPECT_EQ(read(ControllerParameterFiles::kJointGainFile), kSampleGainText);
  EXPECT_EQ(read(ControllerParameterFiles::kTaskGainFile), kSampleGainText);
  // 40 bytes of declaration and 14 of "<GainTuning>" with two newlines make 54, so the first row
  // starts at offset 54.
  EXPECT_EQ(kSampleGainText.substr(0, 54), kDecl + "<GainTuning>\n\n");

  GainSet joint;
  ParameterFileLoad r = files.loadJointGains(joint);
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.rows, 6);
  // One bit per row index: bits 0 to 5 set give 0x3F. The count in rows alone would not show a
  // duplicate index standing in for a missing one.
  EXPECT_EQ(r.rowMask, 0x3Fu);
  for (int i = 0; i < 6; ++i) {
    // 5e-7 is half a unit of the sixth decimal, the most that writing can round away. For example
    // 0.5234564 comes back as 0.523456, which is off by 4e-7.
    EXPECT_NEAR(joint.kp[i], g.kp[i], 5e-7) << i;
    EXPECT_NEAR(joint.kv[i], g.kv[i], 5e-7) << i;
    EXPECT_NEAR(joint.invL2sqr[i], g.invL2sqr[i], 5e-7) << i;
  }

  // Task rows 0 to 2 are the linear axes x, y, z, which the task law counts
  // after its angular axes u, v, w.
  GainSet taskJoint, taskLaw;
  r = files.loadTaskGains(taskJoint, taskLaw);
  EXPECT_EQ(r.rows, 6);
  // The two halves of the axes change places: row 0 (x) goes to law axis 3, and row 3 (u) to law
  // axis 0.
  const int lawAxisOfRow[6] = {3, 4, 5, 0, 1, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(taskJoint.kp[i], joint.kp[i]);
    EXPECT_EQ(taskLaw.kp[lawAxisOfRow[i]], joint.kp[i]);
    EXPECT_EQ(taskLaw.kv[lawAxisOfRow[i]], joint.kv[i]);
    EXPECT_EQ(taskLaw.invL2sqr[lawAxisOfRow[i]], joint.invL2sqr[i]);
  }
  // What was read writes the same bytes again.
  ASSERT_TRUE(files.writeJointGains(joint));
  EXPECT_EQ(read(ControllerParameterFiles::kJointGainFile), kSampleGainText);
}

// set() and get() take the axis in file order, x to w, while the arrays inside are in task-law
// order. The test checks the arrays directly once, then the file text, then the way back through
// get().
TEST_F(ParameterFiles, ImpedanceFileIsByteExactAndReadsBack) {
  useDir();
  ImpedanceGains g;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(g.set(i, 1 + i, 10.5 + i, 100.25 + i, 0.001 * (i + 1)));
  // Stored in task-law order: x is axis 3, u is axis 0.
  EXPECT_EQ(g.mass[3], 1);
  // u is the fourth axis in file order, i = 3, so its mass 1 + 3 = 4 must land on law axis 0.
  EXPECT_EQ(g.mass[0], 4);
  ASSERT_TRUE(files.writeImpedanceGains(g));
  auto row = [](char axis, int i) {
    const char* mass[6] = {"1.000000", "2.000000", "3.000000", "4.000000", "5.000000", "6.000000"};
    const char* damping[6] = {"10.500000", "11.500000", "12.500000", "13.500000", "14.500000", "15.500000"};
    const char* stiffness[6] = {"100.250000", "101.250000", "102.250000", "103.250000", "104.250000", "105.250000"};
    const char* inv[6] = {"0.001000", "0.002000", "0.003000", "0.004000", "0.005000", "0.006000"};
    return std::string("<impedance index=\"") + axis + "\" mass=\"" + mass[i] + "\" damping=\"" + damping[i] +
           "\" stiffness=\"" + stiffness[i] + "\" invL2sqr=\"" + inv[i] + "\">\n</impedance>\n\n";
  };
  // These rows run upwards from x to w, unlike the joint and task gain rows, which are written
  // from index 5 down. Swapping the order breaks the byte comparison even though the loader would
  // accept it.
  const std::string expected = kDecl + "<GainTuning>\n\n" + row('x', 0) + row('y', 1) + row('z', 2) + row('u', 3) +
                               row('v', 4) + row('w', 5) + "</GainTuning>";
  EXPECT_EQ(read(ControllerParameterFiles::kImpedanceGainFile), expected);
  // Checks the expected text itself against one continuous literal, so a slip in the row helper
  // cannot pass unnoticed.
  EXPECT_NE(expected.find("<impedance index=\"x\" mass=\"1.000000\" damping=\"10.500000\" stiffness=\"100.250000\""),
            std::string::npos);

  ImpedanceGains back;
  const ParameterFileLoad r = files.loadImpedanceGains(back);
  EXPECT_EQ(r.rows, 6);
  for (int i = 0; i < 6; ++i) {
    double m, d, s, inv;
    ASSERT_TRUE(back.get(i, m, d, s, inv));
    EXPECT_EQ(m, 1 + i);
    EXPECT_EQ(d, 10.5 + i);
    EXPECT_EQ(s, 100.25 + i);
    // The values 0.001 to 0.006 fit into six decimals, so nothing is lost in the file. The small
    // tolerance only absorbs the floating-point error of 0.001 * (i + 1).
    EXPECT_NEAR(inv, 0.001 * (i + 1), 1e-12);
  }
}

TEST_F(ParameterFiles, CollisionThresholdFileIsByteExactAndReadsBack) {
  useDir();
  CollisionThresholds t;
  const double defaults[8] = {500, 100, 500, 100, 500, 500, 1, 1};
  for (int j = 0; j < 6; ++j) ASSERT_TRUE(t.setRow(j, defaults));
  // Each value tries another edge of the format. 9345.5 needs eleven characters and so exceeds the
  // width of ten without being cut, 9.9999996 carries over to 10.000000, 123.456789 fills the
  // width exactly, and 1e-7 becomes zero. That zero is still readable because a tangent may be 0,
  // which a base may not.
  const double odd[8] = {9345.5, 2.5, 1.001, 9.9999996, 1.25, 123.456789, 0.0349066, 1e-7};
  ASSERT_TRUE(t.setRow(2, odd));
  ASSERT_TRUE(files.writeCollisionThresholds(t));

  // "%10.6f": short numbers are padded on the left to ten characters.
  const std::vector<std::string> d = {"500.000000", "100.000000", "500.000000", "100.000000",
                                      "500.000000", "500.000000", "  1.000000", "  1.000000"};
  const std::vector<std::string> o = {"9345.500000", "  2.500000", "  1.001000", " 10.000000",
                                      "  1.250000",  "123.456789", "  0.034907", "  0.000000"};
  const std::string expected = kDecl + "<CollisionThreshold>\n\n" + thresholdRow("5", d) + thresholdRow("4", d) +
                               thresholdRow("3", d) + thresholdRow("2", o) + thresholdRow("1", d) +
                               thresholdRow("0", d) + "</CollisionThreshold>";
  EXPECT_EQ(read(ControllerParameterFiles::kUserCollisionFile), expected);
  // The writer must not create or touch the default file, which loading uses as its fall-back.
  EXPECT_FALSE(fs::exists(file(ControllerParameterFiles::kDefaultCollisionFile)));

  CollisionThresholds back;
  const ParameterFileLoad r = files.loadCollisionThresholds(back);
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.fallback);
  EXPECT_EQ(r.rows, 6);
  for (int j = 0; j < 6; ++j)
    for (int c = 0; c < kCollisionThresholdColumns; ++c) EXPECT_NEAR(back.rows[j][c], t.rows[j][c], 5e-7) << j << c;
  // The record now holds values already rounded to six decimals, so a second write has to give the
  // same bytes. 9.9999996, for instance, has become 10 and prints as " 10.000000" again.
  ASSERT_TRUE(files.writeCollisionThresholds(back));
  EXPECT_EQ(read(ControllerParameterFiles::kUserCollisionFile), expected);
}

// The level is brought into 1 to 6 at both ends: the writer stores the clamped number, and the
// loader clamps whatever it finds or is given.
TEST_F(ParameterFiles, CollisionLevelFileIsClampedOnWriteAndRead) {
  useDir();
  const auto levelFile = [](const std::string& level) {
    return kDecl + "<CollisionThreshold>\n\n<threshold level=\"" + level + "\"></threshold>\n\n</CollisionThreshold>";
  };
  struct Case {
    int written;
    const char* inFile;
  } cases[] = {{3, "3"}, {0, "1"}, {-5, "1"}, {6, "6"}, {7, "6"}, {9, "6"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(files.writeCollisionLevel(c.written));
    EXPECT_EQ(read(ControllerParameterFiles::kCollisionLevelFile), levelFile(c.inFile)) << c.written;
    // No file in the first table holds a 4, so a loader that left the level alone would be
    // noticed.
    int level = 4;
    EXPECT_TRUE(files.loadCollisionLevel(level));
    EXPECT_EQ(level, std::stoi(c.inFile));
  }
  // Read: the last row wins, then the clamp; a row without a level reads 0 -> 1.
  struct Read {
    // The long number is about 1e20, beyond any 64-bit integer, and still has to end at 6 and not
    // wrap to something small. With no row at all the starting level 4 stays.
    const char* rows;
    int level;
  } reads[] = {{"<threshold level=\"2\"/><threshold level=\"5\"/>", 5},
               {"<threshold level=\"0\"/>", 1},
               {"<threshold level=\"99999999999999999999\"/>", 6},
               {"<threshold/>", 1},
               {"", 4}};
  for (const Read& c : reads) {
    write(ControllerParameterFiles::kCollisionLevelFile,
          "<CollisionThreshold>" + std::string(c.rows) + "</CollisionThreshold>");
    int level = 4;
    files.loadCollisionLevel(level);
    EXPECT_EQ(level, c.level) << c.rows;
  }
  // No file: the level stays, brought into range.
  fs::remove(file(ControllerParameterFiles::kCollisionLevelFile));
  int level = 3;
  EXPECT_FALSE(files.loadCollisionLevel(level));
  EXPECT_EQ(level, 3);
  // The clamp also applies when loading fails: a caller that passes 0 gets 1 back although there
  // is no file.
  level = 0;
  files.loadCollisionLevel(level);
  EXPECT_EQ(level, 1);
}

// The record holds radians and the file degrees, so writing and loading each convert. Only three
// decimals are kept, so a home position can move by up to 0.0005 degrees on its way through the
// file.
TEST_F(ParameterFiles, HomeFileKeepsDegreesWithThreeDecimals) {
  useDir();
  // 0.0004 degrees rounds to 0.000 and is lost, and -30.0006 rounds away from zero to -30.001.
  // Both appear again in the reloaded values below.
  const double degrees[6] = {0, -21.36, -127, 0.0004, 60.25, -30.0006};
  HomePosition home;
  for (int i = 0; i < 6; ++i) home.jointRad[i] = degrees[i] * kPi / 180;
  ASSERT_TRUE(files.writeHomePosition(home));
  const std::string expected = kDecl + "<HomePosition>\n\n" +
                               "<homepos index=\"0\" value=\"0.000\"/>\n"
                               "<homepos index=\"1\" value=\"-21.360\"/>\n"
                               "<homepos index=\"2\" value=\"-127.000\"/>\n"
                               "<homepos index=\"3\" value=\"0.000\"/>\n"
                               "<homepos index=\"4\" value=\"60.250\"/>\n"
                               "<homepos index=\"5\" value=\"-30.001\"/>\n"
                               "\n</HomePosition>";
  EXPECT_EQ(read(ControllerParameterFiles::kHomePositionFile), expected);

  HomePosition back;
  EXPECT_EQ(files.loadHomePosition(back).rows, 6);
  const double reloaded[6] = {0, -21.36, -127, 0, 60.25, -30.001};
  // The factor is pi / 180 written out. The expected angle starts from the rounded degrees, not
  // the original ones, hence the tight tolerance.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(back.jointRad[i], reloaded[i] * 0.017453292519943295, 1e-12) << i;

  // Only the rows present change; an index outside 0 to 5 is skipped.
  write(ControllerParameterFiles::kHomePositionFile,
        "<HomePosition><homepos index=\"2\" value=\"90\"/><homepos index=\"7\" value=\"45\"/></HomePosition>");
  HomePosition partial;
  partial.jointRad = {1, 1, 1, 1, 1, 1};
  const ParameterFileLoad r = files.loadHomePosition(partial);
  // Only the row for index 2 counts as applied. Index 7 goes into ignoredRows and does not cause
  // the load to fail.
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.ignoredRows, 1);
  EXPECT_EQ(r.rowMask, 1u << 2);
  EXPECT_NEAR(partial.jointRad[2], kPi / 2, 1e-15);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(partial.jointRad[i], 1);
}

// These two files hold a single record and their rows carry no index, so several rows cannot be
// told apart: each one is counted, and the last replaces the values of those before it.
TEST_F(ParameterFiles, ToolAndMountFilesAreByteExactAndTheLastRowWins) {
  useDir();
  ToolProperties tool;
  tool.weight = 1.0;
  tool.com = {0, -0.0125, 0.05};
  ASSERT_TRUE(files.writeToolProperties(tool));
  EXPECT_EQ(read(ControllerParameterFiles::kToolPropertiesFile),
            kDecl +
                "<ToolProperties>\n\n<properties weight=\"1.000000\" xcom=\"0.000000\" ycom=\"-0.012500\" "
                "zcom=\"0.050000\">\n</properties>\n\n</ToolProperties>");
  MountAngles mount;
  mount.yRot = 90;
  mount.zRot = -45.5;
  ASSERT_TRUE(files.writeMountAngles(mount));
  EXPECT_EQ(read(ControllerParameterFiles::kMountAnglesFile),
            kDecl + "<MountAngles>\n\n<angles yRot=\"90.000000\" zRot=\"-45.500000\">\n</angles>\n\n</MountAngles>");

  ToolProperties toolBack;
  MountAngles mountBack;
  EXPECT_EQ(files.loadToolProperties(toolBack).rows, 1);
  EXPECT_EQ(files.loadMountAngles(mountBack).rows, 1);
  // Exact comparison is right here. None of the values has more than six decimals, so the text in
  // the file parses to the same double.
  EXPECT_EQ(toolBack.weight, 1.0);
  EXPECT_EQ(toolBack.com, tool.com);
  EXPECT_EQ(mountBack.yRot, 90);
  EXPECT_EQ(mountBack.zRot, -45.5);

  write(ControllerParameterFiles::kToolPropertiesFile,
        "<ToolProperties><properties weight=\"2\" xcom=\"0.05\" ycom=\"0.05\" zcom=\"0.1\"/>"
        "<properties weight=\"3\" xcom=\"0\" ycom=\"0\" zcom=\"0.2\"/></ToolProperties>");
  write(ControllerParameterFiles::kMountAnglesFile,
        "<MountAngles><angles yRot=\"10\" zRot=\"20\"/><angles yRot=\"30\" zRot=\"0\"/></MountAngles>");
  EXPECT_EQ(files.loadToolProperties(toolBack).rows, 2);
  EXPECT_EQ(files.loadMountAngles(mountBack).rows, 2);
  EXPECT_EQ(toolBack.weight, 3);
  // The first row had 0.05 for x and y. The zeros of the second row must replace them, as a 0 is a
  // value like any other and not a sign for "not given".
  EXPECT_EQ(toolBack.com, (std::array<double, 3>{0, 0, 0.2}));
  EXPECT_EQ(mountBack.yRot, 30);
  EXPECT_EQ(mountBack.zRot, 0);
}

TEST_F(ParameterFiles, RandomValuesSurviveWriteAndRead) {
  useDir();
  const unsigned seed = 20261214;
  std::mt19937 rng(seed);
  // Anywhere within the bounds (ParameterBounds.h), away from a zero that
  // six decimals would round to.
  auto value = [&rng](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
  // Puts the seed into the message of any failure in this test, so the failing run can be
  // repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 20; ++round) {
    GainSet g;
    CollisionThresholds t;
    ImpedanceGains imp;
    for (int i = 0; i < 6; ++i) {
      // (Clear of the floors by more than the six decimals round away.)
      const double kp = value(50.001, 5000);
      // The floor of kv depends on the kp drawn just before, sqrt(2 * kp): about 10 at kp 50 and
      // 100 at kp 5000. kp therefore has to be drawn first. The ceiling of invL2sqr depends on the
      // joint.
      g.set(i, kp, value(std::sqrt(2.0 * kp) + 0.001, 1000), value(0.501, ParameterBounds::maxInvL2sqr(i)));
      imp.set(i, value(0, 100), value(0, 10000), value(0, 100000), value(0, 100));
      for (int c = 0; c < kCollisionThresholdColumns; ++c) {
        // Odd columns are the tangents, which may go down to 0. Column 6, the error base, has a
        // floor of 0.01, and the torque bases in columns 0, 2 and 4 have 1.
        const double floor = c % 2 == 1 ? 0.0 : (c == 6 ? 0.01 : 1.0);
        // Torque columns reach 10000, the two error columns only 12.5. The extra 0.001 keeps a
        // value from being rounded down below its floor in the file.
        t.rows[i][c] = value(floor + 0.001, c < 6 ? 10000 : 12.5);
      }
    }
    ASSERT_TRUE(files.writeJointGains(g));
    ASSERT_TRUE(files.writeCollisionThresholds(t));
    ASSERT_TRUE(files.writeImpedanceGains(imp));
    GainSet g2;
    CollisionThresholds t2;
    ImpedanceGains imp2;
    // The result is false for a refused file as well as a missing one, so these three checks also
    // show that all the values drawn lie within the loaders' bounds.
    ASSERT_TRUE(files.loadJointGains(g2));
    ASSERT_TRUE(files.loadCollisionThresholds(t2));
    ASSERT_TRUE(files.loadImpedanceGains(imp2));
    for (int i = 0; i < 6; ++i) {
      // Half a unit of the sixth decimal is 5e-7. The little extra leaves room for the
      // floating-point error of values in the thousands.
      EXPECT_NEAR(g2.kp[i], g.kp[i], 5.1e-7);
      EXPECT_NEAR(g2.invL2sqr[i], g.invL2sqr[i], 5.1e-7);
      EXPECT_NEAR(imp2.stiffness[i], imp.stiffness[i], 5.1e-7);
      for (int c = 0; c < kCollisionThresholdColumns; ++c) EXPECT_NEAR(t2.rows[i][c], t.rows[i][c], 5.1e-7);
    }
  }
}

// Loading overlays the record it is given: entries without a row keep their value, the order of
// rows is free, and of two rows with one index the later wins.
TEST_F(ParameterFiles, RowsOverlayOnlyTheirEntriesInAnyOrder) {
  useDir();
  write(ControllerParameterFiles::kJointGainFile,
        "<?xml version=\"1.0\"?><GainTuning>"
        "<gain index=\"4\" kp=\"140\" kv=\"40\" invL2sqr=\"1.4\"/>"
        "<gain index=\"9\" kp=\"90\" kv=\"9\" invL2sqr=\"0.9\"/>"
        "<gain index=\"-1\" kp=\"-10\" kv=\"-1\" invL2sqr=\"-0.1\"/>"
        "<gain index=\"2\" kp=\"120\" kv=\"20\" invL2sqr=\"1.2\"/>"
        "<gain index=\"4\" kp=\"141\" kv=\"40\" invL2sqr=\"1.4\"/>"
        "</GainTuning>");
  GainSet g;
  for (int i = 0; i < 6; ++i) g.set(i, 100, 20, 1);
  const ParameterFileLoad r = files.loadJointGains(g);
  // Index 4 counts twice, so three rows are applied but only two bits are set in the mask. The
  // rows for 9 and -1 hold values that would be refused, such as kp -10. They are skipped for
  // their index before their values matter, and the file still loads.
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(r.ignoredRows, 2);
  EXPECT_EQ(r.rowMask, (1u << 2) | (1u << 4));
  EXPECT_EQ(g.kp, (std::array<double, 6>{100, 100, 120, 100, 141, 100}));
  EXPECT_EQ(g.invL2sqr, (std::array<double, 6>{1, 1, 1.2, 1, 1.4, 1}));

  // The rewrite holds all six rows, index 5 first.
  ASSERT_TRUE(files.writeJointGains(g));
  const std::string text = read(ControllerParameterFiles::kJointGainFile);
  // Each row has to start after the one found before it while i counts down, which proves the
  // order 5 to 0. Zero works as the start because the declaration comes ahead of the first row.
  size_t last = 0;
  for (int i = 5; i >= 0; --i) {
    const size_t at = text.find("<gain index=\"" + std::to_string(i) + "\"");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }
}

// Loading is all or nothing. A single bad value leaves the caller's record as it was, including
// entries whose rows are sound, so gains from the file are never mixed with older ones.
TEST_F(ParameterFiles, AValueMissingNotANumberOrOutOfBoundsRefusesTheWholeFile) {
  useDir();
  // The kp attribute of row 1 as it stands in the file, "" for none; row 4
  // before it is sound. A refusal applies neither row.
  struct Case {
    const char* attribute;
    double kp;  // 0: refused
  } cases[] = {{"", 0},
               {"kp=\"\"", 0},
               {"kp=\"abc\"", 0},
               {"kp=\"12abc\"", 0},
               {"kp=\"nan\"", 0},
               {"kp=\"NaN\"", 0},
               {"kp=\"inf\"", 0},
               {"kp=\"1e999\"", 0},
               {"kp=\"0\"", 0},
               {"kp=\"-5\"", 0},
               {"kp=\"49.9\"", 0},
               {"kp=\"1e308\"", 0},
               {"kp=\"5000.5\"", 0},
               {"kp=\" 75.5\"", 75.5},
               {"kp=\"75.5 \"", 75.5},
               {"kp=\"5000\"", 5000}};
  // kv is 100 in row 1, which is exactly sqrt(2 * 5000). That lets the largest accepted kp, 5000,
  // pass its dependent floor too. Blanks around a number are allowed, other trailing text such as
  // "12abc" is not.
  for (const Case& c : cases) {
    write(ControllerParameterFiles::kJointGainFile,
          std::string("<GainTuning><gain index=\"4\" kp=\"140\" kv=\"40\" invL2sqr=\"1.4\"/><gain index=\"1\" ") +
              c.attribute + " kv=\"100\" invL2sqr=\"0.5\"/></GainTuning>");
    GainSet g;
    for (int i = 0; i < 6; ++i) g.set(i, 100, 20, 1);
    const GainSet before = g;
    const ParameterFileLoad r = files.loadJointGains(g);
    EXPECT_TRUE(r.loaded) << c.attribute;
    if (c.kp == 0) {
      EXPECT_TRUE(r.refused) << c.attribute;
      // loaded stays true because the file was found and parsed. The result as a whole is false,
      // so callers that test it directly treat a refusal as a failure.
      EXPECT_FALSE(r);
      EXPECT_EQ(g.kp, before.kp) << c.attribute;
      EXPECT_EQ(g.kv, before.kv) << c.attribute;
      EXPECT_EQ(g.invL2sqr, before.invL2sqr) << c.attribute;
      // The reason names the file, the row and the value.
      EXPECT_EQ(r.reason.find(file(ControllerParameterFiles::kJointGainFile)), 0u) << r.reason;
      EXPECT_NE(r.reason.find("gain index=\"1\""), std::string::npos) << r.reason;
      EXPECT_NE(r.reason.find("kp"), std::string::npos) << r.reason;
    } else {
      EXPECT_TRUE(r) << c.attribute << ": " << r.reason;
      EXPECT_EQ(g.kp[1], c.kp) << c.attribute;
      // Row 4 is the sound row ahead of the tested one, so here it must have been applied as well.
      EXPECT_EQ(g.kp[4], 140);
    }
  }

  // Every file, with one value outside its bound or not a number.
  struct FileCase {
    const char* name;
    const char* file;
    std::string text;
  } files_[] = {
      {"task gain kv 0", ControllerParameterFiles::kTaskGainFile,
       "<GainTuning><gain index=\"2\" kp=\"100\" kv=\"0\" invL2sqr=\"1\"/></GainTuning>"},
      {"joint 6 invL2sqr 500", ControllerParameterFiles::kJointGainFile,
       "<GainTuning><gain index=\"5\" kp=\"100\" kv=\"20\" invL2sqr=\"500\"/></GainTuning>"},
      {"impedance stiffness NaN", ControllerParameterFiles::kImpedanceGainFile,
       "<GainTuning><impedance index=\"z\" mass=\"1\" damping=\"1\" stiffness=\"NaN\" invL2sqr=\"0\"/></GainTuning>"},
      {"threshold NaN", ControllerParameterFiles::kUserCollisionFile,
       "<CollisionThreshold>" + thresholdRow("0", {"NaN", "NaN", "NaN", "NaN", "NaN", "NaN", "NaN", "NaN"}) +
           "</CollisionThreshold>"},
      {"threshold base 0", ControllerParameterFiles::kUserCollisionFile,
       "<CollisionThreshold>" + thresholdRow("3", {"0", "1", "1", "1", "1", "1", "1", "1"}) + "</CollisionThreshold>"},
      {"home 1e308", ControllerParameterFiles::kHomePositionFile,
       "<HomePosition><homepos index=\"0\" value=\"10\"/><homepos index=\"3\" value=\"1e308\"/></HomePosition>"},
      {"home beyond the range", ControllerParameterFiles::kHomePositionFile,
       "<HomePosition><homepos index=\"5\" value=\"215\"/></HomePosition>"},
      {"tool 1e308", ControllerParameterFiles::kToolPropertiesFile,
       "<ToolProperties><properties weight=\"1e308\" xcom=\"0\" ycom=\"0\" zcom=\"0\"/></ToolProperties>"},
      {"tool com beyond the tool bound", ControllerParameterFiles::kToolPropertiesFile,
       "<ToolProperties><properties weight=\"0.1\" xcom=\"2.5\" ycom=\"0\" zcom=\"0\"/></ToolProperties>"},
      {"mount 1e308", ControllerParameterFiles::kMountAnglesFile,
       "<MountAngles><angles yRot=\"1e308\" zRot=\"0\"/></MountAngles>"},
  };
  // With the folder emptied for each case only one file exists. Six loaders then find nothing and
  // exactly one meets the bad value. All seven run each time, so a loader that read the wrong file
  // would show up.
  for (const FileCase& c : files_) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(c.file, c.text);
    GainSet a, b;
    ImpedanceGains imp;
    CollisionThresholds t;
    HomePosition home;
    ToolProperties tool;
    MountAngles mount;
    // The setters check the index and that values are finite, not the bounds of the files. Values
    // like 1 can therefore serve as marks that no accepted gain file could have put there.
    a.set(2, 1, 1, 1);
    imp.set(2, 1, 1, 1, 1);
    t.rows[0][0] = 5;
    home.jointRad[0] = 0.5;
    tool.weight = 1;
    mount.yRot = 5;
    // `a` is passed to the joint loader and then to the task loader, so its check below covers
    // both. `b` is left at its defaults.
    const ParameterFileLoad r[] = {files.loadJointGains(a),       files.loadTaskGains(a, b),
                                   files.loadImpedanceGains(imp), files.loadCollisionThresholds(t),
                                   files.loadHomePosition(home),  files.loadToolProperties(tool),
                                   files.loadMountAngles(mount)};
    // (A refused user threshold file falls back to the default file, here
    // missing: not loaded, the refusal told.)
    int refused = 0;
    for (const ParameterFileLoad& load : r)
      if (load.refused || !load.reason.empty()) {
        // Counts a refusal whether it is flagged or only told in the reason, which must begin with
        // the path of the file at fault, not that of the fall-back file.
        ++refused;
        EXPECT_EQ(load.reason.find(file(c.file)), 0u) << c.name << ": " << load.reason;
      }
    EXPECT_EQ(refused, 1) << c.name;
    EXPECT_EQ(a.kp[2], 1) << c.name;
    EXPECT_EQ(b.kp, GainSet{}.kp) << c.name;
    // Index 2 in the setter is z, and z is axis 5 in task-law order.
    EXPECT_EQ(imp.stiffness[5], 1) << c.name;
    EXPECT_EQ(t.rows[0][0], 5) << c.name;
    EXPECT_EQ(t.rows[3][0], 0) << c.name;
    // The file with 1e308 in row 3 has a sound row 0 of 10 degrees ahead of it. The 0.5 rad still
    // being here shows that the sound row was held back too.
    EXPECT_EQ(home.jointRad[0], 0.5) << c.name;
    EXPECT_EQ(tool.weight, 1) << c.name;
    EXPECT_EQ(mount.yRot, 5) << c.name;
  }
}

// The three loaders treat an index text differently, and a shared parser would change what
// existing files mean. The same row goes into the joint and the task file so the two rules can be
// compared side by side.
TEST_F(ParameterFiles, IndexTextsOfTheThreeGainFiles) {
  useDir();
  // Joint gains: an index that is not a number reads as 0. Task gains: such a
  // row is skipped. Impedance: only the six axis letters count.
  struct Case {
    // The leading blank in " 3" is accepted for joint gains but makes the task loader skip the
    // row, while "3x" reads as 3 in both. Numbers outside 0 to 5 are ignored by both.
    const char* index;
    int jointEntry;  // -1: ignored
    int taskEntry;
  } cases[] = {{"3", 3, 3}, {"abc", 0, -1}, {"", 0, -1}, {" 3", 3, -1}, {"3x", 3, 3}, {"-2", -1, -1}, {"6", -1, -1}};
  for (const Case& c : cases) {
    const std::string row = std::string("<gain index=\"") + c.index + "\" kp=\"70\" kv=\"80\" invL2sqr=\"9\"/>";
    write(ControllerParameterFiles::kJointGainFile, "<GainTuning>" + row + "</GainTuning>");
    write(ControllerParameterFiles::kTaskGainFile, "<GainTuning>" + row + "</GainTuning>");
    GainSet joint, taskJoint, taskLaw;
    const ParameterFileLoad j = files.loadJointGains(joint);
    const ParameterFileLoad t = files.loadTaskGains(taskJoint, taskLaw);
    EXPECT_EQ(j.rowMask, c.jointEntry < 0 ? 0u : 1u << c.jointEntry) << c.index;
    EXPECT_EQ(t.rowMask, c.taskEntry < 0 ? 0u : 1u << c.taskEntry) << c.index;
    if (c.jointEntry >= 0) {
      EXPECT_EQ(joint.kp[c.jointEntry], 70);
    }
    if (c.taskEntry >= 0) {
      // The row number has to be turned into the law axis first: row 3 is found at axis 0.
      EXPECT_EQ(taskLaw.kv[taskLawAxis(c.taskEntry)], 80);
    } else {
      EXPECT_EQ(taskLaw.kp, GainSet{}.kp);
    }
  }

  const std::string rest = " damping=\"3\" stiffness=\"4\" invL2sqr=\"5\"/>";
  write(ControllerParameterFiles::kImpedanceGainFile,
        "<GainTuning><impedance index=\"w\" mass=\"6\"" + rest + "<impedance index=\"X\" mass=\"9\"" + rest +
            "<impedance index=\"xy\" mass=\"9\"" + rest + "<impedance index=\"q\" mass=\"9\"" + rest +
            "<impedance mass=\"9\"" + rest + "<impedance index=\"y\" mass=\"2\"" + rest + "</GainTuning>");
  ImpedanceGains imp;
  const ParameterFileLoad r = files.loadImpedanceGains(imp);
  // Rows w and y apply. The four others, "X" in upper case, "xy", "q" and the row without an
  // index, are ignored and do not lead to a refusal.
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.ignoredRows, 4);
  EXPECT_EQ(r.rowMask, (1u << 2) | (1u << 4));  // task-law axes w and y
  // w is the last axis in file order and lands at 2, y is the second and lands at 4. All other
  // entries keep their initial 0.
  EXPECT_EQ(imp.mass, (std::array<double, 6>{0, 0, 6, 0, 2, 0}));
  EXPECT_EQ(imp.invL2sqr[4], 5);
}

// Damage is told apart from foreign content. A file that does not parse counts as not loaded,
// while a well-formed one without matching rows counts as loaded with zero rows. Neither changes
// the record.
TEST_F(ParameterFiles, MissingDamagedOrForeignFilesChangeNothing) {
  useDir();
  GainSet g;
  g.set(0, 1, 2, 3);
  const GainSet before = g;
  // Missing.
  ParameterFileLoad r = files.loadJointGains(g);
  EXPECT_FALSE(r.loaded);
  // The path is filled in even when there is no file, so a caller can say which one was looked
  // for.
  EXPECT_EQ(r.path, file(ControllerParameterFiles::kJointGainFile));
  // Cut off anywhere (as a crash during a plain rewrite would leave it), or
  // not XML at all.
  for (size_t cut : {kSampleGainText.size() - 1, kSampleGainText.size() / 2, size_t(60), size_t(0)}) {
    // The first cut removes only the final ">". All six rows are complete in that text, yet none
    // may be applied, so the whole document has to parse before the record changes. The cut at 60
    // ends six bytes into the first row, and 0 leaves an empty file.
    write(ControllerParameterFiles::kJointGainFile, kSampleGainText.substr(0, cut));
    r = files.loadJointGains(g);
    EXPECT_FALSE(r.loaded) << cut;
    EXPECT_EQ(g.kp, before.kp) << cut;
  }
  write(ControllerParameterFiles::kJointGainFile, "\x01\x02 binary <<<");
  EXPECT_FALSE(files.loadJointGains(g));
  // Well-formed but another root or other rows: read, nothing applied.
  write(ControllerParameterFiles::kJointGainFile,
        "<CollisionThreshold><gain index=\"0\" kp=\"9\"/></CollisionThreshold>");
  r = files.loadJointGains(g);
  EXPECT_TRUE(r.loaded);
  // The row under the wrong root lacks kv and invL2sqr, which would cause a refusal if it were
  // read. It is not looked at, so the load succeeds with no rows.
  EXPECT_EQ(r.rows, 0);
  write(ControllerParameterFiles::kJointGainFile, "<GainTuning><impedance index=\"0\" kp=\"9\"/></GainTuning>");
  EXPECT_EQ(files.loadJointGains(g).rows, 0);
  EXPECT_EQ(g.kp, before.kp);
  EXPECT_EQ(g.kv, before.kv);

  // Every other loader leaves its record alone without a file.
  fs::remove_all(dir);
  GainSet a, b;
  a.set(3, 1, 1, 1);
  ImpedanceGains imp;
  imp.set(0, 1, 1, 1, 1);
  CollisionThresholds t;
  t.rows[5][7] = 0.5;
  HomePosition home;
  home.jointRad[1] = 0.25;
  ToolProperties tool;
  tool.weight = 2;
  MountAngles mount;
  mount.zRot = 15;
  const GainSet a0 = a;
  EXPECT_FALSE(files.loadTaskGains(a, b));
  EXPECT_FALSE(files.loadImpedanceGains(imp));
  EXPECT_FALSE(files.loadCollisionThresholds(t));
  EXPECT_FALSE(files.loadHomePosition(home));
  EXPECT_FALSE(files.loadToolProperties(tool));
  EXPECT_FALSE(files.loadMountAngles(mount));
  EXPECT_EQ(a.kp, a0.kp);
  EXPECT_EQ(b.kp, GainSet{}.kp);
  // x, index 0 in the setter, is axis 3 in the record.
  EXPECT_EQ(imp.mass[3], 1);
  EXPECT_EQ(t.rows[5][7], 0.5);
  EXPECT_EQ(home.jointRad[1], 0.25);
  EXPECT_EQ(tool.weight, 2);
  EXPECT_EQ(mount.zRot, 15);
}

// The user file is preferred. The default file is tried when the user file is missing, cut off or
// refused, and only a refusal leaves a reason in the result.
TEST_F(ParameterFiles, CollisionThresholdsFallBackToTheDefaultFile) {
  useDir();
  auto table = [](const char* base) {
    return "<CollisionThreshold>" + thresholdRow("1", {base, "1", "1", "1", "1", "1", "1", "0.5"}) +
           "</CollisionThreshold>";
  };
  const std::string user = table("11");
  const std::string fallback = table("22");
  const std::string refused = table("-11");
  struct Case {
    const char* name;
    // A null here makes the loop skip writing the user file after removing the one from the
    // previous case.
    const char* userText;  // null: no user file
    bool defaultFile;
    // usedFallback means that the default file was tried, not that it was found: it is true with
    // loaded false when neither file can be used. told stands for a reason text that is not empty.
    bool loaded, usedFallback, told;
    double value;  // jTorqueBase of joint 1 afterwards (7 = unchanged)
  } cases[] = {
      {"both files", user.c_str(), true, true, false, false, 11},
      {"user file only", user.c_str(), false, true, false, false, 11},
      {"default file only", nullptr, true, true, true, false, 22},
      {"damaged user file", "<CollisionThreshold><threshold index=\"1\" jTorq", true, true, true, false, 22},
      {"refused user file", refused.c_str(), true, true, true, true, 22},
      {"refused user file, no default file", refused.c_str(), false, false, true, true, 7},
      {"neither file", nullptr, false, false, true, false, 7},
  };
  for (const Case& c : cases) {
    fs::remove(file(ControllerParameterFiles::kUserCollisionFile));
    fs::remove(file(ControllerParameterFiles::kDefaultCollisionFile));
    if (c.userText) write(ControllerParameterFiles::kUserCollisionFile, c.userText);
    if (c.defaultFile) write(ControllerParameterFiles::kDefaultCollisionFile, fallback);
    CollisionThresholds t;
    // 7 is in neither file, so it shows that nothing was applied.
    t.rows[1][kJointTorqueBase] = 7;
    const ParameterFileLoad r = files.loadCollisionThresholds(t);
    EXPECT_EQ(r.loaded, c.loaded) << c.name;
    EXPECT_EQ(r.fallback, c.usedFallback) << c.name;
    EXPECT_EQ(!r.reason.empty(), c.told) << c.name << ": " << r.reason;
    EXPECT_EQ(t.rows[1][kJointTorqueBase], c.value) << c.name;
    // Both files give this column 0.5, and the record starts with 0. A value taken from a file
    // must therefore come with the 0.5, and an untouched record with the 0.
    EXPECT_EQ(t.rows[1][kErrorTangent], c.value == 7 ? 0 : 0.5) << c.name;
  }
  // Writing always goes to the user file; the default file stays as shipped.
  write(ControllerParameterFiles::kDefaultCollisionFile, fallback);
  ASSERT_TRUE(files.writeCollisionThresholds(CollisionThresholds{}));
  EXPECT_EQ(read(ControllerParameterFiles::kDefaultCollisionFile), fallback);
}

// Uses a default-constructed object, so the folder is derived from the home directory and not from
// the test's own folder.
TEST_F(ParameterFiles, TheDefaultFolderIsTheRobotSpecsFolderOfTheHome) {
  ControllerParameterFiles defaults;
  EXPECT_EQ(defaults.pathOf(ControllerParameterFiles::kMountAnglesFile),
            ZorvTesting::homeDir() + "/release/RobotSpecs/Zorv7/MountAnglesZorv7.xml");
  // A missing folder is created by the first write.
  ASSERT_TRUE(defaults.writeMountAngles(MountAngles{1, 2}));
  MountAngles back;
  EXPECT_TRUE(defaults.loadMountAngles(back));
  EXPECT_EQ(back.yRot, 1);
  EXPECT_EQ(back.zRot, 2);
  // This folder lies outside the one SetUp() clears. Left behind, it would be found by the next
  // run, and the first write would no longer have to create it.
  fs::remove_all(ZorvTesting::homeDir() + "/release");
}

TEST_F(ParameterFiles, AWriteIntoAnUnusableFolderFailsWithItsReason) {
  // A regular file where the folder should be: nothing can be created below it
  // (for root too).
  write("notAFolder", "x");
  ControllerParameterFiles blocked(dir + "notAFolder/RobotSpecs/");
  // The loader and writers report failure through their results, so the caller gets the path and
  // the system's reason together and can show them as they are.
  const ParameterFileWrite w = blocked.writeJointGains(sampleGains());
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.path, dir + "notAFolder/RobotSpecs/GainTuningZorv7.xml");
  EXPECT_NE(w.error.find(w.path), std::string::npos) << w.error;
  EXPECT_NE(w.error.find("Not a directory"), std::string::npos) << w.error;
  EXPECT_FALSE(blocked.writeCollisionLevel(3));
  EXPECT_FALSE(blocked.writeHomePosition(HomePosition{}));
  int level = 2;
  EXPECT_FALSE(blocked.loadCollisionLevel(level));
  // A failed load keeps the level the caller passed in, here already within 1 to 6.
  EXPECT_EQ(level, 2);

  // A folder where the file should be: the rename fails, the temporary file goes.
  useDir();
  fs::create_directories(file(ControllerParameterFiles::kToolPropertiesFile));
  const ParameterFileWrite t = files.writeToolProperties(ToolProperties{});
  EXPECT_FALSE(t.ok);
  EXPECT_FALSE(t.error.empty());
  // The directory that blocks the rename is still there and no third name has appeared. The order
  // follows the byte values, where the capital T comes before the small n.
  EXPECT_EQ(listing(), (std::vector<std::string>{"ToolPropertiesZorv7.xml", "notAFolder"}));
}

// Makes every file write beyond `bytes` fail with EFBIG, as a full disk would.
class FileSizeLimit {
 public:
  // Saves the old limit and signal handler for the destructor. The limit holds for the whole
  // process, so while an object lives, other files the test program writes are cut off as well.
  // Keep its scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // Must come before the limit is lowered. The default action of SIGXFSZ ends the process, and
    // only with the signal ignored does the write return an error to the code under test.
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
    // again without special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first, then the handler, so the signal is never active with its old
    // action while the low limit still holds.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit old_{};
  sighandler_t oldSignal_;
};

// A new text must reach the disk in full before it takes the old file's place. The test interrupts
// the writing half-way, then refuses bad values up front, and each time compares contents and
// folder listing with what was there before.
TEST_F(ParameterFiles, AFailedWriteLeavesTheOldFileWhole) {
  useDir();
  ASSERT_TRUE(files.writeJointGains(sampleGains()));
  CollisionThresholds t;
  for (auto& row : t.rows) row.fill(500);
  ASSERT_TRUE(files.writeCollisionThresholds(t));
  const std::vector<std::string> before = listing();
  const std::string gainsBefore = read(ControllerParameterFiles::kJointGainFile);
  const std::string thresholdsBefore = read(ControllerParameterFiles::kUserCollisionFile);

  GainSet zero;
  {
    // The text is sure to be longer than this: the six trajectory elements alone take 6 * 39 = 234
    // bytes. The closing brace lifts the limit again before the files are compared.
    FileSizeLimit limit(200);  // the new text stops after 200 bytes
    const ParameterFileWrite w = files.writeJointGains(zero);
    EXPECT_FALSE(w.ok);
    // Zeros are finite numbers, so this record passes the check on values and the failure comes
    // from the writing itself.
    EXPECT_NE(w.error.find("write failed"), std::string::npos) << w.error;
    EXPECT_FALSE(files.writeCollisionThresholds(CollisionThresholds{}));
  }
  EXPECT_EQ(read(ControllerParameterFiles::kJointGainFile), gainsBefore);
  EXPECT_EQ(read(ControllerParameterFiles::kUserCollisionFile), thresholdsBefore);
  EXPECT_EQ(listing(), before) << "no temporary file may stay behind";
  GainSet g;
  EXPECT_TRUE(files.loadJointGains(g));
  // 100 is kp of joint 0 in sampleGains(), so the old file is not only unchanged but still loads.
  EXPECT_EQ(g.kp[0], 100);

  // A value that is not a number is refused before anything is written.
  GainSet bad = sampleGains();
  // One bad entry among eighteen is enough to refuse the record. The error text differs from that
  // of a failed write, so callers can tell the two apart.
  bad.kv[3] = std::nan("");
  ParameterFileWrite w = files.writeJointGains(bad);
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.error.find("not a finite number"), std::string::npos);
  t.rows[2][kErrorBase] = INFINITY;
  EXPECT_FALSE(files.writeCollisionThresholds(t));
  EXPECT_FALSE(files.writeHomePosition(HomePosition{{0, 0, NAN, 0, 0, 0}}));
  EXPECT_FALSE(files.writeToolProperties(ToolProperties{INFINITY, {0, 0, 0}}));
  EXPECT_FALSE(files.writeMountAngles(MountAngles{0, NAN}));
  EXPECT_EQ(read(ControllerParameterFiles::kJointGainFile), gainsBefore);
  EXPECT_EQ(read(ControllerParameterFiles::kUserCollisionFile), thresholdsBefore);
  EXPECT_EQ(listing(), before);
}

// A write puts a new file in the old one's place, so what belongs to the old file, its permissions
// and a link leading to it, is kept only if the writer sees to it.
TEST_F(ParameterFiles, ARewriteKeepsPermissionsAndFollowsLinks) {
  useDir();
  ASSERT_TRUE(files.writeHomePosition(HomePosition{}));
  const std::string home = file(ControllerParameterFiles::kHomePositionFile);
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // This second write is the one under test. The first only created the file so that its
  // permissions could be changed.
  ASSERT_TRUE(files.writeHomePosition(HomePosition{{1, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A file kept elsewhere behind a link is replaced there; the link stays.
  fs::create_directories(dir + "shared");
  ZorvTesting::writeFile(dir + "shared/Mount.xml", "old");
  fs::create_symlink(dir + "shared/Mount.xml", file(ControllerParameterFiles::kMountAnglesFile));
  ASSERT_TRUE(files.writeMountAngles(MountAngles{3, 4}));
  // Renaming onto the link's own path would replace the link with a regular file and leave the
  // shared file with its old text. The writer has to resolve the link and replace its target.
  EXPECT_TRUE(fs::is_symlink(file(ControllerParameterFiles::kMountAnglesFile)));
  EXPECT_NE(ZorvTesting::readFile(dir + "shared/Mount.xml").find("yRot=\"3.000000\""), std::string::npos);
}

// The records check the index and finiteness on their own, without any file. A refused call
// changes neither the record nor, for a getter, the caller's variables.
TEST(ParameterRecords, SettersRefuseBadIndicesAndValues) {
  GainSet g;
  EXPECT_FALSE(g.set(-1, 1, 1, 1));
  EXPECT_FALSE(g.set(6, 1, 1, 1));
  EXPECT_FALSE(g.set(0, NAN, 1, 1));
  EXPECT_EQ(g.kp, GainSet{}.kp);
  double kp = 5, kv = 5, inv = 5;
  EXPECT_FALSE(g.get(6, kp, kv, inv));
  EXPECT_EQ(kp, 5);

  ImpedanceGains imp;
  EXPECT_FALSE(imp.set(6, 1, 1, 1, 1));
  EXPECT_FALSE(imp.set(1, 1, INFINITY, 1, 1));
  EXPECT_TRUE(imp.set(5, 1, 2, 3, 4));  // w
  EXPECT_EQ(imp.mass[2], 1);

  CollisionThresholds t;
  double row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(t.setRow(-1, row));
  EXPECT_TRUE(t.setRow(5, row));
  double table[6][8] = {};
  // A single value that is not a number, in row 4, must stop the whole table, including the rows
  // ahead of it.
  table[4][6] = NAN;
  EXPECT_FALSE(t.setAll(table));
  EXPECT_EQ(t.rows[5][7], 8) << "a refused table changes nothing";
  table[4][6] = 0.5;
  EXPECT_TRUE(t.setAll(table));
  EXPECT_EQ(t.rows[4][6], 0.5);
  // An accepted table replaces every row, so the 8 set through setRow() is gone.
  EXPECT_EQ(t.rows[5][7], 0);
  double out[8];
  EXPECT_TRUE(t.getRow(4, out));
  EXPECT_EQ(out[6], 0.5);

  EXPECT_EQ(clampCollisionLevel(0), 1);
  EXPECT_EQ(clampCollisionLevel(-100), 1);
  EXPECT_EQ(clampCollisionLevel(3), 3);
  EXPECT_EQ(clampCollisionLevel(7), 6);
  // This is one more than the largest 32-bit int. Narrowed to int before the clamp it would
  // usually turn negative and come out as 1, so the clamp must work on the wider type.
  EXPECT_EQ(clampCollisionLevel(2147483648L), 6);
}

}  // namespace
