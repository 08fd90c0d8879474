// Default-program and on-start procedures called by a wire-format pendant
// over TCP, on the slot files and "UserConfig.json" in the test's home
// folder, read back from the files.
#include <cstdio>
#include <filesystem>

#include "ProcedureTestSupport.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"

using namespace PendantTest;
using TOLMZorv::HRI::DefaultProgramManager;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::UserConfigManager;

namespace {

// A one-step program whose time is its only variable part, so the seconds tell later which program
// a slot file or the registration holds. `std::to_string` writes 1.5 as "1.500000", which parses
// back to the same number.
Json::Value program(double seconds) {
  Json::Value p;
  p["wpList"] = Json::Value(Json::arrayValue);
  p["moveList"] = Json::Value(Json::arrayValue);
  p["program"] = parse("[{\"id\": 1, \"type\": 22, \"time\": " + std::to_string(seconds) + "}]");
  return p;
}

/// Program JSON the builder refuses.
Json::Value broken() { return parse(R"({"wpList": [], "program": [], "moveList": [{"tcp": [1]}]})"); }

// Slot 0 has no number in its file name: `slotFile(0)` ends in "DefaultProgram.json",
// `slotFile(3)` in "DefaultProgram3.json".
std::string slotFile(int slot) {
  const std::string folder = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/");
  return folder + (slot == 0 ? std::string("DefaultProgram.json") : "DefaultProgram" + std::to_string(slot) + ".json");
}

// The slot files and the two managers outlive a single test, so `SetUp` brings them to a known
// state: no saved slot, no registered program, slot 5 as the on-start slot.
struct DefaultProgramTest : ProcedureTest {
  void SetUp() override {
    // The result is ignored because a slot that was never written has no file to remove.
    for (int i = 0; i < 10; ++i) std::remove(slotFile(i).c_str());
    ProgramManager::getInstance()->releaseDefaultProgram();
    // Saving to slot 5 therefore also registers the program, while saving to slot 3 only writes
    // its file. The slots test depends on this difference.
    UserConfigManager::getInstance()->setOnStartConfig(true, 5, 0);
    ProcedureTest::SetUp();
  }
  /// The registered default program's JSON, as the pendant reads it.
  Json::Value registered() { return call("getDefaultProgram")["params"]; }
};

}  // namespace

// The steps build on each other and cannot be reordered: each program has its own time (1.5, 3.0,
// 5.0, 0.5), and later checks rely on what earlier calls left in the files and in the
// registration.
TEST_F(DefaultProgramTest, SlotsAreSavedProvedAndRegistered) {
  EXPECT_EQ(call("getDefaultProgram")["message"].asString(), "There is no registered Default Program.");
  Json::Value r = call("setDefaultProgram", program(1.5));
  EXPECT_EQ(r["message"].asString(), "Success");
  // The whole document is kept, not just "program", so that the refused call below can be shown to
  // leave the file's content unchanged.
  const Json::Value saved = parse(ZorvTesting::readFile(slotFile(0)));
  EXPECT_EQ(saved["program"], program(1.5)["program"]);
  EXPECT_EQ(registered()["program"], program(1.5)["program"]);
  r = call("getDefaultProgramIdx", parse("{\"idx\":0}"));
  EXPECT_EQ(r["message"].asString(), "Success");
  EXPECT_EQ(r["params"]["program"], program(1.5)["program"]);

  // A program the builder refuses: nothing saved, nothing registered.
  r = call("setDefaultProgram", broken());
  EXPECT_EQ(r["message"].asString(), "Saving default program failed.");
  EXPECT_EQ(parse(ZorvTesting::readFile(slotFile(0))), saved);
  EXPECT_EQ(registered()["program"], program(1.5)["program"]);

  // Another slot than the on-start one (5): saved, not registered.
  Json::Value three = program(3.0);
  three["idx"] = 3;
  EXPECT_EQ(call("setDefaultProgramIdx", three)["message"].asString(), "Success");
  EXPECT_EQ(parse(ZorvTesting::readFile(slotFile(3)))["program"], three["program"]);
  EXPECT_EQ(registered()["program"], program(1.5)["program"]);
  // The on-start slot: saved and registered at once.
  Json::Value five = program(5.0);
  five["idx"] = 5;
  EXPECT_EQ(call("setDefaultProgramIdx", five)["message"].asString(), "Success");
  EXPECT_EQ(registered()["program"], five["program"]);
  // Without "idx": slot 0.
  EXPECT_EQ(call("setDefaultProgramIdx", program(0.5))["message"].asString(), "Success");
  EXPECT_EQ(parse(ZorvTesting::readFile(slotFile(0)))["program"], program(0.5)["program"]);

  // Whole numbers outside 0 to 9 get as far as saving and fail there; values of another JSON type
  // are refused earlier, as a bad parameter. 4294967296 is 2^32, which would become 0, a valid
  // slot, if it were cut to 32 bits.
  const struct {
    const char* idx;
    const char* message;
  } refused[] = {{"-1", "Saving default program failed."},
                 {"10", "Saving default program failed."},
                 {"4294967296", "Saving default program failed."},
                 {"\"3\"", "Invalid parameter: idx"},
                 {"1.5", "Invalid parameter: idx"}};
  for (const auto& k : refused) {
    Json::Value p = program(9.0);
    // Parsing the text inside a small object keeps the JSON type of each row: "\"3\"" stays a
    // string and 1.5 a real, where a C++ int would lose the difference.
    p["idx"] = parse(std::string("{\"v\":") + k.idx + "}")["v"];
    EXPECT_EQ(call("setDefaultProgramIdx", p)["message"].asString(), k.message) << k.idx;
  }
  // Slot 5 is the on-start slot, where a good program would be registered too, so this also shows
  // that a refused one does not replace the registration.
  Json::Value bad = broken();
  bad["idx"] = 5;
  EXPECT_EQ(call("setDefaultProgramIdx", bad)["message"].asString(), "Saving default program failed.");
  EXPECT_EQ(registered()["program"], five["program"]);
  // Slot 3 still holds 3.0 and not the 9.0 of the refused rows, so the string "3" was not read as
  // a slot number.
  EXPECT_EQ(parse(ZorvTesting::readFile(slotFile(3)))["program"], three["program"]);

  // -1 and 10 lie outside the slots, and 7 is a valid slot never written here; the caller gets the
  // same answer for both cases, with no "params".
  for (const char* idx : {"-1", "10", "7"}) {
    r = call("getDefaultProgramIdx", parse(std::string("{\"idx\":") + idx + "}"));
    EXPECT_EQ(r["message"].asString(), "There is no saved Default Program.") << idx;
    EXPECT_FALSE(r.isMember("params"));
  }
  // JSON cut off in the middle: a slot file that does not parse is answered like a missing one.
  ZorvTesting::writeFile(slotFile(8), "{\"program\": [");
  EXPECT_EQ(call("getDefaultProgramIdx", parse("{\"idx\":8}"))["message"].asString(),
            "There is no saved Default Program.");
  // "program" is an object here instead of an array, which gives a JSON-RPC error and not a result
  // with a message.
  EXPECT_TRUE(call("setDefaultProgram", parse("{\"program\":{},\"moveList\":[],\"wpList\":[]}")).isMember("error"));
}

