// The EtherCAT interface against the simulated bus: the bus start-up with
// what it registers and sets up, every failure row with its messages on its
// stream, the object-id buffers end to end through the boards, and a bare
// loop that enables a drive and moves a joint by the counts the dynamics
// give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/tests/hw/BareLoop.h"
#include "platform/Markup.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace {

using TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7;
using ZorvHardwareTesting::BareLoop;
using ZorvSimulation::SimulatedBus;
using ZorvSimulation::SimulatedRobot;

// Keeps the two output streams apart, because the failure rows compare each stream exactly and so
// also check which stream a message went to.
struct InitRun {
  int result;
  std::string out, err;
};

// Runs init with both streams captured. GoogleTest allows one capture per stream at a time, so
// both are ended here before returning and the function can be called again for the next row.
InitRun runInit(SystemInterface_EtherCAT_TOLM_Zorv7& si, int8_t mode = 10, uint32_t period = 250000) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  InitRun r;
  r.result = si.init(mode, period);
  // The "Activating master..." text ends without a newline, so it can still sit in the stdio
  // buffer; it is flushed before the capture is read.
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

class SystemInterfaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test whose init failed or never ran has a null master and skips the release. The release
    // comes before the misuses are read, so a misuse it causes is counted too.
    if (si.master) si.releaseMaster();
    const auto misuses = bus.misuses();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(misuses.empty()) << misuses.front();
  }
  // The bus is declared before the interface: members are destroyed in reverse order, so it
  // outlives the interface that uses it.
  SimulatedBus bus{SimulatedRobot::standard()};
  SystemInterface_EtherCAT_TOLM_Zorv7 si;
};

