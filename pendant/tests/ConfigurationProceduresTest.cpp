// Configuration procedures called by a wire-format pendant over TCP: motion
// settings, gains, collision settings, home, tool, TCP and reference frame,
// with the robot-spec files read back by a fresh controller.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ProcedureTestSupport.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using namespace PendantTest;
using TOLMZorv::ZorvController;

namespace {

// Sends configuration requests through the fixture's client and checks the effect in up to three
// places: the answer, the fields of the live controller, and the robot-spec files, either as text
// or loaded by a second controller. Requests that need control cycles to complete go through
// callTicking, the others through call. Spec files and singletons outlive a single request, and
// some outlive a test, so several tests put values back at their end. A refused request is
// normally followed by a read-back, because the refusal text alone does not show that nothing was
// changed.
constexpr double kDeg = 57.29577951308232;

// The order is that of the eight outputs of getCollisionThreshold, so one index k serves for this
// list and for a thresholdRow: kKeys[6], "errorBase", belongs to r[6]. Reordering the list would
// pair keys with the wrong values.
const char* const kKeys[8] = {"jTorqueBase",         "jTorqueTangent",         "tTorqueBase", "tTorqueTangent",
                              "tConstVelTorqueBase", "tConstVelTorqueTangent", "errorBase",   "errorTangent"};

// The name is appended as it is, so the directory text has to end in a separator.
std::string specFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

/// A controller built afresh, as the control task builds it at start-up.
std::unique_ptr<ZorvController> freshController() {
  // The callers still ask for the tables they want to compare, with setJointGains, setTaskGains,
  // setCollisionThreshold or setCollisionThresholdLev, and check that loader's return value.
  auto c = std::make_unique<ZorvController>();
  c->setPeriod(0.00025);
  c->initController();
  return c;
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. After a failed
// read the test is marked as failed and goes on with the row as it stands, which starts as eight
// zeros.
std::vector<double> thresholdRow(ZorvController& c, int joint) {
  std::vector<double> r(8);
  EXPECT_TRUE(c.getCollisionThreshold(joint, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]));
  return r;
}

// Adds the spec directory to the common set-up. It is made before the base set-up runs, and
// create_directories is content with a directory that already exists.
struct ConfigurationTest : ProcedureTest {
  void SetUp() override {
    std::filesystem::create_directories(TOLMPlatform::Settings::robotSpecDir());
    ProcedureTest::SetUp();
  }
  // A failed ASSERT leaves the test body at once, possibly between pretendMoving(true) and its
  // counterpart, so the pretence is ended here as well.
  void TearDown() override { pretendMoving(false); }
};

// The index is 64 bits wide so that rows such as 5000000000 go out unshortened. The getters are
// called with the same object; the zeros in it are fillers, and the tests show that the stored
// gains come back, not these.
Json::Value gainParams(int64_t joint, double kp, double kv, double ki, const char* indexKey = "jointIdx") {
  Json::Value p;
  p[indexKey] = Json::Int64(joint);
  p["kp"] = kp;
  p["kv"] = kv;
  p["ki"] = ki;
  return p;
}

}  // namespace

TEST_F(ConfigurationTest, MotionDefaultsAreStoredAndReadBackInPendantUnits) {
  ZorvController& c = rig.controller();
  Json::Value p;
  p["velLevel"] = 7;
  p["accLevel"] = 2;
  // The joint pair (7, 2) and the task pair (9, 1) share no value, so a setter that wrote into the
  // other pair would show up.
  EXPECT_EQ(call("setJointBoundaryLevel", p)["message"].asString(), "Success");
  Json::Value r = call("getJointBoundaryLevel");
  EXPECT_EQ(r["velLevel"].asInt(), 7);
  EXPECT_EQ(r["accLevel"].asInt(), 2);
  p["velLevel"] = 9;
  p["accLevel"] = 1;
  EXPECT_EQ(call("setTaskBoundaryLevel", p)["message"].asString(), "Success");
  r = call("getTaskBoundaryLevel");
  EXPECT_EQ(r["velLevel"].asInt(), 9);
  EXPECT_EQ(r["accLevel"].asInt(), 1);
  // Read after the task levels were set to 9: the joint level must still be the 7 from before.
  EXPECT_EQ(c.jointVelLevel, 7);

  // The rows run in order on one controller. The last joint row leaves 3 degrees in force, which
  // the check after the loop relies on: 3 / 57.29578 is about 0.05236 rad.
  struct Row {
    const char* set;
    const char* get;
    double in, out;
  } rows[] = {{"setDefaultJointBlendRadius", "getDefaultJointBlendRadius", 10.0, 10.0},
              {"setDefaultJointBlendRadius", "getDefaultJointBlendRadius", 27.0, 27.0},
              {"setDefaultJointBlendRadius", "getDefaultJointBlendRadius", 3.0, 3.0},
              {"setDefaultTaskBlendRadius", "getDefaultTaskBlendRadius", 0.1, 0.1},
              {"setDefaultTaskBlendRadius", "getDefaultTaskBlendRadius", 0.0, 0.0},
              {"setDefaultTaskBlendRadius", "getDefaultTaskBlendRadius", 0.2, 0.2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.set) + " " + std::to_string(row.in));
    Json::Value q;
    q["radius"] = row.in;
    EXPECT_EQ(call(row.set, q)["message"].asString(), "Success");
    // The joint radius goes from degrees to radians and back, so the comparison allows for
    // rounding instead of asking for equality.
    EXPECT_NEAR(call(row.get)["radius"].asDouble(), row.out, 1e-12);
  }
  EXPECT_NEAR(c.defaultJointBlendRadius, 0.05235987755982989, 1e-15);  // 3 degrees, in radians
  EXPECT_EQ(call("getMotionTime")["time"].asDouble(), c.defaultJointWaypointTime.load());
}

