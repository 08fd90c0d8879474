// The user configuration store on real files in the test's home folder, with
// a bus subscriber that records the configuration events.
#include "io_tools/UserConfigManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "io_tools/UserConfigDocument.h"
#include "platform/testing/TestEnvironment.h"

namespace fs = std::filesystem;
using TOLMZorv::HRI::DIConfigInfo;
using TOLMZorv::HRI::DIO;
using TOLMZorv::HRI::DOConfigInfo;
using TOLMZorv::HRI::UserConfigManager;
namespace Doc = TOLMZorv::HRI::UserConfigDocument;

namespace {

// For texts that must be valid: a parse error fails the test with the text shown, but the caller
// goes on with what the parser left.
Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Doc::parse(text, v)) << text;
  return v;
}

// Sorted because a directory is read in no fixed order.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the store holds when there is nothing to read, and also what it completes an empty object
// to.
const char* kDefaultDocument =
    R"({"onStart": {"autoServoOn": true, "defProgConfig": {"onStartProgramIdx": 0, "onStartLoadType": 0}},
        "diConfig": [], "doConfig": []})";

// The store is a singleton, so each test starts by bringing it back to the default document: the
// file and its kept copy are removed and a load without a file is run. Only then does the recorder
// start, so the tests count their own events.
class UserConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = UserConfigManager::getInstance();
    dir = ZorvTesting::homeDir() + "/Druxo/Zorv7";
    path = dir + "/UserConfig.json";
    fs::remove(path);
    fs::remove(path + ".unreadable");
    // Takes the load's messages off the test output.
    testing::internal::CaptureStdout();
    mgr->loadConfig();
    testing::internal::GetCapturedStdout();
    recorder = std::make_unique<ZorvSimulation::EventRecorder>();
    // Lets events still on their way from the load above arrive, so that clear() drops them too.
    recorder->settle();
    recorder->clear();
  }
  void TearDown() override { recorder.reset(); }

  // Sub-codes of the configuration events published so far: waits (bounded)
  // for `expected` of them to arrive, then for the bus to drain.
  std::vector<int> configEvents(size_t expected = 0) {
    recorder->waitFor(expected, 10.0);
    recorder->settle();
    std::vector<int> subs;
    for (const auto& e : recorder->events(6, 120)) {
      // A configuration event carries its meaning in the sub-code alone; the other fields have
      // fixed values.
      EXPECT_EQ(e.value, 0);
      EXPECT_EQ(e.third, 0);
      EXPECT_EQ(e.time, -1.0);
      subs.push_back(e.sub);
    }
    // Each call therefore returns only what was published since the one before.
    recorder->clear();
    return subs;
  }

  // The document and the lists hold the same entries.
  void expectAgreement() {
    // Held over the whole comparison, so that no change can fall between reading the document and
    // reading the lists.
    std::lock_guard<std::recursive_mutex> lock(mgr->configMutex);
    const Json::Value& di = mgr->userConfig["diConfig"];
    const Json::Value& dout = mgr->userConfig["doConfig"];
    ASSERT_TRUE(di.isArray());
    ASSERT_TRUE(dout.isArray());
    // The sizes are asserted first, as the loops index both sides together. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(di.size(), mgr->diConfigList.size());
    ASSERT_EQ(dout.size(), mgr->doConfigList.size());
    for (Json::ArrayIndex i = 0; i < di.size(); ++i)
      EXPECT_TRUE(DIConfigInfo::createDIConfig(di[i]) == mgr->diConfigList[i]);
    for (Json::ArrayIndex i = 0; i < dout.size(); ++i)
      EXPECT_TRUE(DOConfigInfo::createDOConfig(dout[i]) == mgr->doConfigList[i]);
  }

  // Puts the text in the store's file and loads it, returning the store's own verdict. It captures
  // stdout itself, and gtest allows one capture at a time, so a caller must have ended its own
  // before.
  bool load(const std::string& text, std::string* out = nullptr) {
    ZorvTesting::writeFile(path, text);
    testing::internal::CaptureStdout();
    const bool ok = mgr->loadConfig();
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return ok;
  }

  UserConfigManager* mgr = nullptr;
  std::string dir, path;
  std::unique_ptr<ZorvSimulation::EventRecorder> recorder;
};

}  // namespace