TEST_F(SystemInterfaceTest, InitStartsTheBus) {
  const InitRun r = runInit(si, 10, 250000);
  ASSERT_EQ(r.result, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Activating master...");
  EXPECT_EQ(r.err, "");
  ASSERT_NE(si.master, nullptr);
  EXPECT_NE(si.outputDomainPd, nullptr);
  EXPECT_NE(si.inputDomainPd, nullptr);
  EXPECT_EQ(si.periodNs, 250000u);

  const ec_master* m = bus.master();
  ASSERT_EQ(m->configs.size(), 8u);
  const unsigned vendor = TOLMPlatform::Settings::ethercatVendorId();
  // Configurations are made in this order, not by bus position: the drives at 1 to 6 come first,
  // then the board at 0, then the one at 7. Index i below is therefore a place in this list;
  // configs[6], for example, is position 0.
  const int order[8] = {1, 2, 3, 4, 5, 6, 0, 7};
  const uint32_t products[8] = {0x30000000, 0x30000000, 0x30000000, 0x30000000,
                                0x30000000, 0x30000000, 0x40000000, 0x10000007};
  for (int i = 0; i < 8; ++i) {
    const ec_slave_config& c = *m->configs[i];
    EXPECT_EQ(c.position, order[i]);
    EXPECT_EQ(c.alias, 0);
    EXPECT_EQ(c.vendor, vendor);
    EXPECT_EQ(c.product, products[i]);
    EXPECT_TRUE(c.dc.given);
    EXPECT_EQ(c.dc.assignActivate, 0x0300);
    EXPECT_EQ(c.dc.sync0Cycle, 250000u);
    EXPECT_EQ(c.dc.sync0Shift, 0);
    EXPECT_EQ(c.dc.sync1Cycle, 0u);
    const bool isDrive = products[i] == 0x30000000;
    ASSERT_EQ(c.requests.size(), isDrive ? 4u : 0u);
    const uint16_t indexes[4] = {0x603F, 0x609A, 0x60B1, 0x607C};
    for (size_t k = 0; k < c.requests.size(); ++k) {
      EXPECT_EQ(c.requests[k]->index, indexes[k]);
      EXPECT_EQ(c.requests[k]->subindex, 0);
      EXPECT_EQ(c.requests[k]->size, k == 0 ? 2u : 4u);
      EXPECT_EQ(c.requests[k]->timeoutMs.load(), 500u);
      // The interface's drive array counts from 0, so drive[0] is the board at position 1. The
      // pointers are compared, which shows that request k in the interface is the very object made
      // for that drive, in the order of indexes.
      EXPECT_EQ(si.drive[i].sdoRequest[k], c.requests[k].get());
    }
  }
  EXPECT_EQ(bus.referenceClockPosition(), 0);

  // 57 outputs then 65 inputs: drives 1-6, the IO module, the end-tool board.
  struct Entry {
    int domain;
    uint16_t position, index;
    uint8_t sub;
  };
  std::vector<Entry> expected;
  // Each domain lists five entries for each of six drives and then the two boards' own: 30 + 20 +
  // 7 = 57 outputs, and 30 + 25 + 10 = 65 inputs. The order matters, since the registrations are
  // compared one by one.
  for (int d = 0; d < 2; ++d) {
    for (uint16_t p = 1; p <= 6; ++p)
      for (uint16_t idx : d == 0 ? std::vector<uint16_t>{0x6040, 0x607A, 0x60FF, 0x6071, 0x6060}
                                 : std::vector<uint16_t>{0x6041, 0x6064, 0x606C, 0x6077, 0x6061})
        expected.push_back({d, p, idx, 0});
    for (int s = 1; s <= (d == 0 ? 20 : 25); ++s)
      expected.push_back({d, 0, static_cast<uint16_t>(d == 0 ? 0x7100 : 0x6100), static_cast<uint8_t>(s)});
    for (int s = 1; s <= (d == 0 ? 7 : 10); ++s)
      expected.push_back({d, 7, static_cast<uint16_t>(d == 0 ? 0x7000 : 0x6000), static_cast<uint8_t>(s)});
  }
  ASSERT_EQ(expected.size(), 122u);
  ASSERT_EQ(bus.registrations().size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const auto& got = bus.registrations()[k];
    EXPECT_EQ(got.domain, expected[k].domain) << k;
    EXPECT_EQ(got.position, expected[k].position) << k;
    EXPECT_EQ(got.index, expected[k].index) << k;
    EXPECT_EQ(got.subindex, expected[k].sub) << k;
  }
  EXPECT_EQ(si.outputRegCount, 57);
  EXPECT_EQ(si.inputRegCount, 65);
  EXPECT_EQ(si.outputRegs[57].index, 0);  // the all-zero end
  // The inputs start at registration 57. drive[2] is the third drive, so ten entries of two drives
  // come before its own, and its entry 1 (0x6064) is number 57 + 10 + 1.
  EXPECT_EQ(si.drive[2].inputOffset[1], bus.registrations()[57 + 11].offset);

  // The mode went to the six drives only, and into the per-slave arrays.
  ASSERT_EQ(bus.downloads().size(), 6u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(bus.downloads()[k].position, k + 1);
    EXPECT_EQ(bus.downloads()[k].index, 0x6060);
    EXPECT_EQ(bus.downloads()[k].data, std::vector<uint8_t>{10});
    EXPECT_EQ(bus.modeOfOperation(k + 1), 10);
  }
  // These arrays are indexed by bus position and have eight elements. The mode is stored for
  // positions 0 and 7 as well, although no download went to them.
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(si.operationMode[p], 10);
    EXPECT_EQ(si.servoOnRequest[p], 0);
    EXPECT_EQ(si.slaveReady[p], 0);
  }
  // The boards come up in OP.
  BareLoop loop(si);
  loop.ticks(20);
  // This 8 is a bit mask and the one on the next line a count. The master ORs the states of its
  // slaves, with OP as bit 3, so exactly 8 means that no board is still in a lower state.
  EXPECT_EQ(loop.state.al_states, 8u);
  EXPECT_EQ(loop.state.slaves_responding, 8u);
  EXPECT_EQ(bus.applicationTimeReversals(), 0u);
}

