// IO, tool, direct-variable and DI/DO configuration procedures called by a
// wire-format pendant over TCP. What they write is read back by a second
// process from "zorvSHM" at the image's offsets, from a Modbus server on
// loopback, and from the files in the test's home folder.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ProcedureTestSupport.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/shmem.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using namespace PendantTest;
using TOLMZorv::HRI::ModbusTCPConnector;
using TOLMZorv::HRI::SmartIOManager;
using TOLMZorv::HRI::ToolManager;
using TOLMZorv::HRI::UserConfigManager;

namespace {

// Digital values take one byte each, so 32 inputs fill 0x380000 to 0x38001F and the outputs follow
// at 0x380020. Analog values take two bytes. As plain numbers these offsets do not follow a change
// of the record's layout; a moved field makes the tests fail instead.
constexpr uint32_t kDI = 0x380000, kDO = 0x380020, kAI = 0x380040, kAO = 0x380048, kEndTool = 0x380C00;
constexpr uint32_t kByteVars = 0x780000;

/// `length` bytes at `offset` of the data of "zorvSHM", read by a child
/// process that opens the block by its name.
std::vector<uint8_t> readInOtherProcess(uint32_t offset, size_t length) {
  // Nothing is allocated in the child.
  const std::string name = TOLMPlatform::Settings::objectName("/zorvSHM");
  // Sized before the fork: a heap lock held by another thread at that moment would stay locked in
  // the child, and an allocation there could hang.
  std::vector<uint8_t> buffer(length);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Opening the block by name shows that the data is in the shared object itself, not just in
    // this process's mapping. The data starts behind a header, hence SHMEM_HEADER_SIZE in the file
    // position. The child sends bytes only after a complete read.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, buffer.data(), length, SHMEM_HEADER_SIZE + offset);
    if (n == static_cast<ssize_t>(length)) (void)!::write(fds[1], buffer.data(), length);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<uint8_t> out(length);
  size_t got = 0;
  // A pipe may deliver the bytes in pieces. The loop also ends at end of file, which comes once
  // the child has exited, because the parent has closed its own write end.
  while (got < length) {
    const ssize_t n = ::read(fds[0], out.data() + got, length - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed child leaves an empty vector, so a comparison with expected bytes fails instead of
  // passing on the zeros the vector was filled with.
  out.resize(got);
  return out;
}

// Low byte first: 0xD2 followed by 0x04 gives 0x04D2, which is 1234. A position beyond the vector
// throws through at() instead of reading stray memory.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// The index is 64 bits wide so that tests can send values outside the image. End-tool entries pass
// "type" as the key in place of "idx".
Json::Value idxValue(int64_t idx, int64_t value, const char* indexKey = "idx") {
  Json::Value e;
  e[indexKey] = Json::Int64(idx);
  e["value"] = Json::Int64(value);
  return e;
}

// The array is created explicitly, so that no entries give an empty JSON array and not null.
Json::Value list(const char* key, const std::vector<Json::Value>& entries) {
  Json::Value p;
  p[key] = Json::Value(Json::arrayValue);
  for (const Json::Value& e : entries) p[key].append(e);
  return p;
}

// Connects the IO and tool singletons to this test's shared memory and the Modbus connector to a
// server of its own, before the base class's SetUp runs. The singletons outlive a test, so links,
// tools and pointers left by the previous one have to be dropped on both sides.
struct IOTest : ProcedureTest {
  void SetUp() override {
    io().setShmemManager(rig.shm.get());
    ::setenv("ZORV_MODBUS_HOST", "127.0.0.1", 1);
    ::setenv("ZORV_MODBUS_PORT", std::to_string(modbus.port()).c_str(), 1);
    // A connection from an earlier test would lead to that test's server, so it is closed before
    // connecting with the port just put into the environment.
    ModbusTCPConnector::getInstance()->disconnect();
    ASSERT_TRUE(ModbusTCPConnector::getInstance()->tryConnect());
    ToolManager::getInstance()->setZorvShmem(rig.shm.get());
    ToolManager::getInstance()->clear();
    ProcedureTest::SetUp();
  }
  // The managers are detached from the shared memory here, so that they keep no pointer to this
  // test's block once the test is over.
  void TearDown() override {
    ModbusTCPConnector::getInstance()->disconnect();
    ToolManager::getInstance()->clear();
    ToolManager::getInstance()->setZorvShmem(nullptr);
    io().setShmemManager(nullptr);
  }
  static SmartIOManager& io() { return *SmartIOManager::getInstance(); }
  /// Holding registers 0..30; M031 and above are refused by the server.
  ZorvTesting::ModbusTestServer modbus{31};
};

// Both tools have a command with id 1 named Grip, but they drive different outputs (4 and 6, or
// 9), so the image shows which tool was chosen. The gripper's other commands reach an end-tool
// output and a Modbus register, and Broken names M031, the first register the server refuses.
const char* kTools = R"([
  {"id": 1, "name": "gripper", "appType": 1, "toolCommand": [
    {"id": 1, "name": "Grip", "commType": 1, "prewait": 5, "postwait": 5, "doMap": [{"idx": 4, "value": 1}, {"idx": 6, "value": 0}]},
    {"id": 2, "name": "Open", "commType": 6, "endToolDO": {"toolType": 1, "value": 1}},
    {"id": 3, "name": "Count", "commType": 4, "varList": [{"name": "M012", "value": "77"}]},
    {"id": 4, "name": "Broken", "commType": 4, "varList": [{"name": "M031", "value": "1"}]}]},
  {"id": 2, "name": "vacuum", "appType": 0, "toolCommand": [
    {"id": 1, "name": "Grip", "commType": 1, "doMap": [{"idx": 9, "value": 1}]}]}])";

}  // namespace