TEST_F(UserConfig, AMissingEmptyOrMalformedFileGivesTheDefaultDocumentAndWritesNothing) {
  mgr->setOnStartConfig(false, 5, 1);  // something to be replaced
  // Takes the setter's event away, so that the first case sees only its own three.
  configEvents(1);
  // A file that is there but does not read is reported with its reason, not
  // as missing; nesting beyond the reader's limit is one more such reason
  // (the JSON library raises an exception for it).
  struct Case {
    std::string text;
    const char* reason;
  };
  // The binary text is given its length, 4 + 7 = 11 bytes, because it holds a zero byte that would
  // otherwise end it.
  const std::vector<Case> cases = {
      {"", "(the file is empty)"},
      {"{ \"onStart\": ", "Syntax error"},
      {"not json at all", "Syntax error"},
      {std::string("\x8f\xff\x00\x13garbage", 11), "Syntax error"},
      {std::string(200000, '['), "Exceeded stackLimit"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its first 20 characters, which keeps the text of 200000 brackets
    // out of the report.
    SCOPED_TRACE(c.text.substr(0, 20));
    std::string printed;
    EXPECT_FALSE(load(c.text, &printed));
    EXPECT_NE(printed.find("UserConfigManager: Load Config!\n"), std::string::npos);
    EXPECT_EQ(printed.find("There is no Config File."), std::string::npos) << printed;
    EXPECT_NE(printed.find("UserConfigManager: " + path + " cannot be read "), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
    EXPECT_NE(printed.find("; the default configuration is used.\n"), std::string::npos) << printed;
    // Each failed load replaces the whole document instead of keeping the one before.
    EXPECT_EQ(mgr->getUserConfig(), json(kDefaultDocument));
    EXPECT_EQ(ZorvTesting::readFile(path), c.text) << "loading never writes";
    // Sub-code 1 stands for the start-up settings, 2 for the DI list and 3 for the DO list. A
    // failed load announces all three, since all were replaced.
    EXPECT_EQ(configEvents(3), (std::vector<int>{1, 2, 3}));
  }
  fs::remove(path);
  std::string printed;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mgr->loadConfig());
  // A missing file has a message of its own, without the "cannot be read" reason.
  printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("UserConfigManager: There is no Config File.\n"), std::string::npos) << printed;
  EXPECT_EQ(mgr->getUserConfig(), json(kDefaultDocument));
  EXPECT_FALSE(fs::exists(path)) << "no file is created";
  EXPECT_TRUE(mgr->getUserConfig()["onStart"]["autoServoOn"].asBool());
}

TEST_F(UserConfig, AFileThatCouldNotBeReadIsKeptBesideItBeforeTheFirstSaveOverIt) {
  const std::string kept = path + ".unreadable";
  // Holds a zero byte in the middle, so a copy made as a C string would be cut short and the
  // comparison below would fail.
  const std::string damaged =
      std::string("\x8f") + R"({"onStart": {"autoServoOn": false}, )" + std::string(1, '\0') + R"( "diConfig": [)";
  // The failed load leaves the file alone but has to remember that it could not be read; the next
  // save depends on that.
  ASSERT_FALSE(load(damaged));
  testing::internal::CaptureStdout();
  mgr->setOnStartConfig(false, 4, 0);
  ASSERT_TRUE(mgr->saveConfig());
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("could not be read is kept as " + kept), std::string::npos) << printed;
  EXPECT_EQ(ZorvTesting::readFile(kept), damaged) << "the user's bytes, whole";
  // The new file holds the default document with the change made after the failed load, and
  // nothing recovered from the damaged text.
  EXPECT_EQ(json(ZorvTesting::readFile(path))["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), 4);

  // One copy: later saves leave it alone, and a file that reads is never copied.
  mgr->setOnStartConfig(true, 5, 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mgr->saveConfig());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ZorvTesting::readFile(kept), damaged);
  // A load that succeeds ends the state in which a save makes a copy. The copy is removed next, so
  // that a new one would be noticed.
  ASSERT_TRUE(load(ZorvTesting::readFile(path)));
  fs::remove(kept);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mgr->saveConfig());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(kept));

  // A second damaged file replaces the copy; a root that is not an object is
  // a file the store could not take either.
  for (const std::string& text : {std::string(""), std::string("[1, 2]")}) {
    SCOPED_TRACE(text);
    // The two rounds build on each other: the first keeps an empty file, the second has to replace
    // that copy with "[1, 2]".
    ASSERT_FALSE(load(text));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mgr->saveConfig());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ZorvTesting::readFile(kept), text);
    EXPECT_TRUE(json(ZorvTesting::readFile(path)).isObject());
  }
  // A missing file leaves nothing to keep.
  fs::remove(kept);
  fs::remove(path);
  testing::internal::CaptureStdout();
  // This load fails as well, but there are no bytes to keep, so the save must not leave an empty
  // copy.
  mgr->loadConfig();
  ASSERT_TRUE(mgr->saveConfig());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(kept));
  fs::remove(path);
}