TEST_F(DefaultProgramTest, OnStartConfigurationLoadsReleasesAndSaves) {
  UserConfigManager* config = UserConfigManager::getInstance();
  // Slot 3 is not yet the on-start slot, so this only saves. The registration checked below must
  // come from `setOnStartConfig`.
  Json::Value three = program(3.0);
  three["idx"] = 3;
  ASSERT_EQ(call("setDefaultProgramIdx", three)["message"].asString(), "Success");

  auto onStart = [](bool servo, int idx) {
    Json::Value p;
    p["onStart"]["autoServoOn"] = servo;
    p["onStart"]["defProgConfig"]["onStartProgramIdx"] = idx;
    p["onStart"]["defProgConfig"]["onStartLoadType"] = 1;
    return p;
  };
  // A new slot is loaded and registered, then the file is written.
  EXPECT_EQ(call("setOnStartConfig", onStart(true, 3))["message"].asString(), "Success");
  EXPECT_EQ(registered()["program"], three["program"]);
  Json::Value file = parse(ZorvTesting::readFile(config->configFilePath));
  EXPECT_EQ(file["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), 3);
  // The same slot: nothing loaded, the rest saved.
  EXPECT_EQ(call("setOnStartConfig", onStart(false, 3))["message"].asString(), "Success");
  file = parse(ZorvTesting::readFile(config->configFilePath));
  // Only the servo flag differs from the call before, so its change in the file shows that the
  // settings are saved even when the slot stays the same.
  EXPECT_FALSE(file["onStart"]["autoServoOn"].asBool());
  EXPECT_EQ(call("getOnStartConfig")["onStart"], file["onStart"]);
  // A slot without a program: refused, nothing saved.
  EXPECT_EQ(call("setOnStartConfig", onStart(true, 7))["message"].asString(),
            "Load Default Program Failed. Please check Default Program Index.");
  // The refused request asked for servo true while the file holds false, so even a partly saved
  // request would show here.
  EXPECT_EQ(parse(ZorvTesting::readFile(config->configFilePath)), file);
  EXPECT_EQ(registered()["program"], three["program"]);
  // -1: the registered program is released.
  EXPECT_EQ(call("setOnStartConfig", onStart(true, -1))["message"].asString(), "Success");
  EXPECT_EQ(call("getDefaultProgram")["message"].asString(), "There is no registered Default Program.");
  // A configuration that does not read is refused whole.
  Json::Value wrong = onStart(true, 3);
  // Slot 3 has a good program, so loading it before checking the servo flag would leave a program
  // registered; the check after the call rules that out.
  wrong["onStart"]["autoServoOn"] = "yes";
  EXPECT_EQ(call("setOnStartConfig", wrong)["message"].asString(), "Invalid parameter: onStart");
  EXPECT_EQ(call("getDefaultProgram")["message"].asString(), "There is no registered Default Program.");

  // A file that cannot be written: the kept settings are put back.
  const Json::Value kept = call("getOnStartConfig")["onStart"];
  // The manager is shared by the whole process, so its path has to be put back after the failed
  // write.
  const std::string path = config->configFilePath;
  const std::string blocker = ZorvTesting::homeDir() + "/not-a-folder-either";
  // A plain file stands where a folder is needed, so opening a file below it fails whatever rights
  // the user running the test has.
  ZorvTesting::writeFile(blocker, "x");
  config->configFilePath = blocker + "/UserConfig.json";
  // The kept settings already have slot -1 with servo true, so the servo flag alone would change,
  // and it must read true again afterwards.
  EXPECT_EQ(call("setOnStartConfig", onStart(false, -1))["message"].asString(), "Saving Configuration Failed.");
  config->configFilePath = path;
  EXPECT_EQ(call("getOnStartConfig")["onStart"], kept);
}
