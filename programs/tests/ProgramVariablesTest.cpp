// Program variables and conditions against a real "zorvSHM" block (smart IO
// image, direct variables) and a real Modbus server on loopback.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "programs/Program.h"
#include "programs/tests/support/IoRig.h"

using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using TOLMZorv::SharedData::DirectVariable;
using ZorvProgramTesting::ioRig;

namespace {

// GoogleTest builds this fixture anew for each test, so a test may change the program's variables
// freely. The rig is only borrowed: the constructor reconnects it but resets no inputs, registers
// or direct variables, so each test first writes the values it is going to read.
class ProgramVariables : public ::testing::Test {
 protected:
  ProgramVariables() : rig(ioRig()) {
    rig.reconnect();
    program.setShmemManager(&rig.shm);
    // The second "count" (99) is a deliberate duplicate, which shows that a lookup stops at the
    // first match. Position matters too, since the constructor renames the entry at index 3.
    program.variables = {Variable("count", 3), Variable("ratio", 0.5), Variable("name", VAR_TEXT, "abc"),
                         Variable("mirror", VAR_ADDRESS, "0"), Variable("count", 99)};
    // For a VAR_ADDRESS variable the name is the address. After this line the entry is found as
    // "I010" and no longer as "mirror", and its reads and writes go to integer variable 10.
    copyText(program.variables[3].name, "I010");
  }

  ZorvProgramTesting::IoRig& rig;
  Program program;
};

// Despite the name, this also builds references (variables, addresses, smart inputs). The text is
// then a name, an address or an index that still has to be resolved.
Operand constant(int kind, const char* text) { return Operand(kind, text); }

}  // namespace

// The match must be exact: "3" and not "99" shows that the first duplicate wins, while a different
// case, a mere prefix and a null name each give null instead of a crash.
TEST_F(ProgramVariables, FindVariableTakesTheFirstExactName) {
  ASSERT_NE(program.findVariable("count"), nullptr);
  EXPECT_STREQ(program.findVariable("count")->value, "3");
  EXPECT_EQ(program.findVariable("Count"), nullptr);
  EXPECT_EQ(program.findVariable("coun"), nullptr);
  EXPECT_EQ(program.findVariable(nullptr), nullptr);
}

TEST_F(ProgramVariables, DirectVariableValuesAsConstants) {
  struct Case {
    DirectVariable variable;
    int kind;
    const char* text;
  };
  // Integers become plain decimal text and reals get six decimals. The values sit where a wrong
  // width or sign would show: byte 200 would read -56 if signed, and -9000000000 does not fit in
  // 32 bits. The last row, made without a factory, has no known type and must give an invalid
  // operand with empty text.
  const Case cases[] = {
      {DirectVariable::fromByte(200), OPERAND_INT, "200"},
      {DirectVariable::fromWord(-2), OPERAND_INT, "-2"},
      {DirectVariable::fromInt(-70000), OPERAND_INT, "-70000"},
      {DirectVariable::fromLong(-9000000000LL), OPERAND_INT, "-9000000000"},
      {DirectVariable::fromFloat(1.5f), OPERAND_REAL, "1.500000"},
      {DirectVariable::fromDouble(-0.25), OPERAND_REAL, "-0.250000"},
      {DirectVariable{0, 9}, OPERAND_INVALID, ""},
  };
  for (const Case& c : cases) {
    const Operand o = Program::getDirectVarOperand(c.variable);
    EXPECT_EQ(o.type, c.kind) << c.text;
    EXPECT_STREQ(o.value, c.text);
  }
}