TEST_F(SystemInterfaceTest, EveryFailureReleasesOnceAndReports) {
  // One start-up failure: the fault to set on a fresh bus, the exact text expected on each stream,
  // and whether a master had been obtained by then and must be given back.
  struct Row {
    const char* step;
    std::function<void(ZorvSimulation::InitFaults&)> fault;
    const char* out;
    const char* err;
    bool released;
  };
  using F = ZorvSimulation::InitFaults;
  // The slave and PDO faults are chosen by bus position: 0 hits the IO module although it is
  // configured seventh. The domain faults use 0 for RxDomain and 1 for TxDomain. From the
  // activation step on, the expected output starts with "Activating master..." and no newline, so
  // the next message follows on the same line.
  const Row rows[] = {
      {"1 no master", [](F& f) { f.noMaster = true; }, "Release Master!\n", "Unable to get requested master.\n", false},
      {"3.1 drive", [](F& f) { f.slaveConfigFailsAt = 4; },
       "There is no configuration on slave MIROVANTA_DRIVE!\nRelease Master!\n", "init slave failed.\n", true},
      {"3.2 SDO request", [](F& f) { f.sdoRequestFailsAt = 9; }, "Failed to create SDO request.\nRelease Master!\n",
       "init slave failed.\n", true},
      {"3.3 drive PDOs", [](F& f) { f.pdoConfigFailsAt = 6; },
       "Error in configuring PDOs for slave!\nRelease Master!\n", "init slave failed.\n", true},
      {"4 IO module", [](F& f) { f.slaveConfigFailsAt = 0; },
       "There is no configuration on slave MIROVANTA_IO_MODULE!\nRelease Master!\n", "init slave failed.\n", true},
      {"4 IO module PDOs", [](F& f) { f.pdoConfigFailsAt = 0; },
       "Error in configuring PDOs for slave!\nRelease Master!\n", "init slave failed.\n", true},
      {"5 end-tool board", [](F& f) { f.slaveConfigFailsAt = 7; },
       "There is no configuration on slave MIROVANTA_TOOL!\nRelease Master!\n", "init slave failed.\n", true},
      {"5 end-tool PDOs", [](F& f) { f.pdoConfigFailsAt = 7; },
       "Error in configuring PDOs for slave!\nRelease Master!\n", "init slave failed.\n", true},
      {"6 RxDomain", [](F& f) { f.domainCreateFailsAt = 0; }, "Creating RxDomain failed!\nRelease Master!\n",
       "init domain failed.\n", true},
      {"6 TxDomain", [](F& f) { f.domainCreateFailsAt = 1; }, "Creating TxDomain failed!\nRelease Master!\n",
       "init domain failed.\n", true},
      {"7 RxDomain entries", [](F& f) { f.domainRegisterFailsAt = 0; },
       "Failed to register RxDomain entry!\nRelease Master!\n", "init domain failed.\n", true},
      {"7 TxDomain entries", [](F& f) { f.domainRegisterFailsAt = 1; },
       "Failed to register TxDomain entry!\nRelease Master!\n", "init domain failed.\n", true},
      {"9 reference clock", [](F& f) { f.referenceClockError = EPERM; }, "Release Master!\n",
       "Failed to select reference clock: Operation not permitted\nConfig DC failed.\ninit domain failed.\n", true},
      {"12 activation", [](F& f) { f.activateFails = true; }, "Activating master...Release Master!\n",
       "Master Activation failed.\n", true},
      {"13 RxDomain data", [](F& f) { f.domainDataNullAt = 0; },
       "Activating master...Failed to initialize RxDomain data pointer.\nRelease Master!\n",
       "Acquire domains failed.\n", true},
      {"13 TxDomain data", [](F& f) { f.domainDataNullAt = 1; },
       "Activating master...Failed to initialize TxDomain data pointer.\nRelease Master!\n",
       "Acquire domains failed.\n", true},
  };
  for (const Row& row : rows) {
    // A new bus for each row starts its request and release counters at zero, so the checks below
    // can ask for exactly one of each.
    SimulatedBus rowBus(SimulatedRobot::standard());
    row.fault(rowBus.initFaults);
    SystemInterface_EtherCAT_TOLM_Zorv7 rowSi;
    const InitRun r = runInit(rowSi);
    EXPECT_EQ(r.result, -1) << row.step;
    EXPECT_EQ(r.out, row.out) << row.step;
    EXPECT_EQ(r.err, row.err) << row.step;
    EXPECT_EQ(rowSi.master, nullptr) << row.step;
    // With no master obtained both counters stay at 0, even though "Release Master!" is still
    // printed. In the other rows one request must be matched by one release, neither missing nor
    // repeated.
    EXPECT_EQ(rowBus.mastersRequested(), row.released ? 1 : 0) << row.step;
    EXPECT_EQ(rowBus.mastersReleased(), row.released ? 1 : 0) << row.step;
    EXPECT_TRUE(rowBus.misuses().empty()) << row.step;
  }

  // A refused mode download is reported and start-up goes on.
  bus.initFaults.downloadAbort[3] = 0x06010002;
  // This uses the fixture's own bus and interface, which the rows above left alone. The abort code
  // is printed in decimal: 0x06010002 is 100728834.
  const InitRun r = runInit(si);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out,
            "Error in writing (or downloading) SDO (of index 0x6060:0x0) with abort code = 100728834\n"
            "Activating master...");
  // The array holds the mode that was asked for, not what the drive accepted, so it reads 10 while
  // the drive at position 3 is in another mode.
  EXPECT_EQ(si.operationMode[3], 10);
  EXPECT_NE(bus.modeOfOperation(3), 10);
  EXPECT_EQ(bus.modeOfOperation(2), 10);
}

