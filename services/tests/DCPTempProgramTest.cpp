// The temporary program's JSON text: key order, ids, levels, numbers with six
// decimals, and the broken text of a wrong command order.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

#include "services/dcp/DCPTempProgram.h"

using TOLMZorv::Service::DCPTempProgram;

namespace {
// Hands back the reader's verdict and drops its error text, so callers print the program text
// themselves when a parse has to succeed. newCharReader returns a raw pointer that the caller must
// delete, hence the unique_ptr.
bool parse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  return r->parse(text.data(), text.data() + text.size(), &out, &errors);
}
}  // namespace

TEST(DCPTempProgram, EmptyProgramHasSettingsDeclarationAndEnd) {
  DCPTempProgram p;
  p.endProgram();
  // The whole text is compared because parsing would hide key order and spacing. Ids 1 and 2 are
  // already taken by the constructed program, so the closing entry gets id 3.
  EXPECT_EQ(p.programText,
            "{\"program\": [{\"pId\": 0, \"enable\": true, \"type\": 999, \"collisionPolicy\": {\"time\": 2, "
            "\"policy\": 3}, \"id\": 1}, {\"pId\": 0, \"enable\": true, \"type\": 2, \"varList\": [], \"id\": 2}, "
            "{\"pId\": 0, \"enable\": true, \"type\": 1, \"id\": 3}], \"moveList\": [], \"wpList\": []}");
}

TEST(DCPTempProgram, MovesOutputsToolsAndWaits) {
  DCPTempProgram p;
  const double zeros[6] = {0, 0, 0, 0, 0, 0};
  // Values picked to strain number formatting: 1e12 would tempt a writer into exponent form,
  // -45.1234567 has one decimal too many, and 1e-7 is smaller than the last decimal kept.
  const double pose[6] = {0.5, -0.25, 1e12, 90, -45.1234567, 1e-7};
  p.addJointMoveTo(zeros, 3);
  p.addJointMoveTo(pose, 0);
  p.addTaskMoveTo(pose, 12);
  p.addTaskMoveBy(pose, 5);
  // It must not use up an id either: the output command after it is expected with id 7, directly
  // after the relative task move's 6.
  p.addJointMoveBy(pose, 5);  // adds nothing
  p.addDOSet(7, true);
  p.addToolCommand(2, 9);
  p.addWait(1.5);
  p.addMoveHome();
  p.endProgram();
  Json::Value v;
  ASSERT_TRUE(parse(p.programText, v)) << p.programText;
  const Json::Value& prog = v["program"];
  // Two opening entries, eight commands and the end entry make 11. An entry's index is its id
  // minus one, so prog[2] carries id 3 and the name jmove3.
  ASSERT_EQ(prog.size(), 11u);
  EXPECT_EQ(prog[2]["name"].asString(), "jmove3");
  EXPECT_EQ(prog[3]["name"].asString(), "jmove4");
  EXPECT_EQ(prog[4]["name"].asString(), "tmove5");
  EXPECT_EQ(prog[4]["type"].asInt(), 103);
  EXPECT_EQ(prog[6]["doList"][0]["value"].asInt(), 1);
  EXPECT_EQ(prog[6]["doList"][0]["idx"].asInt(), 7);
  EXPECT_EQ(prog[7]["toolCmd"]["toolId"].asInt(), 2);
  EXPECT_EQ(prog[7]["toolCmd"]["cmdId"].asInt(), 9);
  EXPECT_EQ(prog[8]["type"].asInt(), 22);
  EXPECT_DOUBLE_EQ(prog[8]["time"].asDouble(), 1.5);
  EXPECT_EQ(prog[9]["type"].asInt(), 100);
  EXPECT_EQ(prog[10]["type"].asInt(), 1);
  EXPECT_EQ(prog[10]["id"].asInt(), 11);
  // Searches the raw text since asInt would also turn a JSON true into 1, and a parsed object no
  // longer shows its key order.
  EXPECT_NE(p.programText.find(
                ", {\"pId\": 0, \"enable\": true, \"type\": 4, \"doList\": [{\"value\": 1, \"idx\": 7}], \"id\": 7}"),
            std::string::npos);

  const Json::Value& moves = v["moveList"];
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves[0]["boundary"]["velLevel"].asInt(), 3);
  EXPECT_EQ(moves[1]["boundary"]["accLevel"].asInt(), 1);  // 0 becomes 1
  EXPECT_EQ(moves[2]["boundary"]["velLevel"].asInt(), 9);  // 12 becomes 9
  EXPECT_EQ(moves[0]["wpList"][0]["t"].asInt(), 2);
  EXPECT_EQ(moves[0]["wpList"][0]["id"].asInt(), 3);
  EXPECT_EQ(moves[2]["refFrame"]["type"].asInt(), 1);
  const Json::Value& wps = v["wpList"];
  ASSERT_EQ(wps.size(), 4u);
  EXPECT_EQ(wps[3]["type"].asInt(), 2);
  EXPECT_EQ(wps[2]["type"].asInt(), 0);
  EXPECT_DOUBLE_EQ(wps[2]["p"][2].asDouble(), 1e12);
  // The seventh decimal rounds the sixth up: -45.1234567 is written as -45.123457.
  EXPECT_DOUBLE_EQ(wps[1]["q"][4].asDouble(), -45.123457);
  // Text details: six decimals in plain notation, only the first move without ", ".
  EXPECT_NE(p.programText.find("\"q\": [0.000000, 0.000000, 0.000000, 0.000000, 0.000000, 0.000000]"),
            std::string::npos);
  EXPECT_NE(p.programText.find("1000000000000.000000"), std::string::npos);
  EXPECT_NE(p.programText.find("\"moveList\": [{\"boundary\""), std::string::npos);
  EXPECT_NE(p.programText.find("}, {\"boundary\""), std::string::npos);
  EXPECT_NE(p.programText.find("\"time\": 1.500000"), std::string::npos);
  // Huge values are written in full, whatever their length.
  DCPTempProgram big;
  big.addWait(1e300);
  // 1e300 in plain notation has 301 digits before the decimal point, so a number cut to a shorter
  // buffer would fail here.
  EXPECT_GT(big.commandListText.size(), 300u);
}

TEST(DCPTempProgram, WrongOrderGivesTextThatDoesNotParse) {
  DCPTempProgram p;
  p.clearProgram();
  EXPECT_EQ(p.nextId, 1);
  p.addMoveHome();
  p.endProgram();
  Json::Value v;
  EXPECT_FALSE(parse(p.programText, v));
  p.initProgram();
  // The settings and declaration entries take ids 1 and 2 again, whereas clearProgram alone left
  // the count at 1.
  EXPECT_EQ(p.nextId, 3);
  p.endProgram();
  p.endProgram();  // closed twice
  EXPECT_FALSE(parse(p.programText, v));
}