TEST_F(ConfigurationTest, MotionSettersClampFiniteValuesAndRefuseOnlyNumbersThatAreNot) {
  // A finite value is clamped into the range the controller keeps and
  // answered "Success"; the getters answer what was kept. Before, values
  // outside the ranges were refused with "Invalid parameter: <key>".
  ZorvController& c = rig.controller();
  // The value stays a Json::Value, so integers, fractions and 64-bit numbers reach the request in
  // the form the row gives them.
  const auto one = [](const char* key, const Json::Value& v) {
    Json::Value p;
    p[key] = v;
    return p;
  };
  const auto levels = [](const Json::Value& vel, const Json::Value& acc) {
    Json::Value p;
    p["velLevel"] = vel;
    p["accLevel"] = acc;
    return p;
  };
  // The lists keys and kept run in parallel: kept[k] is the number expected under keys[k] in the
  // getter's answer, so both need the same length.
  struct Row {
    const char* set;
    Json::Value params;
    const char* get;
    std::vector<const char*> keys;
    std::vector<double> kept;
  };
  // Where a setter has several rows, each expects something different from the row before, so a
  // request that was answered but not carried out is noticed. The value 1 << 40 also guards
  // against narrowing: its low 32 bits are 0, so cut to an int it would clamp to 1, while the rows
  // expect 9 and 6. For the task radius, -0.5 goes to 0.02 and not to 0, since 0 is kept only when
  // it is sent exactly.
  const std::vector<Row> rows = {
      // The default waypoint time: 0.5 to 60 s.
      {"setMotionTime", one("time", 120), "getMotionTime", {"time"}, {60.0}},
      {"setMotionTime", one("time", 0.1), "getMotionTime", {"time"}, {0.5}},
      {"setMotionTime", one("time", 7.25), "getMotionTime", {"time"}, {7.25}},
      {"setMotionTime", one("time", -1.0), "getMotionTime", {"time"}, {0.5}},
      {"setMotionTime", one("time", 1e308), "getMotionTime", {"time"}, {60.0}},
      // The joint blend radius, degrees: 3 to 27.
      {"setDefaultJointBlendRadius", one("radius", 10.0), "getDefaultJointBlendRadius", {"radius"}, {10.0}},
      {"setDefaultJointBlendRadius", one("radius", 0.0), "getDefaultJointBlendRadius", {"radius"}, {3.0}},
      {"setDefaultJointBlendRadius", one("radius", 27.1), "getDefaultJointBlendRadius", {"radius"}, {27.0}},
      {"setDefaultJointBlendRadius", one("radius", -1e308), "getDefaultJointBlendRadius", {"radius"}, {3.0}},
      {"setDefaultJointBlendRadius", one("radius", 1e308), "getDefaultJointBlendRadius", {"radius"}, {27.0}},
      // The task blend radius, m: exactly 0, or 0.02 to 0.2.
      {"setDefaultTaskBlendRadius", one("radius", 0.0), "getDefaultTaskBlendRadius", {"radius"}, {0.0}},
      {"setDefaultTaskBlendRadius", one("radius", 0.01), "getDefaultTaskBlendRadius", {"radius"}, {0.02}},
      {"setDefaultTaskBlendRadius", one("radius", 0.5), "getDefaultTaskBlendRadius", {"radius"}, {0.2}},
      {"setDefaultTaskBlendRadius", one("radius", 0.1), "getDefaultTaskBlendRadius", {"radius"}, {0.1}},
      {"setDefaultTaskBlendRadius", one("radius", -0.5), "getDefaultTaskBlendRadius", {"radius"}, {0.02}},
      // Levels: 1 to 9.
      {"setJointBoundaryLevel", levels(0, 12), "getJointBoundaryLevel", {"velLevel", "accLevel"}, {1, 9}},
      {"setJointBoundaryLevel", levels(6, 4), "getJointBoundaryLevel", {"velLevel", "accLevel"}, {6, 4}},
      {"setTaskBoundaryLevel",
       levels(Json::Int64(-5000000000), 5),
       "getTaskBoundaryLevel",
       {"velLevel", "accLevel"},
       {1, 5}},
      {"setTaskBoundaryLevel",
       levels(8, Json::Int64(1) << 40),
       "getTaskBoundaryLevel",
       {"velLevel", "accLevel"},
       {8, 9}},
      // Collision sensitivity: 1 to 6.
      {"setCollisionSensitivity", one("level", 0), "getCollisionSensitivity", {"level"}, {1}},
      {"setCollisionSensitivity", one("level", 7), "getCollisionSensitivity", {"level"}, {6}},
      {"setCollisionSensitivity", one("level", 4), "getCollisionSensitivity", {"level"}, {4}},
      {"setCollisionSensitivity", one("level", Json::Int64(1) << 40), "getCollisionSensitivity", {"level"}, {6}},
      {"setCollisionSensitivity", one("level", 3), "getCollisionSensitivity", {"level"}, {3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.set) + " " + row.params.toStyledString());
    EXPECT_EQ(call(row.set, row.params)["message"].asString(), "Success");
    const Json::Value got = call(row.get);
    for (size_t k = 0; k < row.keys.size(); ++k) EXPECT_NEAR(got[row.keys[k]].asDouble(), row.kept[k], 1e-12);
  }
  EXPECT_EQ(c.defaultTaskWaypointTime.load(), c.defaultJointWaypointTime.load()) << "both defaults hold the time";
  // Depends on the row order: the last joint radius row sends 1e308, and that leaves the upper
  // limit in force.
  EXPECT_NEAR(c.defaultJointBlendRadius.load(), 0.47123889803846897, 1e-15);  // 27 degrees, in radians

  // A number beyond the double range (or NaN, which JSON cannot spell) does
  // not get through the link's JSON reader: a parse error, nothing changes.
  const auto inForce = [&] {
    // Reads the four defaults anew at each call. They are compared with exact equality, so even a
    // store of a slightly different number would be found.
    return std::vector<double>{c.defaultJointWaypointTime.load(), c.defaultTaskWaypointTime.load(),
                               c.defaultJointBlendRadius.load(), c.defaultTaskBlendRadius.load()};
  };
  const std::vector<double> before = inForce();
  const struct {
    const char* method;
    // Kept as raw text because the request is glued together by hand: a value such as 1e400 has to
    // reach the link as written.
    const char* params;
  } notNumbers[] = {{"setMotionTime", "{\"time\": 1e400}"},
                    {"setMotionTime", "{\"time\": NaN}"},
                    {"setDefaultJointBlendRadius", "{\"radius\": 1e400}"},
                    {"setDefaultTaskBlendRadius", "{\"radius\": -1e400}"}};
  for (const auto& row : notNumbers) {
    SCOPED_TRACE(std::string(row.method) + " " + row.params);
    // The id is drawn from the client's own counter, so hand-made requests and those sent through
    // call do not share one.
    const int id = client.nextId++;
    ASSERT_TRUE(client.sendRequest(std::string("{\"jsonrpc\": \"2.0\", \"method\": \"") + row.method +
                                   "\", \"params\": " + row.params + ", \"id\": " + std::to_string(id) + "}"));
    Json::Value answer;
    ASSERT_TRUE(client.readAnswer(answer));
    // -32700 is the JSON-RPC code for a parse error. It arrives under "error", whereas refusals by
    // a procedure itself come as a "message".
    EXPECT_EQ(answer["error"]["code"].asInt(), -32700) << answer.toStyledString();
    EXPECT_EQ(inForce(), before);
  }
}