TEST_F(UserConfig, AFileWithCommentsIsTakenAsWritten) {
  // Covers what the reader tolerates: both comment styles, keys it does not know, a bool or any
  // number as a value, and missing lists or values.
  const std::string text = R"(// written by the pendant
{
  "onStart": {"autoServoOn": false, "defProgConfig": {"onStartProgramIdx": 3}, "note": "kept"},
  /* two DI mappings */
  "diConfig": [
    {"mapId": 10, "diList": [{"idx": 0, "value": 1}, {"idx": 3, "value": true}, {"idx": 4, "value": 7}, {"idx": 5}],
     "successDoList": [{"idx": 8, "value": 1}], "failDoList": [{"idx": 9, "value": 1}], "label": "start"},
    {"mapId": 61, "diList": [{"idx": 31, "value": 0}]}
  ],
  "doConfig": [{"mapId": 83, "trueDoList": [{"idx": 2, "value": 1}], "falseDoList": [{"idx": 2, "value": 0}]}]
})";
  std::string printed;
  EXPECT_TRUE(load(text, &printed));
  EXPECT_EQ(printed.find("There is no Config File."), std::string::npos);
  const Json::Value doc = mgr->getUserConfig();
  // An existing "defProgConfig" is taken unchanged, even without a key.
  EXPECT_FALSE(doc["onStart"]["defProgConfig"].isMember("onStartLoadType"));
  // A missing key reads as null, and null converts to 0.
  EXPECT_EQ(doc["onStart"]["defProgConfig"]["onStartLoadType"].asInt(), 0);
  EXPECT_EQ(doc["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), 3);
  EXPECT_FALSE(doc["onStart"]["autoServoOn"].asBool());
  EXPECT_EQ(doc["onStart"]["note"].asString(), "kept");
  // Unknown keys survive in the document only; the parsed lists have no place for them.
  EXPECT_EQ(doc["diConfig"][0]["label"].asString(), "start");

  const auto di = mgr->getDIConfigList();
  ASSERT_EQ(di.size(), 2u);
  EXPECT_EQ(di[0].mapId, 10);
  // Any non-zero number is true, so 7 counts as 1. The last element has no value and becomes
  // false.
  EXPECT_TRUE(di[0].diList == (std::vector<DIO>{{0, true}, {3, true}, {4, true}, {5, false}}));
  EXPECT_TRUE(di[0].successDoList == (std::vector<DIO>{{8, true}}));
  EXPECT_TRUE(di[0].failDoList == (std::vector<DIO>{{9, true}}));
  EXPECT_EQ(di[1].mapId, 61);
  // Lists left out of an entry come out empty, and the entry is still taken.
  EXPECT_TRUE(di[1].successDoList.empty() && di[1].failDoList.empty());
  const auto dout = mgr->getDOConfigList();
  ASSERT_EQ(dout.size(), 1u);
  EXPECT_EQ(dout[0].mapId, 83);
  EXPECT_TRUE(dout[0].falseDoList == (std::vector<DIO>{{2, false}}));
  expectAgreement();
  EXPECT_EQ(configEvents(3), (std::vector<int>{1, 2, 3}));
  // The file keeps its comments and layout, as loading does not write it back.
  EXPECT_EQ(ZorvTesting::readFile(path), text);
}

TEST_F(UserConfig, EntriesOfWrongTypesAreRefusedByNameAndIndicesOutsideTheImageAreKept) {
  // A valid entry set beside the bad ones, to show that a refusal drops one element and not its
  // neighbours.
  const std::string good = R"({"mapId": 11, "diList": [{"idx": 1, "value": 1}]})";
  // The line is a part of the expected message, or null when nothing may be refused. The counts
  // are the entries left in each list, and the last flag asks for the default start-up settings.
  struct Case {
    const char* name;
    std::string text;
    bool loaded;
    const char* line;  // printed
    size_t di, dout;   // entries taken
    bool defaultOnStart;
  };
  // Three levels of refusal: a root that is no object fails the load, a bad field in the start-up
  // settings resets all of them, and a bad field in a mapping drops that mapping. In the last two
  // the load still succeeds.
  const std::vector<Case> cases = {
      {"root is an array", "[" + good + "]", false, "is not a JSON object; the default configuration is used", 0, 0,
       true},
      {"root is a text", "\"config\"", false, "is not a JSON object", 0, 0, true},
      {"onStart is a number", R"({"onStart": 5, "diConfig": [)" + good + "]}", true,
       "\"onStart\" is not an object; the default start-up settings are used", 1, 0, true},
      {"autoServoOn is a text", R"({"onStart": {"autoServoOn": "no"}})", true, "\"autoServoOn\" is not a bool", 0, 0,
       true},
      {"defProgConfig is a number", R"({"onStart": {"autoServoOn": false, "defProgConfig": 3}})", true,
       "\"defProgConfig\" is not an object", 0, 0, true},
      {"program index is a text", R"({"onStart": {"defProgConfig": {"onStartProgramIdx": "3"}}})", true,
       "\"onStartProgramIdx\" is not an integer", 0, 0, true},
      {"mapId is a text", R"({"diConfig": [{"mapId": "10"}, )" + good + "]}", true,
       "\"diConfig\"[0] refused: \"mapId\" is not an integer", 1, 0, false},
      {"element is not an object", R"({"diConfig": [)" + good + R"(, 5], "doConfig": [[]]})", true,
       "\"diConfig\"[1] refused: not an object", 1, 0, false},
      {"idx is a text", R"({"diConfig": [{"mapId": 1, "diList": [{"idx": "3", "value": 1}]}]})", true,
       "\"diList\"[0].\"idx\" is not an integer", 0, 0, false},
      {"value is a text", R"({"doConfig": [{"mapId": 11, "trueDoList": [{"idx": 3, "value": "on"}]}]})", true,
       "\"doConfig\"[0] refused: \"trueDoList\"[0].\"value\" is not a number or a bool", 0, 0, false},
      {"list is an object", R"({"doConfig": [{"mapId": 11, "falseDoList": {"idx": 3}}]})", true,
       "\"falseDoList\" is not an array", 0, 0, false},
      // An index outside the image is kept as given: the mapping handler
      // skips that element, and a save keeps the entry.
      {"DO index 32", R"({"diConfig": [{"mapId": 12, "successDoList": [{"idx": 32, "value": 1}]}]})", true, nullptr, 1,
       0, false},
      {"DO index onto the command block",
       R"({"doConfig": [{"mapId": 11, "trueDoList": [{"idx": 524256, "value": 1}]}, {"mapId": 12}]})", true, nullptr, 0,
       2, false},
      {"DI index -1", R"({"diConfig": [{"mapId": 12, "diList": [{"idx": -1, "value": 1}]}, )" + good + "]}", true,
       nullptr, 2, 0, false},
      {"index beyond 32 bits", R"({"diConfig": [{"mapId": 12, "diList": [{"idx": 4294967296, "value": 1}]}]})", true,
       "\"diList\"[0].\"idx\" is not an integer", 0, 0, false},
      {"diConfig is an object", R"({"diConfig": {}})", true, "\"diConfig\" is not an array", 0, 0, false},
  };
  for (const Case& c : cases) {
    std::string printed;
    // False is expected only when the root is not an object; refused parts are printed, but do not
    // fail the load.
    EXPECT_EQ(load(c.text, &printed), c.loaded) << c.name;
    if (c.line != nullptr)
      EXPECT_NE(printed.find(c.line), std::string::npos) << c.name << "\n" << printed;
    else
      EXPECT_EQ(printed.find("refused"), std::string::npos) << c.name << "\n" << printed;
    EXPECT_EQ(mgr->getDIConfigList().size(), c.di) << c.name;
    EXPECT_EQ(mgr->getDOConfigList().size(), c.dout) << c.name;
    if (c.defaultOnStart) {
      // With "autoServoOn" false beside a bad "defProgConfig", the result is true again: the good
      // half of a refused section is not kept.
      EXPECT_EQ(mgr->getUserConfig()["onStart"], json(kDefaultDocument)["onStart"]) << c.name;
    }
    expectAgreement();
  }

  // The pendant's setters refuse the same way and keep what was there.
  ASSERT_TRUE(load(R"({"onStart": {"autoServoOn": false}, "diConfig": [)" + good + "]}"));
  // Takes away the three events of the load, so that the check at the end sees only what the
  // setters publish.
  configEvents(3);
  testing::internal::CaptureStdout();
  // Unlike a load, which falls back to the defaults, a refused setter leaves the present settings
  // in place.
  mgr->setOnStartConfig(json(R"({"defProgConfig": [1]})"));
  mgr->setJsonConfig(json("[1, 2]"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("the start-up settings are not changed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("setJsonConfig() refused"), std::string::npos) << printed;
  EXPECT_FALSE(mgr->getUserConfig()["onStart"]["autoServoOn"].asBool());
  EXPECT_EQ(mgr->getDIConfigList().size(), 1u);
  // Expects nothing, so it only waits for the bus to drain before it looks.
  EXPECT_TRUE(configEvents().empty()) << "nothing changed, nothing announced";
}

TEST_F(UserConfig, SettersChangeTheDocumentAnnounceAndNeverSave) {
  testing::internal::CaptureStdout();
  mgr->setOnStartConfig(false, 4, 2);
  EXPECT_EQ(mgr->getUserConfig()["onStart"],
            json(R"({"autoServoOn": false, "defProgConfig": {"onStartProgramIdx": 4, "onStartLoadType": 2}})"));
  // Replaces the section instead of merging into it: the false set above is gone and "autoServoOn"
  // is completed to true. The given "defProgConfig" stays as it is, without a program index.
  mgr->setOnStartConfig(json(R"({"defProgConfig": {"onStartLoadType": 1}, "extra": [1]})"));
  EXPECT_EQ(mgr->getUserConfig()["onStart"],
            json(R"({"autoServoOn": true, "defProgConfig": {"onStartLoadType": 1}, "extra": [1]})"));
  // Changes this one key, here adding it, and keeps the load type beside it.
  mgr->setOnStartConfigProgIdx(7);
  EXPECT_EQ(mgr->getUserConfig()["onStart"]["defProgConfig"],
            json(R"({"onStartProgramIdx": 7, "onStartLoadType": 1})"));
  mgr->setDIConfig(json(R"([{"mapId": 60, "diList": [{"idx": 2, "value": 1}]}])"));
  mgr->setDOConfig(json(R"([{"mapId": 200, "trueDoList": [{"idx": 2, "value": 1}]}])"));
  // Null is taken as an empty list and is announced like any other change.
  mgr->setDOConfig(Json::Value());
  // Replacing the whole document announces each of its three parts.
  mgr->setJsonConfig(json("{}"));
  testing::internal::GetCapturedStdout();
  // In call order: three changes of the start-up settings, one DI list, two DO lists, then the
  // three parts of the last call.
  EXPECT_EQ(configEvents(9), (std::vector<int>{1, 1, 1, 2, 3, 3, 1, 2, 3}));
  EXPECT_EQ(mgr->getUserConfig(), json(kDefaultDocument)) << "{} gives the default document";
  EXPECT_FALSE(fs::exists(path));

  // On a document without "onStart" the index alone is created.
  UserConfigManager::killInstance();
  // The fresh instance has not loaded anything, so its document is still null when the index is
  // set.
  mgr = UserConfigManager::getInstance();
  mgr->setOnStartConfigProgIdx(4);
  // Nothing is completed on this path: neither "autoServoOn" nor the load type appears.
  EXPECT_EQ(mgr->getUserConfig(), json(R"({"onStart": {"defProgConfig": {"onStartProgramIdx": 4}}})"));
  EXPECT_EQ(configEvents(1), (std::vector<int>{1}));
}

TEST_F(UserConfig, SaveWritesTabsSixDigitsAndNullsAndKeepsUnknownKeys) {
  testing::internal::CaptureStdout();
  mgr->setDIConfig(json(R"([{"mapId": 10, "diList": [{"idx": 1, "value": 1}], "note": null, "gain": 3.14159265,
                            "tags": ["a", {"b": 2}]},
                           {"mapId": 11, "diList": [{"idx": 0, "value": 1}],
                            "successDoList": [{"idx": 40, "value": 1}]}])"));
  EXPECT_TRUE(mgr->saveConfig());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("UserConfigManager: Saving Configuration is successfully finished.\n"), std::string::npos);
  const std::string text = ZorvTesting::readFile(path);
  // rfind with position 0 can only match at the start, so this checks the beginning of the text:
  // tabs, and "diConfig" first because the object's keys are sorted.
  EXPECT_EQ(text.rfind("{\n\t\"diConfig\" : \n\t[\n\t\t{", 0), 0u) << text;
  EXPECT_NE(text.find("\"note\" : null"), std::string::npos) << text;
  // The comma is part of the search, so further digits after 3.14159 would not match.
  EXPECT_NE(text.find("\"gain\" : 3.14159,"), std::string::npos) << text;
  Json::Value back;
  ASSERT_TRUE(Doc::parse(text, back));
  Json::Value expected = mgr->getUserConfig();
  // Saving rounds to six digits, so the document in memory is brought to the same value before the
  // comparison.
  expected["diConfig"][0]["gain"] = 3.14159;
  EXPECT_EQ(back, expected);

  // What was saved loads back to the same lists.
  const auto lists = mgr->getDIConfigList();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mgr->loadConfig());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mgr->getDIConfigList() == lists);
  ASSERT_EQ(lists.size(), 2u) << "the entry with an output outside the image is kept";
  // Index 40 is beyond the last output, 31, and still comes back unchanged.
  EXPECT_EQ(lists[1].successDoList[0].idx, 40);
}