TEST_F(ProgramVariables, ConvertToConstantReadsWhatOperandsReferTo) {
  rig.variables.setVar("I010", 41);
  rig.variables.setVar("D003", 2.5);
  // 65000 is above 32767, so the expected text also proves that the register is read unsigned; as
  // a signed 16-bit number it would be -536.
  rig.modbus.setReg(12, 65000);
  // Bit n of the byte is input n, so 0b1000 switches on input 3 and leaves the other seven off.
  rig.io().setSmartDIBits(std::array<uint8_t, 1>{0b1000}.data(), 0, 8);
  rig.io().setSmartAI(2, 40000);

  struct Case {
    Operand in;
    int kind;
    const char* text;
  };
  // A variable operand may take two steps: "I010" is found in the program, then its address is
  // read, giving 41 and not the variable's own text "0". A missing name or an index outside the
  // image gives an invalid operand with empty text, and a plain constant comes back unchanged.
  const Case cases[] = {
      {constant(OPERAND_VARIABLE, "count"), OPERAND_INT, "3"},
      {constant(OPERAND_VARIABLE, "I010"), OPERAND_INT, "41"},  // a type-5 variable reads its address
      {constant(OPERAND_VARIABLE, "missing"), OPERAND_INVALID, ""},
      {constant(OPERAND_ADDRESS, "D003"), OPERAND_REAL, "2.500000"},
      {constant(OPERAND_ADDRESS, "M012"), OPERAND_INT, "65000"},
      {constant(OPERAND_SMART_DI, "3"), OPERAND_DIGITAL, "1"},
      {constant(OPERAND_SMART_DI, "2"), OPERAND_DIGITAL, "0"},
      {constant(OPERAND_SMART_DI, "32"), OPERAND_INVALID, ""},  // outside the image: nothing read
      {constant(OPERAND_SMART_AI, "2"), OPERAND_INT, "40000"},
      {constant(OPERAND_SMART_AI, "-1"), OPERAND_INVALID, ""},
      {constant(OPERAND_BOOL, "true"), OPERAND_BOOL, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.type) + " " + c.in.value);
    const Operand o = program.convertToConstant(c.in);
    EXPECT_EQ(o.type, c.kind);
    EXPECT_STREQ(o.value, c.text);
  }

  // There are two kinds of failure: a read that the server refuses returns an invalid operand,
  // while an address such as Q001 throws, so callers must handle both.
  const Operand unread = program.convertToConstant(constant(OPERAND_ADDRESS, "M031"));  // refused by the server
  EXPECT_EQ(unread.type, OPERAND_INVALID);
  EXPECT_THROW(program.convertToConstant(constant(OPERAND_ADDRESS, "Q001")), std::runtime_error);
}

TEST_F(ProgramVariables, UpdateDirectVariableWritesThrough) {
  Variable* mirror = program.findVariable("I010");
  ASSERT_NE(mirror, nullptr);
  mirror->setValue("-123");
  EXPECT_TRUE(program.updateDirectVariable(mirror));
  EXPECT_EQ(rig.variables.intVar(10), -123);

  // A register holds 16 bits, so 70000 is stored as 70000 - 65536 = 4464, and the call still
  // reports success.
  Variable reg("M020", VAR_ADDRESS, "70000");
  EXPECT_TRUE(program.updateDirectVariable(&reg));
  EXPECT_EQ(rig.modbus.reg(20), 4464);
  Variable refused("M031", VAR_ADDRESS, "1");
  EXPECT_FALSE(program.updateDirectVariable(&refused));

  rig.variables.setVar("I011", 5);
  // The name looks like an address, but the variable's type decides: nothing is written, and the 5
  // stored above must survive.
  Variable plain("I011", 7);  // an integer variable, not an address
  EXPECT_FALSE(program.updateDirectVariable(&plain));
  EXPECT_EQ(rig.variables.intVar(11), 5);

  Variable bad("X010", VAR_ADDRESS, "1");
  EXPECT_THROW(program.updateDirectVariable(&bad), std::runtime_error) << "the interpreter catches it";
}