TEST_F(ConfigurationTest, GainsAreWrittenToTheFilesAndRowsOutsideTheArmAreRefused) {
  ZorvController& c = rig.controller();
  // The gains in this part are binary fractions such as 321.5 and 32.25, so they can be compared
  // exactly, even after the trip through JSON and the file.
  EXPECT_EQ(call("setJointGain", gainParams(2, 321.5, 32.25, 0.75))["message"].asString(), "Success");
  EXPECT_EQ(call("setTaskGain", gainParams(4, 222.0, 31.0, 0.5))["message"].asString(), "Success");
  Json::Value imp;
  imp["axisIdx"] = 1;
  imp["mass"] = 2.5;
  imp["damping"] = 40.0;
  imp["stiffness"] = 900.0;
  imp["ki"] = 0.25;
  EXPECT_EQ(call("setImpedanceGain", imp)["message"].asString(), "Success");

  // The zeros sent along are fillers; the answer has to hold the stored row 2.
  Json::Value r = call("getJointGain", gainParams(2, 0, 0, 0));
  EXPECT_EQ(r["kp"].asDouble(), 321.5);
  EXPECT_EQ(r["kv"].asDouble(), 32.25);
  EXPECT_EQ(r["ki"].asDouble(), 0.75);
  r = call("getTaskGain", gainParams(4, 0, 0, 0));
  EXPECT_EQ(r["kp"].asDouble(), 222.0);
  Json::Value axis;
  axis["axisIdx"] = 1;
  r = call("getImpedanceGain", axis);
  EXPECT_EQ(r["mass"].asDouble(), 2.5);
  EXPECT_EQ(r["damping"].asDouble(), 40.0);
  EXPECT_EQ(r["stiffness"].asDouble(), 900.0);
  EXPECT_EQ(r["ki"].asDouble(), 0.25);

  // The files hold them: a controller started afresh loads the same rows.
  auto fresh = freshController();
  // Loads the gain tables into the second controller. Without a successful load the getters below
  // would say nothing about the files, hence ASSERT.
  ASSERT_TRUE(fresh->setJointGains());
  ASSERT_TRUE(fresh->setTaskGains());
  double kp, kv, ki;
  ASSERT_TRUE(fresh->getJointGains(2, kp, kv, ki));
  EXPECT_EQ(kp, 321.5);
  EXPECT_EQ(ki, 0.75);
  ASSERT_TRUE(fresh->getTaskGains(4, kp, kv, ki));
  EXPECT_EQ(kv, 31.0);

  // The axis form of the task gain never changes a gain.
  double before[6];
  // All six kp values are kept, because the refused request names an axis and might otherwise land
  // in another row than the one sent.
  for (int i = 0; i < 6; ++i) before[i] = c.taskJointGainKp[i];
  r = call("setTaskGainAxis", gainParams(1, 1.0, 1.0, 1.0, "axisIdx"));
  EXPECT_EQ(r["message"].asString(), "6DOF robot's TaskGain must be set by Joint Index");
  EXPECT_EQ(call("getTaskGainAxis", axis)["message"].asString(), "6DOF robot's TaskGain must be got by Joint Index");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.taskJointGainKp[i], before[i]);

  // Rows outside 0..5: refused, nothing touched.
  const std::string jointFile = ZorvTesting::readFile(specFile("GainTuningZorv7.xml"));
  // One below the range, one above it, and one that does not fit a 32-bit int.
  for (int64_t bad : {int64_t(-1), int64_t(6), int64_t(5000000000)}) {
    SCOPED_TRACE(bad);
    for (const char* m : {"setJointGain", "setTaskGain", "getJointGain", "getTaskGain"})
      EXPECT_EQ(call(m, gainParams(bad, 1, 1, 1))["message"].asString(), "Array Out of Bounds") << m;
    Json::Value i = imp;
    i["axisIdx"] = Json::Int64(bad);
    EXPECT_EQ(call("setImpedanceGain", i)["message"].asString(), "Array Out of Bounds");
    EXPECT_EQ(call("getImpedanceGain", i)["message"].asString(), "Array Out of Bounds");
    // A refused getter must not send a "kp" at all, or the pendant could take it for a stored
    // gain.
    EXPECT_FALSE(call("getJointGain", gainParams(bad, 1, 1, 1)).isMember("kp"));
  }
  // Compares the whole text once all the refused requests have gone through, so a rewrite that
  // altered anything in the file would show too.
  EXPECT_EQ(ZorvTesting::readFile(specFile("GainTuningZorv7.xml")), jointFile);

  // The controller refuses gain changes while the arm moves: the answer says so.
  pretendMoving(true);
  // The refusal text is built from the method name, for example "setJointGain failed.".
  for (const char* m : {"setJointGain", "setTaskGain"})
    EXPECT_EQ(call(m, gainParams(2, 1, 1, 1))["message"].asString(), std::string(m) + " failed.");
  EXPECT_EQ(call("setImpedanceGain", imp)["message"].asString(), "setImpedanceGain failed.");
  pretendMoving(false);
  // The refused request carried gains of 1, so reading 321.5 shows that none of it was applied.
  r = call("getJointGain", gainParams(2, 0, 0, 0));
  EXPECT_EQ(r["kp"].asDouble(), 321.5);
  // A wrongly typed declared parameter is the library's refusal.
  Json::Value wrong = gainParams(2, 1, 1, 1);
  // -32602 is the JSON-RPC code for invalid params. It is found under "error", so looking at
  // "message" would miss it.
  wrong["kp"] = "fast";
  EXPECT_EQ(call("setJointGain", wrong)["error"]["code"].asInt(), -32602);
}