TEST_F(SystemInterfaceTest, BuffersByObjectIdThroughTheBoards) {
  ASSERT_EQ(runInit(si).result, 0);
  BareLoop loop(si);
  loop.ticks(20);
  // Inputs set at the boards, read back by id after the exchange.
  struct In {
    int position;
    int id;
    uint16_t index;
    uint8_t sub;
    int width;
    uint32_t value;
  };
  std::vector<In> inputs;
  for (int s = 1; s <= 25; ++s) {
    const int width = (s >= 5 && s <= 12) ? 2 : 1;
    // An id is the object index followed by the subindex in decimal digits: one hex digit up to 9,
    // two from 10 on. Subindex 9 gives 0x61009 and subindex 25 gives 0x610025, not 0x610019.
    const int id = s <= 9 ? (0x6100 << 4) | s : (0x6100 << 8) | ((s / 10) << 4) | (s % 10);
    // The values differ from one subindex to the next, so an entry read from its neighbour's
    // offset shows up: subindex 5 holds 0x8123 and subindex 25 holds 0x59.
    inputs.push_back({0, id, 0x6100, static_cast<uint8_t>(s), width, width == 2 ? 0x8100u + 7u * s : 0x40u + s});
  }
  for (int s = 1; s <= 10; ++s) {
    const int width = (s >= 3 && s <= 8) ? 2 : 1;
    const int id = s <= 9 ? (0x6000 << 4) | s : (0x6000 << 8) | 0x10;
    inputs.push_back({7, id, 0x6000, static_cast<uint8_t>(s), width, width == 2 ? 0xF000u + 3u * s : 0x90u + s});
  }
  for (const In& in : inputs) ASSERT_TRUE(bus.setInput(in.position, in.index, in.sub, in.value));
  loop.ticks(2);
  for (const In& in : inputs) {
    unsigned char buffer[8 * 4];
    std::memset(buffer, 0xEE, sizeof buffer);
    si.readBuffer(in.id, buffer);
    uint32_t got = 0;
    // A buffer is an array with one element per bus position, each as wide as the entry. A 2-byte
    // value of the board at position 7 therefore lies in bytes 14 and 15, and the loop below
    // checks that the other bytes keep their 0xEE fill.
    std::memcpy(&got, buffer + in.position * in.width, in.width);
    EXPECT_EQ(got, in.value) << std::hex << in.id;
    for (int b = 0; b < 32; ++b) {
      if (b < in.position * in.width || b >= (in.position + 1) * in.width) {
        EXPECT_EQ(buffer[b], 0xEE) << std::hex << in.id;
      }
    }
  }
  // Id 4: the last byte of each, zero-extended into elements 0 and 7.
  uint32_t wide[8];
  std::fill(wide, wide + 8, 0xEEEEEEEEu);
  si.readBuffer(4, wide);
  // The 0xEE fill proves the zero extension: a copy of the low byte alone would leave 0xEEEEEE59
  // here instead of 0x59.
  EXPECT_EQ(wide[0], 0x40u + 25);
  EXPECT_EQ(wide[7], 0x90u + 10);
  for (int e = 1; e <= 6; ++e) EXPECT_EQ(wide[e], 0xEEEEEEEEu);
  // Drive entries fill elements 1-6 only.
  uint16_t sw[8];
  std::fill(sw, sw + 8, 0xEEEE);
  si.readBuffer(0x60410, sw);
  EXPECT_EQ(sw[0], 0xEEEE);
  EXPECT_EQ(sw[7], 0xEEEE);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(sw[j], bus.statusWord(j));
  int32_t pos[8] = {};
  si.readBuffer(0x60640, pos);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(pos[j], bus.actualPosition(j));
  int8_t modes[8] = {};
  si.readBuffer(0x60610, modes);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(modes[j], 10);
  // Ids that name no entry leave the buffer alone.
  for (int id :
       {0x6100A, 0x61000, 0x610026, 0x61001A, 0x610030, 0x60411, 0x6041, 0x600011, 0x71001, 5, 0, -1, 0x1000000}) {
    // The ids tried include a hex digit where a decimal one belongs (0x6100A), subindex 0,
    // subindexes past a board's last (0x610026, 0x600011), an output id (0x71001) and id 5, which
    // is for writing. The buffer is twice the size of the widest eight-element one, so a write
    // beyond that size is seen too.
    unsigned char buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    si.readBuffer(id, buffer);
    for (unsigned char b : buffer) ASSERT_EQ(b, 0xEE) << std::hex << id;
  }

  // Outputs written by id reach the boards.
  struct Out {
    int position;
    int id;
    uint16_t index;
    uint8_t sub;
    int width;
    uint32_t value;
  };
  std::vector<Out> outputs;
  for (int s = 1; s <= 20; ++s) {
    const int width = s == 7 ? 4 : (s == 5 || s == 6) ? 2 : 1;
    const int id = s <= 9 ? (0x7100 << 4) | s : (0x7100 << 8) | ((s / 10) << 4) | (s % 10);
    outputs.push_back({0, id, 0x7100, static_cast<uint8_t>(s), width,
                       width == 4   ? 0x12345678u
                       : width == 2 ? 0x4000u + s
                                    : 0x20u + s});
  }
  for (int s = 1; s <= 7; ++s) {
    const int width = s == 3 ? 4 : 1;
    outputs.push_back(
        {7, (0x7000 << 4) | s, 0x7000, static_cast<uint8_t>(s), width, width == 4 ? 0x87654321u : 0x60u + s});
  }
  // The outputs are all written before the one tick that follows, so a write that spilled into
  // another entry would show as a wrong value at the board.
  for (const Out& o : outputs) {
    unsigned char buffer[8 * 4];
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer + o.position * o.width, &o.value, o.width);
    si.writeBuffer(o.id, buffer);
  }
  loop.ticks(1);
  for (const Out& o : outputs) EXPECT_EQ(bus.output(o.position, o.index, o.sub), o.value) << std::hex << o.id;
  // Id 5: the low bytes of elements 0 and 7 into the last output bytes.
  uint32_t last[8] = {0x1234, 0, 0, 0, 0, 0, 0, 0xABCD};
  si.writeBuffer(5, last);
  // The read-only form is the base's empty slot.
  const uint32_t constant[8] = {0x55, 0, 0, 0, 0, 0, 0, 0x55};
  // If this overload wrote anything, 0x55 would reach both boards on the next tick; the checks
  // below still expect the low bytes of the previous call, 0x34 and 0xCD.
  si.writeBuffer(5, static_cast<const void*>(constant));
  loop.ticks(1);
  EXPECT_EQ(bus.output(0, 0x7100, 0x14), 0x34u);
  EXPECT_EQ(bus.output(7, 0x7000, 0x07), 0xCDu);
  // Drive targets by id.
  int32_t targets[8] = {0, 11, 22, 33, 44, 55, 66, 0};
  si.writeBuffer(0x607A0, targets);
  // Element j of the buffer goes to drive[j - 1], and elements 0 and 7 belong to no drive. The
  // targets are checked in the interface's own drive data, so no tick is needed.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(si.drive[k].targetPosition, 11 * (k + 1));
  int16_t torques[8] = {0, -1, -2, -3, -4, -5, -6, 0};
  si.writeBuffer(0x60710, torques);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(si.drive[k].targetTorque, -(k + 1));
}