// Makes every file write beyond `bytes` fail with EFBIG, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // By default this signal ends the process. Ignored, it lets the write return with an error
    // that the store can report.
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered; the hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first. In the other order, a large write in between would meet the
    // signal's default action.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit old_{};
  sighandler_t oldSignal_;
};

TEST_F(UserConfig, AFailedSaveReportsFalseWithItsReasonAndKeepsTheOldFile) {
  testing::internal::CaptureStdout();
  mgr->setOnStartConfig(false, 2, 0);
  ASSERT_TRUE(mgr->saveConfig());
  // A mode set by hand, to see below whether a rewrite carries it over. A file that is replaced by
  // a new one does not keep its mode by itself.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string old = ZorvTesting::readFile(path);

  // Makes the document differ from the saved file, so that old and new content can be told apart.
  mgr->setDIConfig(json(R"([{"mapId": 10, "diList": [{"idx": 1, "value": 1}]}])"));
  {
    // 20 bytes are fewer than the document needs. The limit holds for every file this process
    // writes, so the scope covers just the one save.
    FileSizeLimit limit(20);
    EXPECT_FALSE(mgr->saveConfig());
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("UserConfigManager: Saving Configuration failed: cannot write " + path), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("File too large"), std::string::npos) << printed;
  // The failed write must not have touched the old file, which a save that truncated it first
  // would have destroyed.
  EXPECT_EQ(ZorvTesting::readFile(path), old) << "the old file is whole";
  EXPECT_EQ(listing(dir), std::vector<std::string>{"UserConfig.json"}) << "no temporary file stays";
  // A failed save does not roll back, so the same change can be saved again below.
  EXPECT_EQ(mgr->getDIConfigList().size(), 1u) << "the document keeps the change";

  // A successful rewrite keeps the file's permissions.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mgr->saveConfig());
  testing::internal::GetCapturedStdout();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so none of them may have been added.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A folder in the file's place: false, and the folder stays.
  fs::remove(path);
  // A file cannot replace a folder, so this save gets past the writing and fails at the last step,
  // with a different message from the one above.
  fs::create_directories(path);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mgr->saveConfig());
  printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("cannot replace the file"), std::string::npos) << printed;
  EXPECT_TRUE(fs::is_directory(path));
  // Removes the folder, which is empty, so the path is free for the next test.
  fs::remove(path);
}

TEST_F(UserConfig, ConstructionMakesTheFoldersWithMode0771) {
  // Takes away both levels, so that the constructor has to make the parent as well.
  fs::remove_all(ZorvTesting::homeDir() + "/Druxo");
  // The constructor runs only when no instance exists, so the present one has to go first. The
  // fixture's pointer is then renewed.
  UserConfigManager::killInstance();
  mgr = UserConfigManager::getInstance();
  EXPECT_EQ(mgr->configFilePath, path);
  for (const std::string& d : {ZorvTesting::homeDir() + "/Druxo", dir}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Holds whatever the process's umask is. A plain mkdir with 0771 under a umask of 022 would
    // give 0751.
    EXPECT_EQ(st.st_mode & 0777, 0771u) << d;
  }
  // The document stays null until loadConfig() is called, so a user of a new instance has to load
  // before reading settings.
  EXPECT_TRUE(mgr->getUserConfig().isNull()) << "construction does not read the file";
}