// Inputs are set through the manager and asked for over the wire; outputs go the other way and are
// checked both in the raw image and through the getters.
TEST_F(IOTest, SingleValuesAndArraysOfTheImage) {
  // 0x80000001 has just bits 0 and 31 set, so the first and the last input are on and the order of
  // the bits is tested at both ends.
  io().setSmartDIBits(std::vector<uint32_t>{0x80000001u}.data(), 0, 32);
  io().setSmartAI(0, 1234);
  io().setSmartAI(1, 65535);
  Json::Value r = call("getDIValues");
  ASSERT_EQ(r["values"].size(), 32u);
  EXPECT_EQ(r["values"][0].asInt(), 1);
  EXPECT_EQ(r["values"][1].asInt(), 0);
  EXPECT_EQ(r["values"][31].asInt(), 1);
  EXPECT_EQ(call("getDIValue", parse("{\"idx\":31}"))["value"].asInt(), 1);
  EXPECT_EQ(call("getAIValues")["values"], parse("[1234,65535]"));
  EXPECT_EQ(call("getAIValue", parse("{\"idx\":1}"))["value"].asInt(), 65535);

  EXPECT_EQ(call("setDOValue", parse("{\"idx\":5,\"value\":1}"))["message"].asString(), "Success");
  // A value other than 0 or 1 counts as on. The raw byte is only required to be nonzero, while
  // getDOValues below has to answer 1.
  EXPECT_EQ(call("setDOValue", parse("{\"idx\":31,\"value\":7}"))["message"].asString(), "Success");
  // Analog outputs hold 16 bits, so the upper part is cut off: 70000 - 65536 = 4464, the value
  // read back below.
  EXPECT_EQ(call("setAOValue", parse("{\"idx\":1,\"value\":70000}"))["message"].asString(), "Success");
  // 0x50 bytes from the first input reach over both digital blocks and both analog blocks, so one
  // read shows a stray write to a neighbouring block as well.
  std::vector<uint8_t> image = readInOtherProcess(kDI, 0x50);
  ASSERT_EQ(image.size(), 0x50u);
  EXPECT_EQ(image[kDO - kDI + 5], 1);
  EXPECT_NE(image[kDO - kDI + 31], 0);
  EXPECT_EQ(u16(image, kAO - kDI + 2), 70000 & 0xFFFF);
  EXPECT_EQ(u16(image, kAI - kDI), 1234);
  r = call("getDOValues");
  EXPECT_EQ(r["values"][5].asInt(), 1);
  EXPECT_EQ(r["values"][31].asInt(), 1);
  EXPECT_EQ(call("getAOValues")["values"][1].asInt(), 4464);

  // Indices outside the image: refused, no value, nothing written.
  const std::vector<uint8_t> before = readInOtherProcess(kDI, 0x50);
  // 4294967301 is 2^32 + 5. Cut to 32 bits it would become the valid index 5, so the range has to
  // be checked on the full number.
  const struct {
    const char* method;
    const char* params;
  } outside[] = {{"getDIValue", "{\"idx\":32}"},
                 {"getDIValue", "{\"idx\":-1}"},
                 {"getAIValue", "{\"idx\":2}"},
                 {"getAIValue", "{\"idx\":-1}"},
                 {"setDOValue", "{\"idx\":32,\"value\":1}"},
                 {"setDOValue", "{\"idx\":-1,\"value\":1}"},
                 {"setDOValue", "{\"idx\":4294967301,\"value\":1}"},
                 {"setAOValue", "{\"idx\":2,\"value\":1}"},
                 {"setAOValue", "{\"idx\":-2,\"value\":1}"}};
  for (const auto& o : outside) {
    // This refusal is an ordinary result with a message, unlike the type errors further down,
    // which arrive as JSON-RPC errors.
    r = call(o.method, parse(o.params));
    EXPECT_EQ(r["message"].asString(), "Array Out of Bounds") << o.method << o.params;
    EXPECT_FALSE(r.isMember("value"));
  }
  // Wrong types of declared parameters are the library's refusals.
  EXPECT_EQ(call("setDOValue", parse("{\"idx\":\"5\",\"value\":1}"))["error"]["code"].asInt(), -32602);
  // -32602 is JSON-RPC's code for invalid params; a missing parameter gets it just as one of the
  // wrong type does.
  EXPECT_EQ(call("setDOValue", parse("{\"idx\":5}"))["error"]["code"].asInt(), -32602);
  EXPECT_EQ(readInOtherProcess(kDI, 0x50), before);

  // A short array switches the remaining outputs off; a long one is cut.
  for (int i = 0; i < 32; ++i) io().setSmartDO(i, true);
  // All outputs were switched on just before, so the zeros from index 3 on must come from this
  // call. The entry true counts as 1.
  EXPECT_EQ(call("setDOValues", parse("{\"values\":[0,1,true]}"))["message"].asString(), "Success");
  image = readInOtherProcess(kDO, 32);
  EXPECT_EQ(image[0], 0);
  EXPECT_NE(image[1], 0);
  EXPECT_NE(image[2], 0);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(image[i], 0) << i;
  Json::Value many;
  // 40 entries for 32 outputs: the surplus is dropped without an error, and output 31 still gets
  // its value.
  for (int i = 0; i < 40; ++i) many["values"].append(1);
  call("setDOValues", many);
  EXPECT_EQ(call("getDOValues")["values"][31].asInt(), 1);
  // 70001 - 65536 = 4465. The second output held 4464 and becomes 0, as the array has no entry for
  // it.
  EXPECT_EQ(call("setAOValues", parse("{\"values\":[70001]}"))["message"].asString(), "Success");
  EXPECT_EQ(call("getAOValues")["values"], parse("[4465,0]"));
  // -1 keeps its low 16 bits and reads back as 65535. The 9 is one entry too many and must not
  // reach the next analog output.
  EXPECT_EQ(call("setAOValues", parse("{\"values\":[-1,3,9]}"))["message"].asString(), "Success");
  EXPECT_EQ(call("getAOValues")["values"], parse("[65535,3]"));
  EXPECT_EQ(io().getSmartAO(2), 0) << "the third analog output is not the pendant's";
  // Arrays with entries of the wrong type change nothing.
  const std::vector<uint8_t> kept = readInOtherProcess(kDI, 0x50);
  EXPECT_EQ(call("setDOValues", parse("{\"values\":[1,\"0\"]}"))["message"].asString(), "Invalid parameter: values");
  // Output 0 is on since the array of 40, so its valid entry 0 would switch it off if entries were
  // written while the rest was still being checked.
  EXPECT_EQ(call("setDOValues", parse("{\"values\":[0,null]}"))["message"].asString(), "Invalid parameter: values");
  EXPECT_EQ(call("setAOValues", parse("{\"values\":[1.5]}"))["message"].asString(), "Invalid parameter: values");
  // A parameter that is no array at all is refused before the procedure looks at entries, hence
  // the error code in place of the message.
  EXPECT_EQ(call("setAOValues", parse("{\"values\":null}"))["error"]["code"].asInt(), -32602);
  EXPECT_EQ(readInOtherProcess(kDI, 0x50), kept);
}

