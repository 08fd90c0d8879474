/*
 * Checks reads and writes of typed variables kept in one shared memory block and addressed by a
 * letter and three digits, or by type and index. The fixture makes a block and a manager for each
 * test; the peer program opens the same block by name, so a value stored by one process is read
 * back by the other or straight from the object's file. The cases fix the byte offsets, the
 * accepted address texts, the conversions and the error texts. Blocks too small for some areas
 * come last, without the fixture.
 */
#include "framework/DirectVariable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>

#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using TOLMFramework::ShmemManager;
using TOLMZorv::SharedData::DirectVariable;
using TOLMZorv::SharedData::DirectVariableManager;

namespace {
// The highest area ends at 0x785000 + 1000 * 8 = 0x786F40, inside these 0x1000000 bytes, so all
// six areas are bound.
constexpr uint32_t kZorvShmSize = 16 * 1024 * 1024;

// Answers "" when nothing was thrown, so a comparison with an error text fails then too.
// Exceptions not derived from std::runtime_error pass through to the test.
std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class DirectVariableTest : public ::testing::Test {
 protected:
  // The block must exist before a peer starts: the peer exits with 3 if its own call had to create
  // it.
  void SetUp() override {
    shm = std::make_unique<ShmemManager>(shmem_create_or_open("zorvSHM", kZorvShmSize));
    vars = std::make_unique<DirectVariableManager>(*shm);
  }
  void TearDown() override {
    // The manager was built on *shm, so it goes first.
    vars.reset();
    shm.reset();
    ZorvTesting::removePrefixedObjects();
  }
  // Runs the peer process and answers what it printed.
  std::string peer(const std::vector<std::string>& args, int expectStatus = 0) {
    const std::string out = ZorvTesting::homeDir() + "/dv-peer.txt";
    std::vector<std::string> all = {"zorvSHM", std::to_string(kZorvShmSize)};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(ZorvTesting::runProgram(DV_PEER, all, out), expectStatus);
    std::string text = ZorvTesting::readFile(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The bytes of the block as another reader sees them: the object's file.
  std::string rawBytes(uint32_t offset, size_t n) {
    std::ifstream f("/dev/shm/" + TOLMPlatform::Settings::objectName("zorvSHM"), std::ios::binary);
    // The data starts 64 bytes into the object, so offset 0x782000 is read at file position
    // 0x782040.
    f.seekg(64 + offset);
    std::string bytes(n, '\0');
    f.read(&bytes[0], n);
    return bytes;
  }
  std::unique_ptr<ShmemManager> shm;
  std::unique_ptr<DirectVariableManager> vars;
};
}  // namespace

TEST_F(DirectVariableTest, ValuesCrossProcessesAtTheirOffsets) {
  vars->setVar("B001", 200);
  vars->setVar("W002", short(-1234));
  vars->setVar("I003", 123456789);
  vars->setVar("L004", 0x0123456789ABCDEFLL);
  vars->setVar("F005", 1.5f);
  vars->setVar("D006", -2.25);
  EXPECT_EQ(peer({"get", "B001"}), "200");
  EXPECT_EQ(peer({"get", "W002"}), "-1234");
  EXPECT_EQ(peer({"get", "I003"}), "123456789");
  EXPECT_EQ(peer({"get", "L004"}), "81985529216486895");
  EXPECT_EQ(peer({"get", "F005"}), "1.500000");
  EXPECT_EQ(peer({"get", "D006"}), "-2.250000");

  // Now the other way round: the peer converts the texts and stores them, and this process reads
  // the result. Index 999 is the last element of an area.
  peer({"set", "D999", "3.5"});
  peer({"set", "L000", "-5"});
  peer({"set", "W999", "-2"});
  peer({"set", "I500", "7"});
  peer({"set", "F999", "0.25"});
  peer({"set", "B999", "255"});
  EXPECT_EQ(vars->doubleVar(999), 3.5);
  EXPECT_EQ(vars->longVar(0), -5);
  // These locals supply the expected bytes in the machine's own order. An element lies at area
  // start + index * element size: W999 is at 0x780400 + 1998 = 0x780BCE.
  const double d = 3.5;
  const int64_t l = -5;
  const int16_t w = -2;
  const int32_t i = 7;
  const float f = 0.25f;
  EXPECT_EQ(rawBytes(0x785000 + 999 * 8, 8), std::string(reinterpret_cast<const char*>(&d), 8));
  EXPECT_EQ(rawBytes(0x782000, 8), std::string(reinterpret_cast<const char*>(&l), 8));
  EXPECT_EQ(rawBytes(0x780400 + 999 * 2, 2), std::string(reinterpret_cast<const char*>(&w), 2));
  EXPECT_EQ(rawBytes(0x781000 + 500 * 4, 4), std::string(reinterpret_cast<const char*>(&i), 4));
  EXPECT_EQ(rawBytes(0x784000 + 999 * 4, 4), std::string(reinterpret_cast<const char*>(&f), 4));
  EXPECT_EQ(rawBytes(0x780000 + 999, 1), "\xff");
  EXPECT_EQ(peer({"get", "X123"}, 4), "error: Invalid Address");
}

TEST_F(DirectVariableTest, AddressTexts) {
  // type is the area number, 0 to 5 for B, W, I, L, F and D, or -1 for a text that must be
  // refused: lower case, wrong length, blanks, an unknown letter or a non-digit.
  struct Row {
    const char* text;
    int type;
  } rows[] = {{"B000", 0},   {"W123", 1},  {"I500", 2}, {"L001", 3},   {"F010", 4},
              {"D999", 5},   {"b000", -1}, {"B00", -1}, {"B0000", -1}, {" B000", -1},
              {"B000 ", -1}, {"X123", -1}, {"", -1},    {"B0a0", -1},  {"B-01", -1}};
  for (const auto& row : rows) {
    EXPECT_EQ(DirectVariableManager::checkStrAddrValid(row.text), row.type) << row.text;
    EXPECT_EQ(vars->_checkStrAddrValid(row.text), row.type >= 0) << row.text;
    // A bad text is refused in two ways: varPtr answers a null pointer, which its callers must
    // test for, while getVar and setVar throw.
    if (row.type < 0) {
      EXPECT_EQ(vars->varPtr(row.text), nullptr) << row.text;
      EXPECT_EQ(thrownMessage([&] { vars->getVar(row.text); }), "Invalid Address") << row.text;
      EXPECT_EQ(thrownMessage([&] { vars->setVar(row.text, 1); }), "Invalid Address") << row.text;
      EXPECT_EQ(thrownMessage([&] { vars->setVar(row.text, std::string("1")); }), "Invalid Address");
    }
  }
  EXPECT_EQ(vars->varPtr("D999"), shm->data + 0x785000 + 999 * 8);
  EXPECT_EQ(vars->varPtr("B000"), shm->data + 0x780000);
  EXPECT_EQ(static_cast<void*>(&vars->wordVar(3)), shm->data + 0x780400 + 6);
  // Each pair is two names for the same storage, so a write through one is seen through the other.
  EXPECT_EQ(static_cast<void*>(&vars->dwordVar(3)), static_cast<void*>(&vars->intVar(3)));
  EXPECT_EQ(static_cast<void*>(&vars->lwordVar(3)), static_cast<void*>(&vars->longVar(3)));
  EXPECT_EQ(static_cast<void*>(&vars->dfloatVar(3)), static_cast<void*>(&vars->doubleVar(3)));
  // Valid indexes run from 0 to 999; these are the nearest values outside.
  for (int bad : {1000, -1}) {
    EXPECT_EQ(thrownMessage([&] { vars->byteVar(bad); }), "Invalid Address");
    EXPECT_EQ(thrownMessage([&] { vars->doubleVar(bad); }), "Invalid Address");
  }
}

// Integers keep their low bits: 300 into a byte gives 300 - 256 = 44, and 70000 into a word gives
// 70000 - 65536 = 4464. Floating values bound for an integer area are cut toward zero and clamped,
// so 1e6f into a byte gives 255, and NaN gives 0. Text is read up to the first character that does
// not fit: "12abc" gives 12 and "abc" gives 0.
TEST_F(DirectVariableTest, Conversions) {
  struct Row {
    const char* address;
    std::function<void()> set;
    const char* text;
  } rows[] = {
      {"B001", [&] { vars->setVar("B001", 300); }, "44"},
      {"B001", [&] { vars->setVar("B001", std::string("300")); }, "44"},
      {"B002", [&] { vars->setVar("B002", short(-1)); }, "255"},
      {"B003", [&] { vars->setVar("B003", -3.5); }, "0"},
      {"B004", [&] { vars->setVar("B004", 1e6f); }, "255"},
      {"I005", [&] { vars->setVar("I005", std::string("12abc")); }, "12"},
      {"I006", [&] { vars->setVar("I006", std::string("300000000000")); }, "2147483647"},
      {"I007", [&] { vars->setVar("I007", 1e10); }, "2147483647"},
      {"I008", [&] { vars->setVar("I008", -1e10); }, "-2147483648"},
      {"I009", [&] { vars->setVar("I009", 4294967297LL); }, "1"},
      {"D005", [&] { vars->setVar("D005", std::string("abc")); }, "0.000000"},
      {"D006", [&] { vars->setVar("D006", 7); }, "7.000000"},
      {"W010", [&] { vars->setVar("W010", 2.9f); }, "2"},
      {"W011", [&] { vars->setVar("W011", -2.9); }, "-2"},
      {"W012", [&] { vars->setVar("W012", std::nan("")); }, "0"},
      {"W013", [&] { vars->setVar("W013", 70000); }, "4464"},
      {"W014", [&] { vars->setVar("W014", std::string("-1")); }, "-1"},
      {"F000", [&] { vars->setVar("F000", 0.25); }, "0.250000"},
      {"F001", [&] { vars->setVar("F001", std::string("1.5xyz")); }, "1.500000"},
      {"F002", [&] { vars->setVar("F002", 1e300); }, "inf"},
      {"F003", [&] { vars->setVar("F003", -1e300); }, "-inf"},
      {"L000", [&] { vars->setVar("L000", -5); }, "-5"},
      {"L001", [&] { vars->setVar("L001", uint8_t(200)); }, "200"},
      {"L002", [&] { vars->setVar("L002", 1e300); }, "9223372036854775807"},
      {"L003", [&] { vars->setVar("L003", std::string("-9000000000")); }, "-9000000000"},
      {"L004", [&] { vars->setVar("L004", std::nan("")); }, "0"},
  };
  for (const auto& row : rows) {
    // Each store is checked at once, because two rows share B001.
    row.set();
    EXPECT_EQ(vars->getVarAsStringValue(row.address), row.text) << row.address;
  }
  // 0.1 as a double differs from 0.1f, so the comparison needs the float to which the store
  // narrows it.
  const float f = 0.1f;
  vars->setVar("F010", 0.1);
  EXPECT_EQ(vars->floatVar(10), f);
  EXPECT_EQ(vars->getVar("F010").asFloat(), f);
  EXPECT_EQ(vars->getVar("F010").type, 4);
  EXPECT_EQ(vars->getVar("W010").value, 2u);
  // value holds the raw bits without sign extension: -2 as a word reads back as 0xFFFE.
  vars->setVar("W015", short(-2));
  EXPECT_EQ(vars->getVar("W015").value, 0xFFFEu);
}

TEST_F(DirectVariableTest, StoresRawValuesByIndexAndPointer) {
  vars->setVar(DirectVariable::fromLong(-7), 999);
  EXPECT_EQ(vars->longVar(999), -7);
  // Type 1 is a word, so only the low two bytes are stored. Word 21 staying 0 shows that the upper
  // bytes did not spill into the neighbour.
  vars->setVar(DirectVariable{0x11223344AABBCCDDull, 1}, 20);
  EXPECT_EQ(vars->wordVar(20), int16_t(0xCCDD));
  EXPECT_EQ(vars->wordVar(21), 0);
  vars->setVar(DirectVariable::fromDouble(0.5), 0);
  EXPECT_EQ(vars->doubleVar(0), 0.5);
  EXPECT_EQ(thrownMessage([&] { vars->setVar(DirectVariable::fromByte(1), 1000); }), "Invalid Address");
  EXPECT_EQ(thrownMessage([&] { vars->setVar(DirectVariable{1, 6}, 0); }), "Invalid Address Type");
  EXPECT_EQ(thrownMessage([&] { vars->setVar(DirectVariable{1, -1}, 0); }), "Invalid Address Type");

  const double d = 6.25;
  // The bytes behind the pointer are copied as they are, so it must lead to a whole element of the
  // area: 8 bytes for D, 4 for F.
  vars->setVarByPtr("D100", &d);
  EXPECT_EQ(vars->doubleVar(100), 6.25);
  const uint32_t bits = 0x40490fdb;  // float pi, stored unconverted
  vars->setVarByPtr("F100", &bits);
  EXPECT_FLOAT_EQ(vars->floatVar(100), 3.14159265f);
}

TEST(DirectVariableAreasTest, OnlyAreasThatFitAreBound) {
  ShmemManager small(shmem_create_or_open("dvSmall", 0x781000 + 3999));
  DirectVariableManager vars(small);
  vars.setVar("B999", 1);
  vars.setVar("W999", 2);
  EXPECT_EQ(vars.byteVar(999), 1);
  EXPECT_EQ(vars.wordVar(999), 2);
  for (const char* a : {"I000", "L000", "F000", "D000"}) {
    EXPECT_EQ(thrownMessage([&] { vars.getVar(a); }), "Cannot Refer Shared Memory") << a;
    // Unlike a bad address text, an unbound area makes varPtr throw instead of answering null.
    EXPECT_EQ(thrownMessage([&] { vars.varPtr(a); }), "Cannot Refer Shared Memory") << a;
  }
  // The area test comes before the index test.
  EXPECT_EQ(thrownMessage([&] { vars.intVar(1000); }), "Cannot Refer Shared Memory");
  EXPECT_EQ(thrownMessage([&] { vars.setVar(DirectVariable::fromInt(1), 0); }), "Cannot Refer Shared Memory");

  // Sixteen bytes hold no area, yet the manager can be built; the error comes with the first
  // access.
  ShmemManager none(shmem_create_or_open("dvNone", 16));
  DirectVariableManager nothing(none);
  EXPECT_EQ(thrownMessage([&] { nothing.byteVar(0); }), "Cannot Refer Shared Memory");
  ZorvTesting::removePrefixedObjects();
}