TEST_F(ConfigurationTest, CollisionThresholdsRoundTripKeepUnsentValuesAndFallBackToTheDefaultFile) {
  ZorvController& c = rig.controller();
  // The table that was read is sent back as it is and read again. Comparing the JSON exactly means
  // the values must survive storing and printing without loss.
  Json::Value all = call("getCollisionThresholds");
  ASSERT_EQ(all["thresholds"].size(), 6u);
  for (const Json::Value& row : all["thresholds"]) ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(call("setCollisionThresholds", all)["message"].asString(), "Success");
  EXPECT_EQ(call("getCollisionThresholds")["thresholds"], all["thresholds"]);

  // One joint: the constant-velocity pair is not sent and keeps its values.
  const std::vector<double> before = thresholdRow(c, 3);
  Json::Value p;
  p["jointIdx"] = 3;
  // The two -1 entries only keep the positions in step with kKeys. The loop skips indices 4 and 5,
  // so they are not sent, and the expected row takes these two from the reading made before.
  const double sent[8] = {31, 32, 33, 34, -1, -1, 0.37, 0.38};
  for (int k : {0, 1, 2, 3, 6, 7}) p[kKeys[k]] = sent[k];
  EXPECT_EQ(call("setCollisionThreshold", p)["message"].asString(), "Success");
  const std::vector<double> expected = {31, 32, 33, 34, before[4], before[5], 0.37, 0.38};
  EXPECT_EQ(thresholdRow(c, 3), expected);
  Json::Value one;
  one["jointIdx"] = 3;
  Json::Value r = call("getCollisionThreshold", one);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(r[kKeys[k]].asDouble(), expected[k]) << kKeys[k];
  // The user file holds it ("errorBase" is the file's ErrBase).
  {
    auto fresh = freshController();
    // The row in the file must be the merged one: six values from the request and two that were
    // already in force.
    ASSERT_TRUE(fresh->setCollisionThreshold());
    EXPECT_EQ(thresholdRow(*fresh, 3), expected);
  }

  // Refused: rows outside the arm, a wrongly typed optional key, tables that
  // do not hold 6 x 8 numbers. Nothing changes.
  const std::string userFile = ZorvTesting::readFile(specFile("CollisionDetectionUserZorv7.xml"));
  // Cut to 32 bits, 1 << 40 becomes 0, a valid joint, so this row also catches an index that is
  // narrowed before its range check.
  for (int64_t bad : {int64_t(-1), int64_t(6), int64_t(1) << 40}) {
    Json::Value q = p;
    q["jointIdx"] = Json::Int64(bad);
    EXPECT_EQ(call("setCollisionThreshold", q)["message"].asString(), "Array Out of Bounds");
    EXPECT_EQ(call("getCollisionThreshold", q)["message"].asString(), "Array Out of Bounds");
  }
  Json::Value typed = p;
  // This key may be left out, but if it is sent it must be a number. Unlike the wrongly typed "kp"
  // of the gains test, the refusal is a "message" that names the key.
  typed["tConstVelTorqueBase"] = "high";
  EXPECT_EQ(call("setCollisionThreshold", typed)["message"].asString(), "Invalid parameter: tConstVelTorqueBase");
  // In the four tables with six rows the first five are sound and the fault sits in the last:
  // seven values, a text for the eighth, null, or nine values. Code that stored rows while still
  // checking would have overwritten joint 3 with 1 to 8 before meeting the fault.
  const std::string tables[] = {
      "[]",
      "[[1,2,3,4,5,6,7,8]]",
      "[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],"
      "[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7]]",
      "[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],"
      "[1,2,3,4,5,6,7,\"8\"]]",
      "[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],null]",
      "[[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],[1,2,3,4,5,6,7,8],"
      "[1,2,3,4,5,6,7,8,9]]"};
  for (const std::string& t : tables) {
    Json::Value q;
    q["thresholds"] = parse(t);
    EXPECT_EQ(call("setCollisionThresholds", q)["message"].asString(), "Invalid parameter: thresholds") << t;
  }
  // Joint 3 stands among the sound rows of the bad tables, so a partial store would show here as
  // well as in the file.
  EXPECT_EQ(thresholdRow(c, 3), expected);
  EXPECT_EQ(ZorvTesting::readFile(specFile("CollisionDetectionUserZorv7.xml")), userFile);

  // Initialising removes the user file only; the default file's values come
  // back; twice in a row is no error.
  Json::Value defaults = all;
  // Gives each of the 48 cells a number of its own that is exact in binary. For j = 2, k = 3
  // yields 303 and k = 6 yields 0.25 * 3 + 0.0625 * 6 = 1.125. A swapped row or column would be
  // seen after the fallback.
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 8; ++k)
      defaults["thresholds"][j][k] = k < 6 ? 100.0 * (j + 1) + k : 0.25 * (j + 1) + 0.0625 * k;
  ASSERT_EQ(call("setCollisionThresholds", defaults)["message"].asString(), "Success");
  // The user file just written is renamed to serve as the default file, which saves writing its
  // format by hand. The next request then creates a new user file with other values for joint 3,
  // so the two files differ when the fallback is tried.
  std::filesystem::rename(specFile("CollisionDetectionUserZorv7.xml"), specFile("CollisionDetectionZorv7.xml"));
  ASSERT_EQ(call("setCollisionThreshold", p)["message"].asString(), "Success");
  ASSERT_TRUE(std::filesystem::exists(specFile("CollisionDetectionUserZorv7.xml")));
  EXPECT_EQ(call("initCollisionThresholds")["message"].asString(), "Success");
  EXPECT_FALSE(std::filesystem::exists(specFile("CollisionDetectionUserZorv7.xml")));
  EXPECT_TRUE(std::filesystem::exists(specFile("CollisionDetectionZorv7.xml")));
  // Joint 3 must have gone from 31, 32, ... back to 400, 401, ..., in the running controller and
  // not just on disk.
  EXPECT_EQ(call("getCollisionThresholds")["thresholds"], defaults["thresholds"]);
  EXPECT_EQ(call("initCollisionThresholds")["message"].asString(), "Success");
  // A user "file" that cannot be removed is reported.
  std::filesystem::create_directories(specFile("CollisionDetectionUserZorv7.xml") + "/keep");
  // The name now belongs to a directory with something in it, which a plain remove does not
  // delete.
  EXPECT_EQ(call("initCollisionThresholds")["message"].asString(), "initCollisionThresholds failed.");
  // Has to go again, or the directory would block later writes of the user file.
  std::filesystem::remove_all(specFile("CollisionDetectionUserZorv7.xml"));

  // Sensitivity: written to its file.
  Json::Value level;
  level["level"] = 6;
  EXPECT_EQ(call("setCollisionSensitivity", level)["message"].asString(), "Success");
  EXPECT_EQ(call("getCollisionSensitivity")["level"].asInt(), 6);
  // A second value different from the first, so the fresh controller must find the latest level in
  // the file.
  level["level"] = 2;
  call("setCollisionSensitivity", level);
  auto fresh = freshController();
  ASSERT_TRUE(fresh->setCollisionThresholdLev());
  EXPECT_EQ(fresh->collisionLevel, 2);
}