// List procedures treat two kinds of bad entry differently: an index outside the image is passed
// over and the call still succeeds, while an entry of the wrong JSON type rejects the entire list
// before anything is written.
TEST_F(IOTest, ListsSkipEntriesOutsideTheImageAndRefuseWrongTypesWhole) {
  for (int i = 0; i < 32; ++i) io().setSmartDO(i, false);
  EXPECT_EQ(
      call("setDOList", list("doList", {idxValue(40, 1), idxValue(2, 1), idxValue(-1, 1), idxValue(7, 3)}))["message"]
          .asString(),
      "Success");
  std::vector<uint8_t> dos = readInOtherProcess(kDO, 32);
  // Of the four entries, 40 and -1 are skipped; 2 and 7 are switched on, the latter with value 3.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(dos[i] != 0, i == 2 || i == 7) << i;

  // 65536 + 17 is cut to 17. Index 31 would be a valid digital output but not an analog one, so it
  // is skipped together with index 2.
  EXPECT_EQ(call("setAOList", list("aoList", {idxValue(0, 65536 + 17), idxValue(1, 300), idxValue(2, 5),
                                              idxValue(31, 1)}))["message"]
                .asString(),
            "Success");
  EXPECT_EQ(call("getAOValues")["values"], parse("[17,300]"));
  EXPECT_EQ(readInOtherProcess(kDO, 32), dos) << "analog lists never touch digital outputs";

  // End-tool outputs: 0 and 1 exclude each other, 2 is always cleared.
  const struct {
    // The steps build on each other, so their order matters. Output 3 goes on and stays on while
    // output 0 is set; setting output 1 then clears output 0. Types 2, 9 and -3 change nothing,
    // and the last step switches output 3 off without touching output 1.
    std::vector<Json::Value> entries;
    std::vector<uint8_t> outputs;
  } steps[] = {{{idxValue(3, 1, "type")}, {0, 0, 0, 1}},
               {{idxValue(0, 1, "type")}, {1, 0, 0, 1}},
               {{idxValue(1, 1, "type")}, {0, 1, 0, 1}},
               {{idxValue(2, 1, "type"), idxValue(9, 1, "type"), idxValue(-3, 1, "type")}, {0, 1, 0, 1}},
               {{idxValue(3, 0, "type")}, {0, 1, 0, 0}}};
  for (const auto& step : steps) {
    EXPECT_EQ(call("setEndToolDOList", list("endtoolDoList", step.entries))["message"].asString(), "Success");
    EXPECT_EQ(readInOtherProcess(kEndTool, 4), step.outputs);
  }
  EXPECT_EQ(call("getEndToolDOValues")["values"], parse("[0,1,0,0]"));

  // Entries of the wrong JSON type: nothing of the list is written.
  const std::vector<uint8_t> image = readInOtherProcess(kDI, 0x50);
  // The end-tool outputs lie far behind the 0x50 bytes of the first snapshot and need one of their
  // own.
  const std::vector<uint8_t> endTool = readInOtherProcess(kEndTool, 4);
  const struct {
    // Where a row starts with a valid entry, that entry asks for a visible change: digital output
    // 1 is off, analog output 0 holds 17 and end-tool output 0 is off. A list applied up to its
    // bad entry would therefore show in the comparison below.
    const char* method;
    const char* params;
    const char* message;
  } bad[] = {
      {"setDOList", "{\"doList\":[{\"idx\":1,\"value\":1},{\"idx\":\"3\",\"value\":1}]}", "Invalid parameter: doList"},
      {"setDOList", "{\"doList\":[{\"idx\":1,\"value\":1},5]}", "Invalid parameter: doList"},
      {"setDOList", "{\"doList\":[{\"idx\":1}]}", "Invalid parameter: doList"},
      {"setAOList", "{\"aoList\":[{\"idx\":0,\"value\":1},{\"idx\":1,\"value\":\"1\"}]}", "Invalid parameter: aoList"},
      {"setAOList", "{\"aoList\":[{\"idx\":0.5,\"value\":1}]}", "Invalid parameter: aoList"},
      {"setEndToolDOList", "{\"endtoolDoList\":[{\"type\":0,\"value\":1},{\"value\":1}]}",
       "Invalid parameter: endtoolDoList"}};
  for (const auto& b : bad) EXPECT_EQ(call(b.method, parse(b.params))["message"].asString(), b.message) << b.params;
  // An object in place of the array is a wrong parameter type and gives the error code, not the
  // message about entries.
  EXPECT_EQ(call("setDOList", parse("{\"doList\":{}}"))["error"]["code"].asInt(), -32602);
  EXPECT_EQ(readInOtherProcess(kDI, 0x50), image);
  EXPECT_EQ(readInOtherProcess(kEndTool, 4), endTool);
  // Empty lists are fine.
  EXPECT_EQ(call("setDOList", parse("{\"doList\":[]}"))["message"].asString(), "Success");
}

