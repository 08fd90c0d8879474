// The records of "zorvSHM" as another process sees them: written through the
// record types, read back as raw little-endian bytes at the fixed offsets.
#include "control_task/records/RobotSharedData.h"

#include <gtest/gtest.h>

#include <cstring>

#include "framework/ShmemManager.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv::SharedData;

namespace {
// Pins the byte layout of the block: a field is written through its record type and read back at
// an offset spelled out as a number, so a moved field or a changed offset constant fails a check.
// rawAt copies the bytes out with memcpy, which needs no alignment at the offset. The second test
// covers resetEmergencyData, which works on two records at once, the one in the block and the
// caller's own copy.
template <typename T>
T rawAt(const unsigned char* data, uint32_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

class RobotSharedDataTest : public ::testing::Test {
 protected:
  void TearDown() override { ZorvTesting::removePrefixedObjects(); }
};
}  // namespace

TEST_F(RobotSharedDataTest, RecordsLandAtTheirBlockOffsets) {
  TOLMFramework::ShmemManager shm(kZorvShmBlock, kZorvShmSize);
  ASSERT_EQ(shm.size, 0x1000000u);

  auto& rt = shm.getRefObjByAddr<RobotRTSharedData>(kRobotRTOffset);
  rt.time = 1.5;
  rt.ecatWorst = 0x1122334455667788ull;
  rt.slaveCount = 8;
  EXPECT_EQ(rawAt<double>(shm.data, 0), 1.5);
  EXPECT_EQ(rawAt<uint64_t>(shm.data, 48), 0x1122334455667788ull);
  EXPECT_EQ(shm.data[48], 0x88);  // little-endian
  EXPECT_EQ(rawAt<int32_t>(shm.data, 60), 8);

  auto& motor = shm.getRefObjByAddr<RobotMotorSharedData>(kRobotMotorOffset);
  motor.statusWord[5] = 0x1237;
  motor.errorCode[0] = 0x2310;
  motor.monitorMax[9] = 3.25;
  // Ten 16-bit status words fill bytes 0 to 19 and ten error codes bytes 20 to 39, so monitorMax
  // starts at 40 and its element 9 lies 9 * 8 = 72 further on.
  EXPECT_EQ(rawAt<uint16_t>(shm.data, 0x64000 + 10), 0x1237);
  EXPECT_EQ(rawAt<uint16_t>(shm.data, 0x64000 + 20), 0x2310);
  EXPECT_EQ(rawAt<double>(shm.data, 0x64000 + 40 + 72), 3.25);

  auto& ctl = shm.getRefObjByAddr<RobotControlSharedData>(kRobotControlOffset);
  ctl.cmode = 7;
  ctl.q[1] = 0.25;
  ctl.pddotref[5] = -2.0;
  ctl.Fext[0] = 9.0;
  ctl.brake[9] = 1;
  EXPECT_EQ(rawAt<int32_t>(shm.data, 0x80000 + 8), 7);
  EXPECT_EQ(rawAt<double>(shm.data, 0x80000 + 16 + 8), 0.25);
  EXPECT_EQ(rawAt<double>(shm.data, 0x80000 + 1072 + 40), -2.0);
  EXPECT_EQ(rawAt<double>(shm.data, 0x80000 + 1520), 9.0);
  EXPECT_EQ(rawAt<int32_t>(shm.data, 0x80000 + 1644), 1);

  auto& status = shm.getRefObjByAddr<RobotStatusRecord>(kRobotStatusOffset);
  status.controlTaskRunning = 1;
  status.programState = 2;
  EXPECT_EQ(shm.data[0x62000], 1);
  EXPECT_EQ(shm.data[0x62008], 2);
  auto& cs = shm.getRefObjByAddr<ControlStatusRecord>(kControlStatusOffset);
  cs.isDirectTeaching = 1;
  EXPECT_EQ(shm.data[0x6300A], 1);

  auto& info = shm.getRefObjByAddr<RobotSystemInfoRecord>(kSystemInfoOffset);
  std::strcpy(info.robotSN, "SN-42");
  info.zeroPosition[5] = -3;
  info.count2 = 6;
  EXPECT_STREQ(reinterpret_cast<const char*>(shm.data + 0x65200), "SN-42");
  // Elements take eight bytes, so element 5 lies 5 * 8 = 40 past the array's start at 0xD80; the
  // negative value also checks the sign across all 64 bits.
  EXPECT_EQ(rawAt<int64_t>(shm.data, 0x65000 + 0xD80 + 40), -3);
  EXPECT_EQ(rawAt<int32_t>(shm.data, 0x65000 + 0xDD8), 6);

  auto& ft = shm.getRefObjByAddr<FTSensorRecord>(kFTSensorOffset);
  ft.sensor[1].raw[0] = -5;
  ft.sensor[1].value[5] = 0.5;
  EXPECT_EQ(rawAt<int16_t>(shm.data, 0x381000 + 60), -5);
  // The second sensor's six raw words take bytes 60 to 71 and its values follow at 72 without a
  // gap, which puts value[5] at 72 + 40 = 112.
  EXPECT_EQ(rawAt<double>(shm.data, 0x381000 + 72 + 40), 0.5);
  // The last byte of the force/torque record is inside the block.
  EXPECT_TRUE(shm.fits(kFTSensorOffset, sizeof(FTSensorRecord)));
}

TEST_F(RobotSharedDataTest, ResetEmergencyClearsRecordAndBlockWhenItFits) {
  TOLMFramework::ShmemManager shm(kZorvShmBlock, kZorvShmSize);
  auto& shared = shm.getRefObjByAddr<RobotEmergencySharedData>(kEmergencyOffset);
  shared.code = 6;
  shared.args[2] = 3;
  shared.time = 12.0;
  std::strcpy(shared.text, "bus");
  RobotEmergencySharedData mine{};
  mine.code = 2;
  mine.values[1] = 4.0;
  std::strcpy(mine.text, "kept");

  resetEmergencyData(shm, mine);
  EXPECT_EQ(mine.code, -1);
  EXPECT_EQ(mine.values[1], 0.0);
  EXPECT_STREQ(mine.text, "kept");  // the caller's text stays
  EXPECT_EQ(rawAt<int32_t>(shm.data, 0x61000), -1);
  // The first four of the record's 304 bytes hold the code -1; the other 300 must be zero, so here
  // the text "bus" goes too, unlike the caller's text.
  for (uint32_t i = 4; i < 304; ++i) ASSERT_EQ(shm.data[0x61000 + i], 0) << "byte " << i;

  // A block one byte short of the record is left alone; the copy still resets.
  TOLMFramework::ShmemManager small("zorvSmall", 0x61000 + 303);
  // A marker on the first byte of the code: writing -1 there would turn it into 0xFF.
  small.data[0x61000] = 0x55;
  // Set again because the first reset left -1, with which the next check would pass even if
  // nothing were reset.
  mine.code = 4;
  resetEmergencyData(small, mine);
  EXPECT_EQ(mine.code, -1);
  EXPECT_EQ(small.data[0x61000], 0x55);
}
