// The ten default-program slots on real files in the test's home folder:
// saving (checked by a build, written on one line, atomically), loading
// (without "idx", with the slot's info), the made-up info, and the refusals
// that change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "io_tools/PendantFolders.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/tests/ProgramTestSupport.h"

using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::parse;

namespace {

// A small program that builds into one command. It has neither "idx" nor "info", so tests add
// these where they matter.
const char* kProgram = R"({"wpList": [], "program": [{"id": 1, "type": 22, "time": 1.5}]})";

// The manager is one instance shared by all tests of the process. The constructor removes the slot
// files but not the infos the manager holds in memory, so tests set up the infos they rely on.
class DefaultProgramSlots : public ::testing::Test {
 protected:
  DefaultProgramSlots() : slots(*DefaultProgramManager::getInstance()) {
    for (int i = 0; i < DefaultProgramManager::kSlotCount; ++i) std::remove(slots.slotPath(i).c_str());
  }
  // Runs the action with standard output captured. Captures cannot be nested, so the action must
  // not start one itself.
  static std::string capture(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
  }
  DefaultProgramManager& slots;
};

}  // namespace

TEST_F(DefaultProgramSlots, SlotPathsUnderThePendantFolder) {
  // Maps the fixed folder into the test's home, giving the expected paths the same root as the
  // manager's.
  const std::string folder = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/");
  // Slot 0 has no number in its file name; the others do.
  EXPECT_EQ(slots.slotPath(0), folder + "DefaultProgram.json");
  EXPECT_EQ(slots.slotPath(9), folder + "DefaultProgram9.json");

  // Other managers of this process may have made the folders already: the
  // creation is looked at in a home folder of its own.
  const std::string home = ZorvTesting::homeDir() + "/fresh-home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // The variable holds for the whole process, so the old value is put back right after the call,
  // before any assertion that could leave the test early.
  const std::string previous = TOLMPlatform::Settings::homeDir();
  ::setenv("ZORV_HOME_DIR", home.c_str(), 1);
  makePendantFolders();
  ::setenv("ZORV_HOME_DIR", previous.c_str(), 1);
  for (const char* dir : {"/Druxo", "/Druxo/Zorv7"}) {
    struct stat st;
    ASSERT_EQ(stat((home + dir).c_str(), &st), 0) << dir;
    // The mask leaves the permission bits. Under a common umask of 022 a plain mkdir with 0771
    // would end at 0751, so the exact value also shows that group write survives.
    EXPECT_EQ(st.st_mode & 0777, 0771u) << dir;
  }
}

TEST_F(DefaultProgramSlots, SaveWithoutInfoMakesOneUp) {
  const std::string printed = capture([&] { EXPECT_TRUE(slots.saveDefaultProgram(4, parse(kProgram))); });
  EXPECT_NE(printed.find("DefaultProgramManager: Saving Default Program [4] is successfully finished.\n"),
            std::string::npos);
  const std::string text = ZorvTesting::readFile(slots.slotPath(4));
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  // The file matches the input, which has no info: the made-up one is held in memory and not
  // written.
  EXPECT_EQ(parse(text), parse(kProgram));
  EXPECT_EQ(slots.getDefaultProgramInfo(4), parse(R"({"name": "DefaultProgram4", "robotVersion": "2.3.0",
                                                     "druxoVersion": "Unknown", "date": "Unknown"})"));
}