TEST_F(ConfigurationTest, InitCollisionThresholdsWithoutTheDefaultFileKeepsTheUsersThresholdsAndSaysSo) {
  ZorvController& c = rig.controller();
  // The test before may have left a default file behind. The result is ignored, as there may be
  // nothing to remove.
  std::remove(specFile("CollisionDetectionZorv7.xml").c_str());
  Json::Value p;
  p["jointIdx"] = 2;
  // Sends all eight keys: 10 to 15 for the torques, then 0.6 and 0.7 for the two error thresholds.
  for (int k = 0; k < 8; ++k) p[kKeys[k]] = k < 6 ? 10.0 + k : 0.1 * k;
  ASSERT_EQ(call("setCollisionThreshold", p)["message"].asString(), "Success");
  const std::vector<double> users = thresholdRow(c, 2);
  const std::string userFile = ZorvTesting::readFile(specFile("CollisionDetectionUserZorv7.xml"));
  // An empty text would make the later comparisons of the file pass even with no file there.
  ASSERT_FALSE(userFile.empty());

  // Nothing to fall back to: refused, and nothing is lost.
  EXPECT_EQ(call("initCollisionThresholds")["message"].asString(), "initCollisionThresholds failed.");
  // Both copies are checked, the file and the row in the controller, since either could be lost
  // without the other.
  EXPECT_EQ(ZorvTesting::readFile(specFile("CollisionDetectionUserZorv7.xml")), userFile);
  EXPECT_EQ(thresholdRow(c, 2), users);

  // A default file that is there but does not read is no better.
  ZorvTesting::writeFile(specFile("CollisionDetectionZorv7.xml"), "<CollisionThreshold><threshold index=\"2\"");
  // The default file now exists but breaks off inside a tag, so testing for its presence is not
  // enough: it has to be read successfully before the user's values are given up.
  EXPECT_EQ(call("initCollisionThresholds")["message"].asString(), "initCollisionThresholds failed.");
  EXPECT_EQ(ZorvTesting::readFile(specFile("CollisionDetectionUserZorv7.xml")), userFile);
  // Takes the broken file away so that later tests do not come upon it.
  std::remove(specFile("CollisionDetectionZorv7.xml").c_str());
}

TEST_F(ConfigurationTest, HomePositionAndToolProperties) {
  ZorvController& c = rig.controller();
  Json::Value p;
  p["qHome"] = numbers({10, -20, 30, -40, 50, -60});
  EXPECT_EQ(call("setHomePos", p)["message"].asString(), "Success");
  Json::Value r = call("getHomePos");
  ASSERT_EQ(r["qHome"].size(), 6u);
  const double sent[6] = {10, -20, 30, -40, 50, -60};
  // Near and not equal, to leave room for rounding in the conversion between degrees and radians.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(r["qHome"][i].asDouble(), sent[i], 1e-9);

  // Without "qHome", or with null, the current position becomes home.
  for (const char* text : {"{}", "{\"qHome\":null}"}) {
    // Puts a known home of 1 degree in place first, so a request that was answered but did nothing
    // would leave the ones behind instead of the current position.
    call("setHomePos", parse("{\"qHome\":[1,1,1,1,1,1]}"));
    EXPECT_EQ(call("setHomePos", parse(text))["message"].asString(), "Success");
    r = call("getHomePos");
    // Compares with the live joint position, read after the answer, so the tolerance is much wider
    // than for a home that was sent.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r["qHome"][i].asDouble(), c.robot.q[i] * kDeg, 1e-3) << text;
  }
  // Arrays that do not hold six numbers change nothing.
  const Json::Value home = call("getHomePos")["qHome"];
  // The first five texts fail by their shape: too few values, too many, a text, no array, a null.
  // The other four have six numbers and fail by range, with both signs of the edge covered.
  for (const char* text : {"{\"qHome\":[1,2,3,4,5]}", "{\"qHome\":[1,2,3,4,5,6,7]}", "{\"qHome\":[1,2,3,\"4\",5,6]}",
                           "{\"qHome\":7}", "{\"qHome\":[1,2,3,4,5,null]}",
                           // At or beyond the joints' software range (174.5 degrees, 214.5
                           // for joint 6): a joint at the edge counts as over its range.
                           "{\"qHome\":[1e308,0,0,0,0,0]}", "{\"qHome\":[0,-174.5,0,0,0,0]}",
                           "{\"qHome\":[0,0,0,0,0,214.5]}", "{\"qHome\":[174.5,0,0,0,0,0]}"}) {
    EXPECT_EQ(call("setHomePos", parse(text))["message"].asString(), "Invalid parameter: qHome") << text;
    EXPECT_EQ(call("getHomePos")["qHome"], home);
  }
  // A hair inside the edges is taken.
  EXPECT_EQ(call("setHomePos", parse("{\"qHome\":[174.499,-174.499,0,0,0,214.499]}"))["message"].asString(), "Success");
  r = call("getHomePos");
  // The value just inside the lower edge must be kept as sent and not be pulled in.
  EXPECT_NEAR(r["qHome"][1].asDouble(), -174.499, 1e-9);
  EXPECT_NEAR(r["qHome"][5].asDouble(), 214.499, 1e-9);
  Json::Value back;
  back["qHome"] = home;
  ASSERT_EQ(call("setHomePos", back)["message"].asString(), "Success");
  // Positional parameters are no parameters by name: an error answer.
  EXPECT_TRUE(call("setHomePos", parse("[1,2]")).isMember("error"));

  // The two refusals further down carry masses of 3.0 and 4.0, so the final reading of 1.25 shows
  // that neither was stored.
  Json::Value tool;
  tool["mass"] = 1.25;
  tool["com"] = numbers({0.01, -0.02, 0.05});
  EXPECT_EQ(call("setToolProperties", tool)["message"].asString(), "Success");
  r = call("getToolProperties");
  EXPECT_EQ(r["mass"].asDouble(), 1.25);
  EXPECT_EQ(r["com"], numbers({0.01, -0.02, 0.05}));
  Json::Value shortCom = tool;
  shortCom["com"] = numbers({0.01, 0.02});
  // The mass is valid and new while "com" is one short: storing the mass before checking "com"
  // would leave 3.0 behind.
  shortCom["mass"] = 3.0;
  EXPECT_EQ(call("setToolProperties", shortCom)["message"].asString(), "Invalid parameter: com");
  pretendMoving(true);
  tool["mass"] = 4.0;
  EXPECT_EQ(call("setToolProperties", tool)["message"].asString(), "setToolProperties failed.");
  EXPECT_EQ(call("setHomePos", parse("{\"qHome\":[1,2,3,4,5,6]}"))["message"].asString(), "Success")
      << "the home position is no motion setting";
  pretendMoving(false);
  EXPECT_EQ(call("getToolProperties")["mass"].asDouble(), 1.25);

  double mount[2];
  c.getRobotMountAngle(mount);
  r = call("getRobotMountAngle");
  EXPECT_EQ(r["mounting"], numbers({mount[0], mount[1]}));
  // The tool file stays for the next test's arm, which the simulation builds
  // from it: no tool again.
  ASSERT_EQ(call("setToolProperties", parse("{\"mass\":0,\"com\":[0,0,0]}"))["message"].asString(), "Success");
}