// Follows a tool list from the request into the manager and the file, then runs its commands by id
// and name, and finally checks that failed replacements leave the working list in place.
TEST_F(IOTest, ToolsAreReplacedWholeAndTheirCommandsRunAtOnce) {
  const Json::Value tools = parse(kTools);
  // SetUp has cleared the manager, so there is no list yet and the answer is null rather than an
  // empty array.
  EXPECT_TRUE(call("getToolInfo")["toolInfo"].isNull());
  EXPECT_EQ(call("setToolInfo", list("toolInfo", {}))["message"].asString(), "Success");
  Json::Value p;
  p["toolInfo"] = tools;
  EXPECT_EQ(call("setToolInfo", p)["message"].asString(), "Success");
  EXPECT_EQ(call("getToolInfo")["toolInfo"], tools);
  const std::string file = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/ToolsInfo.json");
  // The file is compared as parsed JSON, so its layout is free but its content has to equal what
  // was sent.
  EXPECT_EQ(parse(ZorvTesting::readFile(file)), tools);

  // By id, by name; the id wins over the name; the waits are not taken.
  for (int i = 0; i < 32; ++i) io().setSmartDO(i, i == 6);
  // Output 6 starts on and the others off, so the command has to write both its 1 and its 0.
  // Output 9 staying off shows that the name "vacuum" was ignored in favour of id 1.
  Json::Value r = call("sendToolCommand", parse("{\"toolId\":1,\"cmdId\":1,\"toolName\":\"vacuum\"}"));
  EXPECT_EQ(r["message"].asString(), "Success");
  std::vector<uint8_t> dos = readInOtherProcess(kDO, 32);
  EXPECT_EQ(dos[4], 1);
  EXPECT_EQ(dos[6], 0);
  EXPECT_EQ(dos[9], 0);
  EXPECT_EQ(call("sendToolCommand", parse("{\"toolName\":\"vacuum\",\"cmdName\":\"Grip\"}"))["message"].asString(),
            "Success");
  EXPECT_EQ(readInOtherProcess(kDO + 9, 1), std::vector<uint8_t>{1});
  EXPECT_EQ(call("sendToolCommand", parse("{\"toolId\":1,\"cmdName\":\"Open\",\"cmdId\":2}"))["message"].asString(),
            "Success");
  // The endToolDO entry with toolType 1 sets end-tool output 1, so the pair reads 0, 1.
  EXPECT_EQ(readInOtherProcess(kEndTool, 2), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(call("sendToolCommand", parse("{\"toolId\":1,\"cmdId\":3}"))["message"].asString(), "Success");
  EXPECT_EQ(modbus.reg(12), 77);
  // The command is found and started, but the server refuses register 31, so the failure comes
  // from the execution and not from the lookup.
  EXPECT_EQ(call("sendToolCommand", parse("{\"toolId\":1,\"cmdId\":4}"))["message"].asString(),
            "Executing Tool Command (Partially) Failed.");

  const struct {
    // The tool is looked up before the command: with only a cmdId the complaint is about the tool.
    // The last row names a command of tool 1 under tool 2, which shows that commands are searched
    // within the chosen tool alone.
    const char* params;
    const char* message;
  } missing[] = {{"{}", "There is no selected Tool."},
                 {"{\"cmdId\":1}", "There is no selected Tool."},
                 {"{\"toolId\":7,\"cmdId\":1}", "There is no selected Tool."},
                 {"{\"toolName\":\"drill\",\"cmdId\":1}", "There is no selected Tool."},
                 {"{\"toolId\":1}", "There is no selected Tool Command."},
                 {"{\"toolId\":1,\"cmdId\":9}", "There is no selected Tool Command."},
                 {"{\"toolId\":2,\"cmdName\":\"Open\"}", "There is no selected Tool Command."}};
  for (const auto& m : missing)
    EXPECT_EQ(call("sendToolCommand", parse(m.params))["message"].asString(), m.message) << m.params;
  EXPECT_TRUE(call("sendToolCommand", parse("{\"toolId\":\"one\",\"cmdId\":1}")).isMember("error"));

  // A list that does not read, or a file that cannot be written: the old
  // tools, their list and the file stay.
  const std::string before = ZorvTesting::readFile(file);
  // Three lists that must fail: an output index of 40, an id given as a string, and an entry that
  // is no object. Unlike setDOList, which skips an index outside the image, a tool list with one
  // is refused.
  for (const char* text :
       {R"([{"id":3,"name":"x","toolCommand":[{"id":1,"commType":1,"doMap":[{"idx":40,"value":1}]}]}])",
        R"([{"id":"3"}])", R"([5])"}) {
    Json::Value q;
    q["toolInfo"] = parse(text);
    EXPECT_EQ(call("setToolInfo", q)["message"].asString(), "setToolInfo failed.") << text;
  }
  EXPECT_EQ(call("getToolInfo")["toolInfo"], tools);
  const std::string aside = file + ".aside";
  std::filesystem::rename(file, aside);
  // A folder with content now has the file's name, so the list can neither be written there nor
  // moved over it. The real file waits under the other name.
  std::filesystem::create_directories(file + "/blocked");
  Json::Value other;
  other["toolInfo"] = parse(R"([{"id":5,"name":"welder","toolCommand":[]}])");
  EXPECT_EQ(call("setToolInfo", other)["message"].asString(), "setToolInfo failed.");
  EXPECT_EQ(call("getToolInfo")["toolInfo"], tools);
  // The answer of getToolInfo shows the stored list; running a command shows that the tools
  // themselves were kept too.
  EXPECT_EQ(call("sendToolCommand", parse("{\"toolName\":\"vacuum\",\"cmdId\":1}"))["message"].asString(), "Success");
  std::filesystem::remove_all(file);
  std::filesystem::rename(aside, file);
  EXPECT_EQ(ZorvTesting::readFile(file), before);

  r = call("recieveToolSensing", parse("{\"toolId\":1,\"cmdId\":1}"));
  EXPECT_EQ(r["value"].asInt(), 0);
  EXPECT_EQ(r["message"].asString(), "Success");
}

TEST_F(IOTest, DirectVariablesAndModbusRegisters) {
  // The specified walk: B001 written, M010 written, X001 rejected, M011 then
  // skipped; a direct variable after the rejection is still written.
  modbus.setReg(11, 1);
  // Writes made before the rejected name are not taken back: B001 and M010 keep their new values
  // although the message reports a problem. Register 11 was preset to 1, so a write of 9 would be
  // seen.
  Json::Value r = call("setDirectVariableList", parse(R"({"varList":[{"name":"B001","value":"5"},
      {"name":"M010","value":"7"},{"name":"X001","value":"1"},{"name":"M011","value":"9"},
      {"name":"W002","value":"-3"}]})"));
  EXPECT_EQ(r["message"].asString(), "Some variable have Invalid Address or aren't Direct Variable");
  EXPECT_EQ(readInOtherProcess(kByteVars + 1, 1), std::vector<uint8_t>{5});
  EXPECT_EQ(modbus.reg(10), 7);
  EXPECT_EQ(modbus.reg(11), 1);
  // M011 is written this time, so skipping registers ends with the call that caused it. The value
  // may also be a JSON number, here 9.
  r = call("setDirectVariableList", parse(R"({"varList":[{"name":"D003","value":"2.5"},{"name":"M011","value":9}]})"));
  EXPECT_EQ(r["message"].asString(), "Success");
  EXPECT_EQ(modbus.reg(11), 9);

  const struct {
    const char* name;
    // Values are answered as text, whatever the variable's type: "2.5" written to D003 comes back
    // with six decimals as "2.500000".
    const char* value;  // "" for no value
    const char* message;
  } reads[] = {{"B001", "5", "Success"},
               {"W002", "-3", "Success"},
               {"D003", "2.500000", "Success"},
               {"M010", "7", "Success"},
               {"X001", "", "Cannot Read Direct Variable"},
               {"B1000", "", "Cannot Read Direct Variable"},
               {"", "", "Cannot Read Direct Variable"},
               {"b001", "", "Cannot Read Direct Variable"},
               {"M99", "", "Cannot Read Modbus Register"},
               {"M031", "", "Cannot Read Modbus Register"}};
  for (const auto& rd : reads) {
    Json::Value p;
    p["varName"] = rd.name;
    r = call("getDirectVariableValue", p);
    EXPECT_EQ(r["message"].asString(), rd.message) << rd.name;
    // An empty expected value means that the answer must have no "value" member at all, which is
    // stricter than an empty string.
    if (*rd.value)
      EXPECT_EQ(r["value"], Json::Value(rd.value)) << rd.name;
    else
      EXPECT_FALSE(r.isMember("value")) << rd.name;
  }
  EXPECT_EQ(call("getDirectVariableValue", parse("{\"varName\":10}"))["error"]["code"].asInt(), -32602);

  // Entries of the wrong type: nothing is written.
  for (const char* text : {R"({"varList":[{"name":"B004","value":"1"},{"name":4,"value":"1"}]})",
                           R"({"varList":[{"name":"B004","value":"1"},{"name":"B005"}]})",
                           R"({"varList":[{"name":"B004","value":"1"},"B005"]})"})
    EXPECT_EQ(call("setDirectVariableList", parse(text))["message"].asString(), "Invalid parameter: varList") << text;
  // B004 is the valid first entry of all three lists, so a 0 here shows that the entries were
  // checked before the first write.
  EXPECT_EQ(readInOtherProcess(kByteVars + 4, 1), std::vector<uint8_t>{0});

  // With the Modbus link down, registers cannot be read or written.
  modbus.stop();
  r = call("getDirectVariableValue", parse("{\"varName\":\"M010\"}"));
  EXPECT_EQ(r["message"].asString(), "Cannot Read Modbus Register");
  // The dead link fails M010 with the same message as an unknown name, and the direct variable
  // behind it is still written to shared memory.
  r = call("setDirectVariableList", parse(R"({"varList":[{"name":"M010","value":"1"},{"name":"B006","value":"6"}]})"));
  EXPECT_EQ(r["message"].asString(), "Some variable have Invalid Address or aren't Direct Variable");
  EXPECT_EQ(readInOtherProcess(kByteVars + 6, 1), std::vector<uint8_t>{6});
}