TEST_F(DefaultProgramSlots, IdxAndInfoAreWrittenAndTheLoadDropsIdx) {
  Json::Value json = parse(kProgram);
  json["idx"] = 2;
  json["info"]["name"] = "pick";
  ASSERT_TRUE(slots.saveDefaultProgram(2, json));
  // The file keeps "idx" and the info as given; dropping "idx" is the work of the load.
  EXPECT_EQ(parse(ZorvTesting::readFile(slots.slotPath(2))), json);

  // Must be on the heap, as the load deletes it and puts the new program into the same pointer.
  Program* program = Program::Builder::createProgram();  // an earlier program: deleted by the load
  Json::Value loaded;
  ASSERT_TRUE(slots.loadDefaultProgram(2, program, loaded));
  // The loaded program belongs to the caller.
  std::unique_ptr<Program> owned(program);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->commands.size(), 1u);
  EXPECT_FALSE(loaded.isMember("idx"));
  EXPECT_EQ(loaded["info"]["name"].asString(), "pick");
  EXPECT_EQ(slots.getDefaultProgramInfo(2), json["info"]);
}

TEST_F(DefaultProgramSlots, LoadRefusals) {
  // Gives slot 5 an info, so that the null found after the missing-file case comes from the failed
  // load.
  ASSERT_TRUE(slots.saveDefaultProgram(5, parse(kProgram)));
  struct Case {
    const char* what;
    int idx;
    const char* content;  // null: no file
    const char* printed;
  };
  // Texts that do not parse, whatever the reader makes of them (nesting
  // beyond its limit raises an exception inside the JSON library), are
  // dropped without a message.
  const std::string deep(200000, '[');
  // The first 40 characters end in the middle of the text, with its brackets still open.
  const std::string cut = std::string(kProgram).substr(0, 40);
  for (const Case& c : {Case{"missing file", 5, nullptr, ""}, Case{"not JSON", 5, "{\"program\": [", ""},
                        Case{"200,000 '['", 5, deep.c_str(), ""}, Case{"truncated", 5, cut.c_str(), ""},
                        Case{"empty", 5, "", ""}, Case{"not an object", 5, "null", ""},
                        Case{"does not build", 5, R"({"moveList": [{"tcp": [1]}]})",
                             "DefaultProgramManager: There is no Default program [5] file or JSON Parse failed.\n"},
                        Case{"index 10", 10, nullptr, ""}, Case{"index -1", -1, nullptr, ""}}) {
    SCOPED_TRACE(c.what);
    // The two indexes outside 0 to 9 have no file to prepare.
    if (c.idx == 5) {
      std::remove(slots.slotPath(5).c_str());
      if (c.content != nullptr) ZorvTesting::writeFile(slots.slotPath(5), c.content);
    }
    Program* program = Program::Builder::createProgram();
    Json::Value json = 7;
    // Starts as true, so the false checked below has to come from the call.
    bool loaded = true;
    const std::string printed = capture([&] { loaded = slots.loadDefaultProgram(c.idx, program, json); });
    EXPECT_FALSE(loaded);
    EXPECT_EQ(program, nullptr) << "the earlier program is deleted all the same";
    // An empty expectation is strict: no message of the manager may appear at all.
    if (c.printed[0] != '\0') {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed.find("DefaultProgramManager"), std::string::npos) << printed;
    }
    if (c.idx == 5) {
      // A failed load also drops the slot's info, so no stale name stays listed for a file that
      // does not load.
      EXPECT_TRUE(slots.getDefaultProgramInfo(5).isNull());
    }
  }
  // An index outside is an error here, whereas an empty slot just gives a null info.
  for (int idx : {10, -1}) EXPECT_THROW(slots.getDefaultProgramInfo(idx), std::runtime_error);
  // That it throws is checked above; this looks at the text alone.
  try {
    slots.getDefaultProgramInfo(10);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Index");
  }
}