TEST_F(ProgramVariables, CheckVariableOperand) {
  EXPECT_FALSE(program._checkVariableOperand(constant(-1, "")));
  EXPECT_FALSE(program._checkVariableOperand(constant(-2, "x")));
  EXPECT_TRUE(program._checkVariableOperand(constant(OPERAND_VARIABLE, "ratio")));
  EXPECT_FALSE(program._checkVariableOperand(constant(OPERAND_VARIABLE, "nothing")));
  // Passing this check does not mean the operand can be read: converting an address like this one
  // throws later.
  EXPECT_TRUE(program._checkVariableOperand(constant(OPERAND_ADDRESS, "Q999"))) << "addresses are not checked here";
  EXPECT_TRUE(program._checkVariableOperand(constant(OPERAND_SMART_DI, "3")));
}

TEST_F(ProgramVariables, ComparisonRules) {
  rig.io().setSmartDIBits(std::array<uint8_t, 1>{0b1000}.data(), 0, 8);  // DI 3 on
  rig.io().setSmartAI(0, 200);
  rig.io().setSmartAI(1, 300);
  rig.io().setSmartAI(3, 150);
  rig.variables.setVar("I010", 5);
  rig.modbus.setReg(30, 7);  // M031 is refused by the server

  struct Case {
    Operand left, right;
    int op;
    bool expected;
    const char* why;
  };
  const Operand i10 = constant(OPERAND_INT, "10"), i9 = constant(OPERAND_INT, "9");
  // Rules worth knowing before changing the comparison: for texts, "greater" holds when the left
  // one sorts first. Against a bool, any non-zero number counts as true, but a digital input
  // compares by its value, so an input that is on differs from 2. A failed read equals 0 or the
  // empty text, yet two failed reads are not equal. A missing variable makes even "not equal"
  // false.
  const Case cases[] = {
      {i10, i9, OP_GREATER, true, "integers"},
      {constant(OPERAND_TEXT, "10"), constant(OPERAND_TEXT, "9"), OP_GREATER, true, "texts: 10 sorts before 9"},
      {constant(OPERAND_TEXT, "9"), constant(OPERAND_TEXT, "10"), OP_GREATER, false, "texts"},
      {constant(OPERAND_TEXT, "abc"), constant(OPERAND_TEXT, "abc"), OP_LESS_EQUAL, true, "equal texts"},
      {constant(OPERAND_INT, "12abc"), constant(OPERAND_INT, "12"), OP_EQUAL, true, "leading number"},
      {constant(OPERAND_INT, "x"), constant(OPERAND_INT, "0"), OP_EQUAL, true, "no number reads 0"},
      {constant(OPERAND_REAL, "0.100000"), constant(OPERAND_INT, "0"), OP_GREATER_EQUAL, true, "rule 9"},
      {constant(OPERAND_REAL, "0.5"), constant(OPERAND_REAL, "0.5"), OP_NOT_EQUAL, false, "reals"},
      {constant(OPERAND_BOOL, "true"), constant(OPERAND_INT, "2"), OP_EQUAL, true, "bool against non-zero"},
      {constant(OPERAND_BOOL, "true"), constant(OPERAND_INT, "2"), OP_LESS, false, "bool: 4 means differ"},
      {constant(OPERAND_INT, "2"), constant(OPERAND_BOOL, "true"), OP_EQUAL, true, "swapped"},
      {constant(OPERAND_INT, "2"), constant(OPERAND_BOOL, "true"), OP_LESS, false, "swapped"},
      {constant(OPERAND_BOOL, "false"), constant(OPERAND_BOOL, "false"), OP_GREATER_EQUAL, true, "bools"},
      {constant(OPERAND_BOOL, "false"), constant(OPERAND_BOOL, "false"), OP_GREATER, false, "bools"},
      {constant(OPERAND_SMART_DI, "3"), constant(OPERAND_INT, "1"), OP_EQUAL, true, "DI on"},
      {constant(OPERAND_SMART_DI, "3"), constant(OPERAND_INT, "2"), OP_EQUAL, false, "DI against 2"},
      {constant(OPERAND_SMART_DI, "3"), constant(OPERAND_INT, "2"), OP_NOT_EQUAL, true, "DI against 2"},
      {constant(OPERAND_SMART_DI, "3"), constant(OPERAND_SMART_DI, "2"), OP_NOT_EQUAL, true, "two DIs"},
      {constant(OPERAND_INT, "100"), constant(OPERAND_SMART_AI, "3"), OP_GREATER, true, "AI 150 greater than 100"},
      {constant(OPERAND_SMART_AI, "0"), constant(OPERAND_SMART_AI, "1"), OP_LESS, true, "AI 200 < 300"},
      {constant(OPERAND_SMART_AI, "0"), constant(OPERAND_SMART_AI, "1"), OP_GREATER_EQUAL, false, "AIs"},
      {constant(OPERAND_DIGITAL, "1"), constant(OPERAND_DIGITAL, "1"), OP_EQUAL, false, "digital values"},
      {i10, i10, OP_ELSE, false, "operator 6"},
      {i10, i10, 99, false, "unknown operator"},
      {constant(OPERAND_VARIABLE, "I010"), constant(OPERAND_INT, "5"), OP_EQUAL, true, "type-5 variable"},
      {constant(OPERAND_VARIABLE, "count"), constant(OPERAND_VARIABLE, "ratio"), OP_GREATER, true, "3 > 0.5"},
      {constant(OPERAND_VARIABLE, "name"), constant(OPERAND_TEXT, "abd"), OP_GREATER, true, "text variable"},
      {constant(OPERAND_VARIABLE, "missing"), i10, OP_NOT_EQUAL, false, "missing variable"},
      {i10, constant(OPERAND_VARIABLE, "missing"), OP_NOT_EQUAL, false, "missing variable right"},
      {constant(OPERAND_ADDRESS, "M030"), constant(OPERAND_INT, "7"), OP_EQUAL, true, "Modbus register"},
      {constant(OPERAND_ADDRESS, "M031"), constant(OPERAND_INT, "0"), OP_EQUAL, true, "failed read compares as 0"},
      {constant(OPERAND_ADDRESS, "M031"), constant(OPERAND_TEXT, ""), OP_EQUAL, true, "as the empty text"},
      {constant(OPERAND_ADDRESS, "M031"), constant(OPERAND_ADDRESS, "M031"), OP_EQUAL, false, "two invalid"},
      {constant(OPERAND_ADDRESS, "I010"), constant(OPERAND_ADDRESS, "M030"), OP_LESS, true, "5 < 7"},
      {constant(OPERAND_TEXT, "abc"), i10, OP_NOT_EQUAL, true, "text against a number"},
      {constant(OPERAND_SMART_DI, "40"), constant(OPERAND_INT, "0"), OP_EQUAL, false, "DI outside the image"},
      {constant(-1, ""), constant(-1, ""), OP_EQUAL, false, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(program._checkConditional(c.left, c.right, c.op), c.expected);
  }
}

TEST_F(ProgramVariables, DigitalInputPattern) {
  rig.io().setSmartDIBits(std::array<uint8_t, 1>{0b0101}.data(), 0, 8);  // DI 0 and 2 on
  ::testing::internal::CaptureStdout();
  // An empty pattern holds, and prints just the heading line.
  EXPECT_TRUE(program._checkDIConditional({}));
  EXPECT_TRUE(program._checkDIConditional({{0, true}, {1, false}, {2, true}}));
  // Input 1 is off but wanted on, so checking stops there. The expected output proves it: each
  // entry reads {index/wanted=actual}, input 2 is not printed, and the line has no newline.
  EXPECT_FALSE(program._checkDIConditional({{0, true}, {1, true}, {2, true}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Program::checkDIConditional(): \n"
            "Program::checkDIConditional(): {0/1=1}, {1/0=0}, {2/1=1}, \n"
            "Program::checkDIConditional(): {0/1=1}, {1/1=0}, ");
}