// Checks the configuration in the places where it is kept: the answer to the pendant, the
// manager's own list and the file on disk.
TEST_F(IOTest, DIOConfigMapIsSavedOrPutBack) {
  UserConfigManager* config = UserConfigManager::getInstance();
  const Json::Value di = parse(R"([{"mapId":1,"diList":[{"idx":3,"value":1}],"successDoList":[{"idx":4,"value":1}],
      "failDoList":[]}])");
  const Json::Value dout = parse(R"([{"mapId":2,"trueDoList":[{"idx":5,"value":1}],"falseDoList":[]}])");
  Json::Value p;
  p["diConfig"] = di;
  p["doConfig"] = dout;
  EXPECT_EQ(call("setDIOConfigMap", p)["message"].asString(), "Success");
  const Json::Value saved = parse(ZorvTesting::readFile(config->configFilePath));
  EXPECT_EQ(saved["diConfig"], di);
  EXPECT_EQ(saved["doConfig"], dout);
  Json::Value r = call("getDIOConfigMap");
  EXPECT_EQ(r["diConfig"], di);
  EXPECT_EQ(r["doConfig"], dout);
  // Only the lists given are replaced.
  Json::Value onlyDo;
  // An empty array counts as given and empties the output list; the missing diConfig leaves the
  // input list as it was.
  onlyDo["doConfig"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(call("setDIOConfigMap", onlyDo)["message"].asString(), "Success");
  r = call("getDIOConfigMap");
  EXPECT_EQ(r["diConfig"], di);
  EXPECT_EQ(r["doConfig"], Json::Value(Json::arrayValue));

  // A file that cannot be written: both lists are put back.
  const std::string path = config->configFilePath;
  // An ordinary file stands where the path needs a folder, so nothing can be created below it.
  const std::string blocker = ZorvTesting::homeDir() + "/not-a-folder";
  ZorvTesting::writeFile(blocker, "x");
  config->configFilePath = blocker + "/UserConfig.json";
  Json::Value other;
  // This request is the reverse of the current state, emptying the input list and filling the
  // output list, so either list left unrestored would show.
  other["diConfig"] = Json::Value(Json::arrayValue);
  other["doConfig"] = dout;
  EXPECT_EQ(call("setDIOConfigMap", other)["message"].asString(), "Saving Configuration Failed.");
  // The manager is a singleton, so the real path has to return before the later saves in this test
  // and in others.
  config->configFilePath = path;
  r = call("getDIOConfigMap");
  EXPECT_EQ(r["diConfig"], di);
  EXPECT_EQ(r["doConfig"], Json::Value(Json::arrayValue));
  // Besides the JSON given to the pendant, the list the manager holds must have its one entry
  // again.
  EXPECT_EQ(config->getDIConfigList().size(), 1u);
  EXPECT_EQ(parse(ZorvTesting::readFile(path))["doConfig"], Json::Value(Json::arrayValue));
  // A positional array cannot stand for the named parameters and is answered with an error.
  EXPECT_TRUE(call("setDIOConfigMap", parse("[1]")).isMember("error"));

  // Entries naming IO the image does not have are kept as given, in the
  // document and in the file (the mapping handler skips those elements).
  const Json::Value wide = parse(R"([{"mapId":1,"diList":[{"idx":40,"value":1},{"idx":3,"value":1}],
      "successDoList":[{"idx":-3,"value":1}],"failDoList":[{"idx":32,"value":0}]}])");
  // Indices 99 here and 40, -3 and 32 above are all outside the 32 digital channels. This call
  // accepts them, whereas setToolInfo refuses a doMap with index 40.
  const Json::Value wideDo = parse(R"([{"mapId":2,"trueDoList":[{"idx":99,"value":1}],"falseDoList":[]}])");
  Json::Value outside;
  outside["diConfig"] = wide;
  outside["doConfig"] = wideDo;
  EXPECT_EQ(call("setDIOConfigMap", outside)["message"].asString(), "Success");
  r = call("getDIOConfigMap");
  EXPECT_EQ(r["diConfig"], wide);
  EXPECT_EQ(r["doConfig"], wideDo);
  const Json::Value written = parse(ZorvTesting::readFile(path));
  EXPECT_EQ(written["diConfig"], wide);
  EXPECT_EQ(written["doConfig"], wideDo);
}