TEST_F(DefaultProgramSlots, SaveRefusalsChangeNothing) {
  ASSERT_TRUE(slots.saveDefaultProgram(1, parse(kProgram)));
  const std::string before = ZorvTesting::readFile(slots.slotPath(1));
  struct Case {
    const char* what;
    std::function<bool()> save;
    const char* printed;
    bool infoCleared;
  };
  // The explicit std::string selects the overload that parses text; the other cases hand over
  // parsed JSON.
  const std::vector<Case> cases = {
      {"text that is not JSON", [&] { return slots.saveDefaultProgram(1, std::string("{")); },
       "DefaultProgramManager: Default program [1] Save Failed. Fail to parse JSON String.\n", true},
      {"text nested beyond the reader's limit", [&] { return slots.saveDefaultProgram(1, std::string(5000, '{')); },
       "DefaultProgramManager: Default program [1] Save Failed. Fail to parse JSON String.\n", true},
      {"JSON that does not build",
       [&] { return slots.saveDefaultProgram(1, parse(R"({"moveList": [{"tcp": [1]}]})")); },
       "DefaultProgramManager: Default program [1] Save Failed. Fail to parse JSON Object.\n", true},
      {"index outside", [&] { return slots.saveDefaultProgram(12, parse(kProgram)); },
       "DefaultProgramManager: saveDefaultProgram() - Invalid Index!\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Saved again before each case, because the one before may have cleared the info.
    ASSERT_TRUE(slots.saveDefaultProgram(1, parse(kProgram)));
    bool saved = true;
    const std::string printed = capture([&] { saved = c.save(); });
    EXPECT_FALSE(saved);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    // Content that fails clears the info of slot 1, while index 12 is turned away before it
    // touches any slot.
    EXPECT_EQ(slots.getDefaultProgramInfo(1).isNull(), c.infoCleared);
    EXPECT_EQ(ZorvTesting::readFile(slots.slotPath(1)), before) << "the file is untouched";
  }

  // A slot that cannot be written (a folder stands in its place): refused,
  // the info as it was.
  ASSERT_TRUE(slots.saveDefaultProgram(1, parse(kProgram)));
  std::remove(slots.slotPath(1).c_str());
  // With a file inside, the folder can neither be replaced by renaming a file onto it nor be
  // removed as an empty one.
  ZorvTesting::writeFile(slots.slotPath(1) + "/keep", "x");
  Json::Value other = parse(kProgram);
  other["info"]["name"] = "other";
  const std::string printed = capture([&] { EXPECT_FALSE(slots.saveDefaultProgram(1, other)); });
  EXPECT_EQ(printed.find("successfully finished"), std::string::npos);
  // Still the name made up by the earlier save, not "other": the info changes after the file is
  // written, not before.
  EXPECT_EQ(slots.getDefaultProgramInfo(1)["name"].asString(), "DefaultProgram1");
  EXPECT_EQ(ZorvTesting::readFile(slots.slotPath(1) + "/keep"), "x");
  // The file goes first, as `rmdir` takes empty folders only. A folder left behind would block
  // slot 1 for later tests, since the fixture's `remove` could not clear it.
  std::remove((slots.slotPath(1) + "/keep").c_str());
  rmdir(slots.slotPath(1).c_str());
}

TEST_F(DefaultProgramSlots, ListFillsTheInfosOfTheSlotsThatLoad) {
  ASSERT_TRUE(slots.saveDefaultProgram(0, parse(kProgram)));
  Json::Value named = parse(kProgram);
  named["info"]["name"] = "seven";
  ASSERT_TRUE(slots.saveDefaultProgram(7, named));
  // A file that is there but does not parse must leave its slot without an info and not stop the
  // slots after it.
  ZorvTesting::writeFile(slots.slotPath(3), "not json");
  slots.loadDefaultProgramList();
  // Slots without a file are checked too: infos that earlier tests left in the shared manager must
  // be gone after the listing.
  for (int i = 0; i < DefaultProgramManager::kSlotCount; ++i) {
    SCOPED_TRACE(i);
    const Json::Value info = slots.getDefaultProgramInfo(i);
    if (i == 0)
      EXPECT_EQ(info["name"].asString(), "DefaultProgram0");
    else if (i == 7)
      EXPECT_EQ(info["name"].asString(), "seven");
    else
      EXPECT_TRUE(info.isNull());
  }
}