TEST_F(ConfigurationTest, TcpAndReferenceFrameGoThroughTheCycle) {
  ZorvController& c = rig.controller();
  Json::Value tcp;
  tcp["pos"] = numbers({0.01, 0.02, 0.15});
  tcp["rot"] = numbers({0, 0, 45});
  // This request needs the control cycle to run before it can be answered, so it goes through
  // callTicking.
  EXPECT_EQ(callTicking("setDefaultTCP", tcp)["message"].asString(), "Success");
  Json::Value r = call("getDefaultTCP");
  EXPECT_EQ(r["pos"], numbers({0.01, 0.02, 0.15}));
  EXPECT_NEAR(r["rot"][2].asDouble(), 45.0, 1e-12);
  // Index 5 is the third rotation value, after three positions and two rotations, and is held in
  // radians: 45 degrees is about 0.7854.
  EXPECT_NEAR(c.tcpSetting.defaultTcp[5], 45.0 / kDeg, 1e-15);

  // Refused while moving: said so, and the TCP stays.
  pretendMoving(true);
  EXPECT_EQ(callTicking("resetTCP")["message"].asString(), "resetTCP failed.");
  EXPECT_EQ(callTicking("setDefaultTCP", tcp)["message"].asString(), "setDefaultTCP failed.");
  pretendMoving(false);
  // Both refused requests are covered by this one reading: a reset would have given zeros.
  EXPECT_EQ(call("getDefaultTCP")["pos"], numbers({0.01, 0.02, 0.15}));
  EXPECT_EQ(callTicking("resetTCP")["message"].asString(), "Success");
  EXPECT_EQ(call("getDefaultTCP")["pos"], numbers({0, 0, 0}));
  // One array too short and one holding a text. They go through plain call: the refusal has to
  // come without a control cycle being run.
  for (const char* text : {"{\"pos\":[0,0],\"rot\":[0,0,0]}", "{\"pos\":[0,0,0],\"rot\":[0,0,\"z\"]}"}) {
    const Json::Value a = call("setDefaultTCP", parse(text));
    // Finding the prefix at position 0 means "starts with"; which key the text names is left open.
    EXPECT_EQ(a["message"].asString().rfind("Invalid parameter: ", 0), 0u) << text;
  }

  // A planar frame through three points; the frame in force is answered.
  Json::Value plane;
  plane["type"] = 2;
  plane["points"] = parse("[[0.4,0.1,0.2],[0.6,0.1,0.2],[0.4,0.3,0.2]]");
  // The answer for the same points is kept and compared below with the frame that is really set
  // and with the one read back, so check and set must agree exactly.
  const Json::Value checked = call("checkRefFrame", plane);
  EXPECT_EQ(checked["message"].asString(), "Success");
  r = callTicking("setRefFrame", plane);
  EXPECT_EQ(r["message"].asString(), "Success");
  EXPECT_EQ(r["tref"], checked["tref"]);
  // The origin of the frame is the first of the three points, hence 0.4 here; all three lie at
  // height 0.2.
  EXPECT_NEAR(r["tref"]["pos"][0].asDouble(), 0.4, 1e-12);
  EXPECT_NEAR(r["tref"]["pos"][2].asDouble(), 0.2, 1e-12);
  r = call("getRefFrame");
  EXPECT_EQ(r["type"].asInt(), 2);
  EXPECT_EQ(r["points"], plane["points"]);
  EXPECT_EQ(r["tref"], checked["tref"]);
  EXPECT_EQ(c.refFrameSetting.type, 2);

  // Three points on one line, a pose frame checked from points, bad points.
  Json::Value line = plane;
  // Points on one line span no plane. The two procedures must both fail, each with its own text,
  // and no "tref" may be answered that could be taken for a frame.
  line["points"] = parse("[[0,0,0],[0.1,0,0],[0.2,0,0]]");
  r = callTicking("setRefFrame", line);
  EXPECT_EQ(r["message"].asString(), "Set Reference Frame Failed.");
  EXPECT_FALSE(r.isMember("tref"));
  EXPECT_EQ(call("checkRefFrame", line)["message"].asString(), "Reset Reference Frame Failed.");
  Json::Value direct = plane;
  // Type 1 is what a frame set directly by its pose reads back as; it cannot be worked out from
  // points.
  direct["type"] = 1;
  EXPECT_EQ(call("checkRefFrame", direct)["message"].asString(), "Reset Reference Frame Failed.");
  for (const char* pts : {"[[0,0,0],[1,0,0]]", "[[0,0,0],[1,0,0],[0,1]]", "[[0,0,0],[1,0,0],[0,1,\"0\"]]"}) {
    Json::Value bad = plane;
    bad["points"] = parse(pts);
    EXPECT_EQ(callTicking("setRefFrame", bad)["message"].asString(), "Invalid parameter: points") << pts;
  }
  // After all the failed requests the planar frame from above must still be in force.
  EXPECT_EQ(c.refFrameSetting.type, 2);

  Json::Value pose;
  pose["pos"] = numbers({0.1, 0.2, 0.3});
  pose["rot"] = numbers({0, 0, 90});
  EXPECT_EQ(callTicking("setRefFrameDirect", pose)["message"].asString(), "Success");
  r = call("getRefFrame");
  EXPECT_EQ(r["type"].asInt(), 1);
  EXPECT_NEAR(r["tref"]["pos"][1].asDouble(), 0.2, 1e-12);
  EXPECT_NEAR(r["tref"]["rot"][2].asDouble(), 90.0, 1e-9);
  EXPECT_EQ(callTicking("resetRefFrame")["message"].asString(), "Success");
  // Type 0 stands for no reference frame set.
  EXPECT_EQ(call("getRefFrame")["type"].asInt(), 0);
  pretendMoving(true);
  // The moving refusals are tried from type 0, so a pose that slipped through would show as type 1
  // in the last check.
  EXPECT_EQ(callTicking("setRefFrameDirect", pose)["message"].asString(), "Set Reference Frame Direct Failed.");
  EXPECT_EQ(callTicking("resetRefFrame")["message"].asString(), "Reset Reference Frame Failed.");
  pretendMoving(false);
  EXPECT_EQ(call("getRefFrame")["type"].asInt(), 0);
}

