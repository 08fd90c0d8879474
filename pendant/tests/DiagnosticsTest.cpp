// Servo, brake, drive-state and system-information procedures, called by a
// wire-format pendant over TCP.
#include <gtest/gtest.h>

#include <Poco/Net/NetworkInterface.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "PendantClient.h"
#include "PendantRig.h"
#include "control_task/records/RobotSharedData.h"
#include "io_tools/SmartIOManager.h"
#include "pendant/MotorStatus.h"

using namespace PendantTest;

namespace {

Json::Value jointState(int joint, int state) {
  Json::Value p;
  p["jointIdx"] = joint;
  p["state"] = state;
  return p;
}

// Each test gets its own server and connection. `client` is declared after `rig` and so is
// destroyed first, while the server still exists. The call log of `FakeTools` is shared between
// tests and has to be cleared.
struct DiagnosticsTest : ::testing::Test {
  void SetUp() override {
    FakeTools::instance().clearCalls();
    ASSERT_TRUE(client.connect(rig.port));
  }
  ServerRig rig;
  Client client;
};

}  // namespace

// A servo entry reads 0 when off, 1 when on and 2 while a switch-on is requested. The first part
// follows joint 3 through these values; the table then checks which refusal wins when several
// apply.
TEST_F(DiagnosticsTest, ServoSwitchingAndItsRefusals) {
  auto& servo = rig.controller().robot.servo;
  auto& brake = rig.controller().robot.brake;
  // Already on: nothing changes, and a change answers "method" alone.
  Json::Value r = client.call("setServoOnOff", jointState(3, 1));
  EXPECT_EQ(r["method"].asString(), "setServoOnOff");
  EXPECT_FALSE(r.isMember("message"));
  EXPECT_EQ(servo[3], 1);
  r = client.call("setServoOnOff", jointState(3, 0));
  EXPECT_FALSE(r.isMember("message"));
  EXPECT_EQ(servo[3], 0);
  EXPECT_EQ(brake[3], 1);
  // Cleared by hand, because the switch-off has just set it to 1 and the write made by the
  // switch-on would not show otherwise.
  brake[3] = 0;
  r = client.call("setServoOnOff", jointState(3, 1));
  EXPECT_FALSE(r.isMember("message"));
  EXPECT_EQ(servo[3], 2) << "switch-on requested";
  EXPECT_EQ(brake[3], 1);

  // The flags give the order of the checks. "moving first" fails every other condition as well and
  // still gets the moving message, so motion is tested first. The two joint rows have nothing else
  // wrong, which leaves the index as the only reason to refuse.
  struct Row {
    const char* what;
    int joint;
    bool moving, connected, zero, torque, serial;
    const char* message;
  };
  const char* specs = "RobotSpecs is not loaded successfully. \nPlease request CS service.\n";
  const std::vector<Row> rows = {
      {"moving first", 0, true, false, false, false, false, "Robot is Moving State. Cannot Change Servo.\n"},
      {"no robot", 0, false, false, true, true, true,
       "Please Check Robot Connection (Cable, Emergency Buton, and etc.)\n"},
      {"no zero positions", 0, false, true, false, true, true, specs},
      {"no torque constants", 0, false, true, true, false, true, specs},
      {"no serial number", 0, false, true, true, true, false, specs},
      {"joint -1", -1, false, true, true, true, true, "Array Out of Bounds"},
      {"joint 6", 6, false, true, true, true, true, "Array Out of Bounds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Joint 0 must be on, or a request to switch it off would change nothing and the unchanged
    // servo would prove nothing.
    servo[0] = 1;
    rig.controller().moving = row.moving;
    rig.drives.connected = row.connected;
    rig.drives.zeroPositions = row.zero;
    rig.drives.torqueConstants = row.torque;
    rig.drives.serialNumber = row.serial;
    // The entries of all six joints are compared, since an index of -1 or 6 could also disturb a
    // joint other than the one asked for.
    const int before[6] = {servo[0], servo[1], servo[2], servo[3], servo[4], servo[5]};
    r = client.call("setServoOnOff", jointState(row.joint, 0));
    EXPECT_EQ(r["message"].asString(), row.message);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(servo[j], before[j]);
  }
  rig.controller().moving = false;
}

TEST_F(DiagnosticsTest, BrakeCommandsTheDriveOfTheJoint) {
  auto& servo = rig.controller().robot.servo;
  auto& brake = rig.controller().robot.brake;
  Json::Value r = client.call("setBrakeOnOff", jointState(2, 0));
  EXPECT_EQ(r["message"].asString(), "You cannot turn Brake on/off before servo off.");
  // Written straight into the shared data: switching off through `setServoOnOff` would set the
  // brake entry as well.
  servo[2] = 0;
  r = client.call("setBrakeOnOff", jointState(2, 0));
  EXPECT_EQ(r["message"].asString(), "Success");
  EXPECT_EQ(brake[2], 0);
  r = client.call("setBrakeOnOff", jointState(2, 1));
  EXPECT_EQ(brake[2], 1);
  EXPECT_EQ(client.call("setBrakeOnOff", jointState(6, 0))["message"].asString(), "Array Out of Bounds");
  EXPECT_EQ(client.call("setBrakeOnOff", jointState(-1, 0))["message"].asString(), "Array Out of Bounds");
  // Joint 2 is addressed as -p3, the joint index plus one. State 0 sends 0xAAAA and state 1 sends
  // 0x0. The exact list also shows that the three refused calls ran no tool.
  EXPECT_EQ(FakeTools::instance().calls(),
            (std::vector<std::string>{"sudo[ethercattool][download][-p3][-t][uint32][0x60fe][0x2][0xAAAA]",
                                      "sudo[ethercattool][download][-p3][-t][uint32][0x60fe][0x2][0x0]"}));
}

TEST_F(DiagnosticsTest, MotorVersionsAndStatus) {
  Json::Value r = client.call("getMotorVersions");
  ASSERT_EQ(r["motorVersions"].size(), 6u);
  EXPECT_EQ(r["motorVersions"][0]["revision"].asString(), "Rev.A");
  EXPECT_EQ(r["motorVersions"][5]["firmware"].asString(), "FW-6.07");
  EXPECT_EQ(r["message"].asString(), "Success");

  // Every drive answers the read started one pass before: two passes.
  const uint16_t words[6] = {0x0237, 0x0250, 0x0000, 0x0001, 0x0002, 0x0607};
  // The simulated drives are numbered from 1 and the joints from 0, hence `j + 1`. Each joint gets
  // its own error code, so a mix-up between drives would show.
  for (int j = 0; j < 6; ++j) {
    rig.drives.status[j] = words[j];
    rig.drives.scriptSdo(j + 1, 1, static_cast<uint16_t>(0x1000 + j));
  }
  r = client.call("getMotorStatus");
  // Six drives read in two passes make 12 calls.
  EXPECT_EQ(rig.drives.sdoCalls.load(), 12);
  ASSERT_EQ(r["motorStatus"].size(), 6u);
  const int codes[6] = {0, 2, 1, 8, -1, 6};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(r["motorStatus"][j]["statusWord"].asInt(), words[j]);
    EXPECT_EQ(r["motorStatus"][j]["statusInterpreted"].asInt(), codes[j]);
    EXPECT_EQ(r["motorStatus"][j]["errorCode"].asInt(), 0x1000 + j);
  }

  // Drive 4 (joint 3) never answers: five passes, and joint 3 keeps its code;
  // the mutex is held for each pass only, never across the pauses.
  rig.drives.scriptSdo(4, -1, 0x7777);
  // Counted from zero again, so that the 30 expected below is six drives times five passes.
  rig.drives.sdoCalls = 0;
  // The codes now start at 0x2000, which separates a fresh answer from the 0x1000 codes of the
  // first call.
  for (int j = 0; j < 6; ++j) rig.drives.scriptSdo(j + 1, j == 3 ? -1 : 1, static_cast<uint16_t>(0x2000 + j));
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  // This thread competes for the SDO mutex during the whole call. `tryLock` gives up after a short
  // wait, and the sleep comes after the unlock, so the thread hardly delays the passes it watches.
  std::thread other([&] {
    while (!done) {
      if (rig.drives.mutex.tryLock(2)) {
        ++taken;
        rig.drives.mutex.unlock();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  r = client.call("getMotorStatus");
  done = true;
  // Joined before the checks, because the thread uses `done`, `taken` and `rig` by reference.
  other.join();
  EXPECT_EQ(rig.drives.sdoCalls.load(), 30);
  EXPECT_EQ(rig.drives.sdoCallsUnlocked.load(), 0) << "requests used only under the SDO mutex";
  // With the mutex held from the first pass to the last, the thread could take it only just before
  // and just after the call.
  EXPECT_GT(taken.load(), 3) << "the mutex was free between passes";
  // 0x1003 is 0x1000 + 3 from the first call, kept because drive 4 gave no new answer; joint 4 did
  // answer and has 0x2004.
  EXPECT_EQ(r["motorStatus"][3]["errorCode"].asInt(), 0x1003);
  EXPECT_EQ(r["motorStatus"][4]["errorCode"].asInt(), 0x2004);
}

// A procedure that throws (here the SDO layer's lock failure) gets a JSON-RPC
// error with its text and the request's id; the SDO mutex is free again and
// the connection goes on.
TEST_F(DiagnosticsTest, ThrowingProcedureAnswersAnErrorAndKeepsTheLink) {
  rig.drives.sdoThrows = true;
  // Sent and read in two steps so that the whole answer, with its id, can be checked.
  ASSERT_TRUE(client.sendRequest(Client::requestText("getMotorStatus", Json::Value(Json::objectValue), 31)));
  Json::Value answer;
  ASSERT_TRUE(client.readAnswer(answer));
  EXPECT_EQ(answer["id"].asInt(), 31);
  // -32603 is the JSON-RPC 2.0 code for an internal error.
  EXPECT_EQ(answer["error"]["code"].asInt(), -32603);
  // The library puts its name of the code in front of the text.
  EXPECT_NE(answer["error"]["message"].asString().find("cannot lock mutex"), std::string::npos);
  // The lock is tried from the test's own thread, so it succeeds only if the server let go of the
  // mutex when the exception passed. It is released at once because the next call needs it.
  EXPECT_TRUE(rig.drives.mutex.tryLock());
  rig.drives.mutex.unlock();
  rig.drives.sdoThrows = false;
  // The same client is used without reconnecting, which shows that the connection survived.
  EXPECT_EQ(client.call("getMotorStatus")["message"].asString(), "Success");
}

// The upper byte has no effect in these rows: 0x0237 and 0xFF37 both end in 0x37, which is 55, and
// give code 0 like 55 itself. Bit 0x10 makes no difference between 33 and 49, 35 and 51 or 7 and
// 23, but it separates 39 (code 5) from 55 (code 0). Words 2 and 0x7E match no state and give -1.
TEST(MotorStatusWords, StateCodes) {
  struct Row {
    uint16_t word;
    int code;
  };
  const std::vector<Row> rows = {{0x0237, 0}, {0x0250, 2}, {0x0000, 1}, {0x0001, 8}, {0x0002, -1}, {55, 0},
                                 {16, 1},     {48, 1},     {64, 2},     {112, 2},    {33, 3},      {49, 3},
                                 {35, 4},     {51, 4},     {39, 5},     {7, 6},      {23, 6},      {15, 7},
                                 {63, 7},     {8, 8},      {56, 8},     {0x7F, 8},   {0x7E, -1},   {0xFF37, 0}};
  for (const Row& row : rows) EXPECT_EQ(TOLMZorv::Utils::getMotorStatusWordDesc(row.word), row.code) << row.word;
}

TEST_F(DiagnosticsTest, SystemInformationAndAddresses) {
  // Zeroed as a whole, so `buildDate`, which is never filled in, must be read as an empty string.
  TOLMZorv::SharedData::RobotSystemInfoRecord info{};
  std::strcpy(info.robotName, "TOLM-Zorv7");
  std::strcpy(info.buildVersion, "2.3.0");
  std::strcpy(info.robotSN, "Z7-0042");
  std::memset(info.barqSN, 'b', sizeof(info.barqSN));  // no terminator: the field's size bounds it
  // The record is placed in shared memory as raw bytes at the offset where the server looks for
  // it.
  std::memcpy(rig.shm->data + TOLMZorv::SharedData::kSystemInfoOffset, &info, sizeof(info));
  const Json::Value r = client.call("getSystemInfo");
  EXPECT_EQ(r["robotName"].asString(), "TOLM-Zorv7");
  EXPECT_EQ(r["buildVersion"].asString(), "2.3.0");
  EXPECT_EQ(r["buildDate"].asString(), "");
  EXPECT_EQ(r["robotSN"].asString(), "Z7-0042");
  EXPECT_EQ(r["barqSN"].asString(), std::string(128, 'b'));

  // The addresses of the interfaces that are up, loopback left out.
  std::set<std::string> expected;
  // The arguments limit the list to interfaces that have an IP address and are up. One interface
  // may carry several addresses, hence the inner loop.
  for (const auto& ni : Poco::Net::NetworkInterface::list(true, true)) {
    if (ni.isLoopback() || !ni.supportsIPv4()) continue;
    for (const auto& entry : ni.addressList()) {
      const Poco::Net::IPAddress& a = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
      if (a.family() == Poco::Net::IPAddress::IPv4 && !a.isLoopback()) expected.insert(a.toString());
    }
  }
  // Sets are compared, so the order in which the server lists the addresses does not matter.
  std::set<std::string> got;
  const std::string text = r["ipAddr"].asString();
  // Splits the text at ", ". For "a, b" the comma is at 1, "a" is taken and `at` moves to 3; no
  // further comma is found, so "b" is taken and `at` becomes npos, which ends the loop. An empty
  // text skips the loop, or the set would hold an empty string on a machine without addresses.
  for (size_t at = 0; !text.empty() && at != std::string::npos;) {
    const size_t comma = text.find(", ", at);
    got.insert(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? comma : comma + 2;
  }
  EXPECT_EQ(got, expected) << text;
}

TEST_F(DiagnosticsTest, BasicConfigurationSnapshot) {
  TOLMZorv::ZorvController& c = rig.controller();
  // Two different levels, so that velocity and acceleration swapped in the answer would be
  // noticed.
  c.setJointBoundaryCondLevel(7, 2);
  c.setDefaultJointBlendRadius(0.1);
  c.updateCollisionThresholdLev(5);
  Json::Value r = client.call("getBasicConfiguration");
  EXPECT_EQ(r["message"].asString(), "Success");
  EXPECT_EQ(r["jBoundaryLevel"]["velLevel"].asInt(), 7);
  EXPECT_EQ(r["jBoundaryLevel"]["accLevel"].asInt(), 2);
  EXPECT_EQ(r["tBoundaryLevel"]["velLevel"].asInt(), c.taskVelLevel.load());
  // The controller keeps this radius in radians and the answer gives degrees: 0.1 becomes about
  // 5.73. The task blend radius below is compared exactly, as it is sent unconverted.
  EXPECT_NEAR(r["jBlendRadius"]["radius"].asDouble(), 0.1 * 57.29577951308232, 1e-9);
  EXPECT_TRUE(r["jBlendRadius"]["radius"].isDouble());
  EXPECT_EQ(r["tBlendRadius"]["radius"].asDouble(), c.defaultTaskBlendRadius.load());
  double mount[2];
  c.getRobotMountAngle(mount);
  EXPECT_EQ(r["robotMountAngle"]["mounting"][1].asDouble(), mount[1]);
  double mass = 0, com[3];
  c.getToolProperty(mass, com);
  EXPECT_EQ(r["toolProperties"]["mass"].asDouble(), mass);
  EXPECT_EQ(r["toolProperties"]["com"][2].asDouble(), com[2]);
  // The first three values are the position, sent as they are; the last three are the rotation in
  // radians, sent in degrees.
  double tcp[6];
  c.getDefaultTCP(tcp);
  EXPECT_EQ(r["defaultTcp"]["pos"][2].asDouble(), tcp[2]);
  EXPECT_NEAR(r["defaultTcp"]["rot"][0].asDouble(), tcp[3] * 57.29577951308232, 1e-9);
  EXPECT_EQ(r["refFrame"]["type"].asInt(), 0);
  ASSERT_EQ(r["refFrame"]["points"].size(), 3u);
  EXPECT_EQ(r["refFrame"]["points"][2].size(), 3u);
  EXPECT_EQ(r["refFrame"]["tref"]["rot"].size(), 3u);
  EXPECT_EQ(r["collisionSensitivity"]["level"].asInt(), 5);
  EXPECT_FALSE(r["progStatus"]["hasCurrentProgram"].asBool());
  EXPECT_FALSE(r["progStatus"]["hasDefaultProgram"].asBool());
  EXPECT_TRUE(r["defProgList"].isArray());
  // JsonCpp returns null for a member that is absent too, so this holds whether the key is left
  // out or sent as null.
  EXPECT_TRUE(r["diConfig"].isNull());
  EXPECT_TRUE(r["doConfig"].isNull());
  EXPECT_EQ(r["sysInfo"].size(), 7u);
  EXPECT_TRUE(r["sysInfo"].isMember("ipAddr"));
  EXPECT_EQ(r["robotSpecsErrorCode"].asInt(), 0);

  struct Row {
    bool connected, emergencyInput, zero, torque, serial;
    int code;
  };
  // The rows show which cause wins. Without a connection the code is 200, or 201 with the
  // emergency input set, whatever the specs say. With a connection that input is ignored, and the
  // first missing item decides: zero positions give 1, torque constants 13, the serial number 100.
  const std::vector<Row> rows = {{false, false, false, false, false, 200}, {false, true, true, true, true, 201},
                                 {true, true, false, false, false, 1},     {true, false, true, false, false, 13},
                                 {true, false, true, true, false, 100},    {true, false, true, true, true, 0}};
  for (const Row& row : rows) {
    rig.drives.connected = row.connected;
    rig.drives.zeroPositions = row.zero;
    rig.drives.torqueConstants = row.torque;
    rig.drives.serialNumber = row.serial;
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(row.emergencyInput);
    EXPECT_EQ(client.call("getBasicConfiguration")["robotSpecsErrorCode"].asInt(), row.code);
  }
  // The I/O manager is a singleton that outlives the rig, so an input left set would carry over
  // into later tests.
  TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
}