/// Reads a joint's torque-constant value back from the robot-spec file.
double torqueFileValue(const std::string& dir, int joint) {
  CMarkup xml;
  // A non-fatal check, because GoogleTest's ASSERT macros work only in functions that return void.
  EXPECT_TRUE(xml.Load(dir + "TorqueConstantZorv7.xml"));
  xml.FindElem("TorqueConstants");
  xml.IntoElem();
  while (xml.FindElem("constant"))
    if (std::atoi(xml.GetAttrib("index").c_str()) == joint) return std::strtod(xml.GetAttrib("value").c_str(), nullptr);
  // Reached when no element has this index. The caller divides by the result, so it must ask for
  // an index the file holds; these count from 0, so joint 1 is index 0.
  return 0.0;
}

TEST_F(SystemInterfaceTest, BareLoopEnablesADriveAndATorqueMovesItsJoint) {
  ASSERT_EQ(runInit(si).result, 0);
  BareLoop loop(si);
  loop.ticks(20);
  // Joint 3's drive walks 0x0250 -> 0x0231 -> 0x0233 -> 0x0237.
  si.servoOnRequest[3] = 1;
  std::vector<uint16_t> seen;
  for (int k = 0; k < 40; ++k) {
    loop.tick();
    // Only changes are recorded, so the walk is checked for its order and for skipped states, not
    // for how many ticks each state lasts.
    if (seen.empty() || seen.back() != loop.statusWord[3]) seen.push_back(loop.statusWord[3]);
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{0x0250, 0x0231, 0x0233, 0x0237}));
  EXPECT_EQ(si.slaveReady[3], 1);
  EXPECT_EQ(bus.controlWord(3), 15);
  si.servoOnRequest[3] = 0;
  loop.ticks(4);
  EXPECT_EQ(bus.statusWord(3), 0x0250);

  // Joint 1 (vertical axis; the other joints on their brakes) under 5 N·m,
  // converted as the control task converts: units = τ · torqueSign · g with
  // g = c / value from the robot-spec file, c = 48/121 for joint 1.
  const std::string specDir = ZorvTesting::homeDir() + "/specs/";
  std::string error;
  ASSERT_TRUE(bus.robot().writeRobotSpecFiles(specDir, error)) << error;
  const double g = (48.0 / 121.0) / torqueFileValue(specDir, 0);
  // The cast cuts the fraction off towards zero, so slightly less than 5 N·m may be commanded. The
  // expected motion is therefore worked out from units and not from 5.
  const int16_t units = static_cast<int16_t>(5.0 * -1 * g);
  si.servoOnRequest[1] = 1;
  int enabled = 0;
  // Only the low byte is compared, so the upper status bits do not matter. The limit of 40 ticks
  // ends the loop if the drive never enables, and the assertion after it then fails.
  while ((loop.statusWord[1] & 0xFF) != 0x37 && enabled < 40) {
    loop.tick();
    ++enabled;
  }
  ASSERT_LT(enabled, 40);
  loop.readSensors();
  const int32_t before = si.drive[0].actualPosition;
  // Only joint 1 is free, so its own diagonal term is the whole inertia. Turning about the
  // vertical axis does not change it, so one reading before the move holds for all of it.
  const double inertia = bus.arm().massMatrix()(0, 0);
  // The joint's Coulomb friction stays (the torque breaks it away at once and
  // it then takes its share), its viscous friction goes, for a closed form.
  bus.arm().viscousFriction.setZero();
  const double friction = bus.arm().coulombFriction[0];
  const int n = 2000;
  loop.targetTorque[1] = units;
  // Sends the torque once before the loop, which adds n - 1 ticks: 2000 periods of 250 µs, or 0.5
  // s under torque.
  loop.writeActuators();
  for (int k = 1; k < n; ++k) loop.tick();
  // Only reads follow, so this zero is not sent and adds no further step to the motion.
  loop.targetTorque[1] = 0;
  // Two more input exchanges (no bus cycle) bring the last state in.
  loop.readSensors();
  loop.readSensors();
  const double applied = units * -1 / g;  // N·m at the joint, after truncation
  const double dt = 250e-6;
  // The sum of a velocity that grows by the same amount each step and is applied after growing: 1
  // + 2 + ... + n = n(n + 1)/2 steps of a·dt². The continuous n²/2 would be 0.05 % smaller, about
  // 50 counts in 100000, far outside the tolerance of one count.
  const double dq = (applied - std::copysign(friction, applied)) / inertia * dt * dt * n * (n + 1) / 2.0;
  // About -1.26 million counts per radian; the minus sign makes the count fall as the joint angle
  // grows.
  const double countsPerRad = -1 * 121 * 65536 / 6.28318530718;
  const double expectedCounts = dq * countsPerRad;
  EXPECT_NEAR(si.drive[0].actualPosition - before, expectedCounts, 1.0);
  EXPECT_GT(std::fabs(expectedCounts), 1e5);  // a real move: about 0.1 rad
  // Still the commanded units, since the zero target was never written to the drive.
  EXPECT_EQ(si.drive[0].actualTorque, units);
}

}  // namespace