// Finite but absurd poses from the pendant are refused with the procedure's
// failure text and change nothing; a plausible TCP is taken.
TEST_F(ConfigurationTest, AbsurdTcpAndFramePosesAreRefused) {
  ZorvController& c = rig.controller();
  struct Row {
    const char* method;
    std::vector<double> pos, rot;  ///< m, degrees
    const char* message;
  };
  // The order matters: the accepted row stands last, because the checks after each refusal expect
  // a TCP of zeros. Besides the huge numbers there are moderate ones, 2.5 m and 400 degrees, so
  // the limits must be tighter than a test for overflow. 1e6 * kDeg is one million radians,
  // written in degrees as the request wants it.
  const Row rows[] = {
      {"setDefaultTCP", {0, 1e308, 0}, {0, 0, 0}, "setDefaultTCP failed."},
      {"setDefaultTCP", {0, 0, 0}, {1e6 * kDeg, 0, 0}, "setDefaultTCP failed."},
      {"setDefaultTCP", {0, 0, -2.5}, {0, 0, 0}, "setDefaultTCP failed."},
      {"setRefFrameDirect", {-1e6, 0, 0}, {0, 0, 0}, "Set Reference Frame Direct Failed."},
      {"setRefFrameDirect", {0, 0, 0.2}, {0, 400, 0}, "Set Reference Frame Direct Failed."},
      {"setDefaultTCP", {0, 0, 0.1}, {0, 0, 0}, "Success"},
  };
  // Both start from a known zero, otherwise the comparisons after the refusals would mean nothing.
  ASSERT_EQ(callTicking("resetTCP")["message"].asString(), "Success");
  ASSERT_EQ(callTicking("resetRefFrame")["message"].asString(), "Success");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.pos[0]) + " " + std::to_string(row.pos[1]) + " " +
                 std::to_string(row.pos[2]));
    Json::Value params;
    params["pos"] = numbers({row.pos[0], row.pos[1], row.pos[2]});
    params["rot"] = numbers({row.rot[0], row.rot[1], row.rot[2]});
    EXPECT_EQ(callTicking(row.method, params)["message"].asString(), row.message);
    if (std::string(row.message) == "Success") continue;
    // The TCP and the frame are checked after every refusal, whichever of the two the request was
    // for.
    const Json::Value tcp = call("getDefaultTCP");
    EXPECT_EQ(tcp["pos"], numbers({0, 0, 0}));
    EXPECT_EQ(tcp["rot"], numbers({0, 0, 0}));
    EXPECT_EQ(c.refFrameSetting.type, 0);
  }
  EXPECT_EQ(call("getDefaultTCP")["pos"], numbers({0, 0, 0.1}));
  EXPECT_EQ(callTicking("resetTCP")["message"].asString(), "Success");
}

TEST_F(ConfigurationTest, GainsToolAndMountAngleOutsideTheirBoundsAreRefusedWithNothingWritten) {
  ZorvController& c = rig.controller();
  // Sound values first: every file is there to stay as it is.
  ASSERT_EQ(call("setJointGain", gainParams(3, 100, 20, 1))["message"].asString(), "Success");
  // (No mass: the simulated arm carries no tool.)
  Json::Value tool;
  // The centre of mass is not zero although the mass is, which gives the later read-back a value
  // to recognise.
  tool["mass"] = 0.0;
  tool["com"] = numbers({0, 0, 0.05});
  ASSERT_EQ(call("setToolProperties", tool)["message"].asString(), "Success");
  rig.arm->loop.run(2.0);  // settled after the tool's blend
  // The texts are taken after the sound values were written and are compared after each refused
  // row.
  const std::string gainFile = ZorvTesting::readFile(specFile("GainTuningZorv7.xml"));
  const std::string toolFile = ZorvTesting::readFile(specFile("ToolPropertiesZorv7.xml"));
  const double mount[2] = {c.robot.mountAngles[0], c.robot.mountAngles[1]};

  struct Row {
    const char* method;
    Json::Value params;
    const char* message;
  };
  Json::Value farCom = tool, heavy = tool, mounting, farMounting;
  // Each of these requests has one unusable number and is ordinary otherwise: here the centre of
  // mass, in the next one the mass, and 720 in the second mounting angle of the last.
  farCom["mass"] = 1.0;
  farCom["com"] = numbers({1e308, 0, 0});
  heavy["mass"] = 1e308;
  heavy["com"] = numbers({0, 0, 0});
  mounting["mounting"] = numbers({1e308, 0});
  farMounting["mounting"] = numbers({0, 720});
  // Starts from the table in force and changes just the first column. 1e-300 is greater than zero,
  // so a check for a positive base alone would let it through.
  Json::Value tiny = call("getCollisionThresholds");
  for (Json::Value& row : tiny["thresholds"]) row[0] = 1e-300;
  const std::vector<double> thresholds = thresholdRow(c, 0);
  // The gain rows aim at index 3, the fourth joint, whose sound gains 100, 20 and 1 were stored at
  // the start and are read back after every row.
  const Row rows[] = {
      // Joint 4 drifts under zero gains and runs away under negative ones.
      {"setJointGain", gainParams(3, 0, 0, 0), "setJointGain failed."},
      {"setJointGain", gainParams(3, -5, 0, 0), "setJointGain failed."},
      {"setJointGain", gainParams(3, 1e308, 1e308, 1e308), "setJointGain failed."},
      {"setTaskGain", gainParams(3, -5, 0, 0), "setTaskGain failed."},
      // Gains as unusable as 0: moves end short and a load the model lacks
      // runs the arm off; kp 5000 with kv 20 lets it run away.
      {"setJointGain", gainParams(3, 1, 1, 1), "setJointGain failed."},
      {"setJointGain", gainParams(3, 1e-300, 1e-300, 1e-300), "setJointGain failed."},
      {"setTaskGain", gainParams(3, 5000, 20, 1), "setTaskGain failed."},
      // A base that trips on every cycle, as 0 would.
      {"setCollisionThresholds", tiny, "setCollisionThresholds failed."},
      {"setToolProperties", farCom, "setToolProperties failed."},
      {"setToolProperties", heavy, "setToolProperties failed."},
      {"setRobotMountAngle", mounting, "setRobotMountAngle failed."},
      {"setRobotMountAngle", farMounting, "setRobotMountAngle failed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.params.toStyledString());
    // A copy of the simulated arm's joint angles, taken before the request, so that the later
    // difference covers any movement it caused.
    const Eigen::Matrix<double, 6, 1> q0 = rig.arm->arm.q;
    EXPECT_EQ(call(row.method, row.params)["message"].asString(), row.message);
    EXPECT_EQ(ZorvTesting::readFile(specFile("GainTuningZorv7.xml")), gainFile);
    EXPECT_EQ(ZorvTesting::readFile(specFile("ToolPropertiesZorv7.xml")), toolFile);
    const Json::Value g = call("getJointGain", gainParams(3, 0, 0, 0));
    EXPECT_EQ(g["kp"].asDouble(), 100);
    EXPECT_EQ(g["kv"].asDouble(), 20);
    EXPECT_EQ(call("getToolProperties")["com"], numbers({0, 0, 0.05}));
    EXPECT_EQ(thresholdRow(c, 0), thresholds);
    // No trial of the angle runs, and the angle in force stays.
    EXPECT_EQ(c.mountAngleReserved[0], 0.0);
    // Compared with the angles read before the first row, as the mounting need not be zero.
    EXPECT_EQ(c.robot.mountAngles[0], mount[0]);
    EXPECT_EQ(c.robot.mountAngles[1], mount[1]);
    // The arm holds where it was.
    rig.arm->loop.run(1.0);
    // The largest movement of any joint over the extra second of simulation, limited to 0.1
    // degree. A gain that had been applied in spite of the refusal text could give itself away
    // here.
    EXPECT_LT((rig.arm->arm.q - q0).cwiseAbs().maxCoeff(), 0.1 / kDeg);
    EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_HOLD);
  }
  ASSERT_EQ(call("setToolProperties", parse("{\"mass\":0,\"com\":[0,0,0]}"))["message"].asString(), "Success");
}