// These procedures give the same answer without acting on the IO image, even those that report
// Success, such as setToolCommand with its values.
TEST_F(IOTest, FixedAnswers) {
  const struct {
    const char* method;
    const char* params;
    const char* message;
  } rows[] = {{"getTaskGainAxis", "{\"axisIdx\":0}", "6DOF robot's TaskGain must be got by Joint Index"},
              {"getManagingGPIOMapState", "{}", "Deprecated"},
              {"startManagingGPIOMap", "{\"gpioPinMap\":{}}", "Deprecated"},
              {"stopManagingGPIOMap", "{}", "Deprecated"},
              {"getGPIOMap", "{}", "Deprecated"},
              {"setToolCommand", "{\"idx\":1,\"values\":[1]}", "Success"},
              {"getToolState", "{\"idx\":1}", "Success"},
              {"setEvantMode", "{\"useEvant\":true,\"taskControl\":[]}", "eVant or impedance control is not set."},
              {"getEvantMode", "{}", "eVant is not set."},
              {"startVisionArrayMotion", "{}", "Success"},
              {"stopVisionArrayMotion", "{}", "Success"}};
  const std::vector<uint8_t> image = readInOtherProcess(kDI, 0x50);
  for (const auto& row : rows) {
    const Json::Value r = call(row.method, parse(row.params));
    EXPECT_EQ(r["method"].asString(), row.method);
    EXPECT_EQ(r["message"].asString(), row.message) << row.method;
    // Exactly two members, method and message: no value or other field may slip into these
    // answers.
    EXPECT_EQ(r.size(), 2u) << row.method;
  }
  EXPECT_EQ(readInOtherProcess(kDI, 0x50), image);
}