TEST_F(ConfigurationTest, ChangesAreRefusedWhileAProgramRuns) {
  ZorvController& c = rig.controller();
  // Serves two procedures, as a reference frame and as a default TCP. It is a valid pose, so only
  // the running program can be the reason for the refusal.
  Json::Value pose;
  pose["pos"] = numbers({0.1, 0.2, 0.3});
  pose["rot"] = numbers({0, 0, 90});
  Json::Value plane;
  plane["type"] = 2;
  plane["points"] = parse("[[0.4,0.1,0.2],[0.6,0.1,0.2],[0.4,0.3,0.2]]");
  Json::Value tool;
  tool["mass"] = 2.0;
  tool["com"] = numbers({0, 0, 0.1});
  // The texts differ from the "failed." answers given while the arm moves, so a pendant can tell
  // the two reasons apart.
  const struct {
    const char* method;
    Json::Value params;
    const char* message;
  } rows[] = {{"resetRefFrame", Json::Value(Json::objectValue), "Reset RefFrame is Failed. Program is Running!"},
              {"setRefFrame", plane, "Set RefFrame is Failed. Program is Running!"},
              {"setRefFrameDirect", pose, "Set RefFrame is Failed. Program is Running!"},
              {"resetTCP", Json::Value(Json::objectValue), "Reset TCP is Failed. Program is Running!"},
              {"setDefaultTCP", pose, "Set Default TCP is Failed. Program is Running!"},
              {"setToolProperties", tool, "Set ToolProperties is Failed. Program is Running!"}};
  // Read beforehand, because the tool in force is whatever was stored last; the check after the
  // block wants this same mass and not the 2.0 of the request.
  double mass = 0, com[3];
  c.getToolProperty(mass, com);
  {
    // Lives for the length of the block, so the checks below it already run without a program.
    RunningProgram running;
    for (const auto& row : rows) EXPECT_EQ(callTicking(row.method, row.params)["message"].asString(), row.message);
  }
  EXPECT_EQ(c.refFrameSetting.type, 0);
  // The refused pose would have put 0.3 here.
  EXPECT_EQ(c.tcpSetting.defaultTcp[2], 0.0);
  EXPECT_EQ(call("getToolProperties")["mass"].asDouble(), mass);
  // With the program gone the same requests go through.
  EXPECT_EQ(callTicking("setRefFrameDirect", pose)["message"].asString(), "Success");
  // The very pose refused before is now in force, which shows that the refusals were not due to
  // its values.
  EXPECT_EQ(c.refFrameSetting.type, 1);
}

TEST_F(ConfigurationTest, RobotSpecStateAndUserConfigurationReadBack) {
  auto& d = rig.drives;
  auto* io = TOLMZorv::HRI::SmartIOManager::getInstance();
  // The rows show which condition wins. The first two differ only in the emergency input, which
  // turns 200 into 201. The fourth lacks both torque constants and serial number and answers 13;
  // with the constants present it becomes 100, and with the serial number as well it becomes 0.
  const struct {
    bool connected, emergency, zero, torque, serial;
    int code;
  } rows[] = {{false, false, true, true, true, 200}, {false, true, true, true, true, 201},
              {true, true, false, false, false, 1},  {true, false, true, false, false, 13},
              {true, false, true, true, false, 100}, {true, false, true, true, true, 0}};
  for (const auto& row : rows) {
    // Each row sets all five inputs, so no row depends on what the one before left.
    d.connected = row.connected;
    d.zeroPositions = row.zero;
    d.torqueConstants = row.torque;
    d.serialNumber = row.serial;
    io->setEmgDI(row.emergency);
    EXPECT_EQ(call("getRobotSpecsError")["robotSpecsErrorCode"].asInt(), row.code);
  }
  // The input sits in a shared instance; left active it would carry over into whatever runs next.
  io->setEmgDI(false);

  auto* config = TOLMZorv::HRI::UserConfigManager::getInstance();
  {
    // The lock is held just for this block. It has to be free again before the calls below, since
    // a recursive mutex helps only the thread that owns it and the answer may be made on another.
    std::lock_guard<std::recursive_mutex> lock(config->configMutex);
    config->userConfig = Json::Value(Json::objectValue);
  }
  Json::Value r = call("getOnStartConfig");
  // Must come before the next check: indexing a non-const Json::Value creates a missing member as
  // null, so isNull alone would pass without the key ever having been sent.
  EXPECT_TRUE(r.isMember("onStart"));
  EXPECT_TRUE(r["onStart"].isNull());
  r = call("getDIOConfigMap");
  EXPECT_TRUE(r["diConfig"].isNull());
  EXPECT_TRUE(r["doConfig"].isNull());
  // The 4 comes back as the program index and the false as autoServoOn.
  config->setOnStartConfig(false, 4, 1);
  // An empty array is still a configuration, and must read back as an array and not as the null of
  // an unset one.
  config->setDOConfig(Json::Value(Json::arrayValue));
  r = call("getOnStartConfig");
  EXPECT_EQ(r["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), 4);
  EXPECT_FALSE(r["onStart"]["autoServoOn"].asBool());
  r = call("getDIOConfigMap");
  EXPECT_TRUE(r["doConfig"].isArray());
  EXPECT_EQ(r["message"].asString(), "Success");
}
