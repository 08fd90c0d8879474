// The simulated bus through the master library's calls: the boards' PDO
// configuration checks, the walk to OP, one cycle of latency, the drives'
// CiA 402 state machine and modes against the arm, the drives' brake output
// (in process and from the stand-in command-line tool in another process),
// the drives' torque limits, a wall set from another process, SDO requests,
// bus faults and misuse of released handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/model/Zorv7Limits.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/ethercat/tests/BareMaster.h"

extern char** environ;

namespace ZorvSimulation {
namespace {

class SimulatedBusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!misuseExpected) {
      EXPECT_TRUE(bus.misuses().empty()) << bus.misuses().front();
    }
  }
  bool misuseExpected = false;
  SimulatedBus bus{SimulatedRobot::standard()};
  BareMaster app{bus};
};

TEST_F(SimulatedBusTest, PdoConfigurationMustBeTheBoardsMapping) {
  ec_master_t* m = ecrt_request_master(0);
  ASSERT_NE(m, nullptr);
  const uint32_t vendor = TOLMPlatform::Settings::ethercatVendorId();
  ec_slave_config_t* sc = ecrt_master_slave_config(m, 0, 1, vendor, kDriveProduct);
  ASSERT_NE(sc, nullptr);
  const ec_pdo_entry_info_t good[] = {
      {0x6040, 0, 16}, {0x607A, 0, 32}, {0x60FF, 0, 32}, {0x6071, 0, 16}, {0x6060, 0, 8}};
  const ec_pdo_entry_info_t wrongLength[] = {
      {0x6040, 0, 16}, {0x607A, 0, 32}, {0x60FF, 0, 32}, {0x6071, 0, 32}, {0x6060, 0, 8}};
  const ec_pdo_entry_info_t missing[] = {
      {0x6040, 0, 16}, {0x607A, 0, 32}, {0x60FF, 0, 32}, {0x6072, 0, 16}, {0x6060, 0, 8}};
  const ec_pdo_entry_info_t tx[] = {{0x6041, 0, 16}, {0x6064, 0, 32}, {0x606C, 0, 32}, {0x6077, 0, 16}, {0x6061, 0, 8}};
  struct Case {
    const char* name;
    uint16_t rxIndex;
    const ec_pdo_entry_info_t* rx;
    unsigned rxCount;
    ec_direction_t sm2;
    bool pdoOnSm0;
    bool accepted;
  } cases[] = {
      {"the board's mapping", 0x1600, good, 5, EC_DIR_OUTPUT, false, true},
      {"default mapping (no entry list)", 0x1600, nullptr, 0, EC_DIR_OUTPUT, false, true},
      {"an entry of the wrong length", 0x1600, wrongLength, 5, EC_DIR_OUTPUT, false, false},
      {"an object the board does not have", 0x1600, missing, 5, EC_DIR_OUTPUT, false, false},
      {"fewer entries than mapped", 0x1600, good, 4, EC_DIR_OUTPUT, false, false},
      {"a PDO the board does not have", 0x1601, good, 5, EC_DIR_OUTPUT, false, false},
      {"sync manager 2 as input", 0x1600, good, 5, EC_DIR_INPUT, false, false},
      {"a PDO on a mailbox sync manager", 0x1600, good, 5, EC_DIR_OUTPUT, true, false},
  };
  for (const Case& c : cases) {
    const ec_pdo_info_t pdos[] = {{c.rxIndex, c.rxCount, c.rx}, {0x1A00, 5, tx}};
    const ec_sync_info_t syncs[] = {
        {0, EC_DIR_OUTPUT, c.pdoOnSm0 ? 1u : 0u, c.pdoOnSm0 ? &pdos[0] : nullptr, EC_WD_DEFAULT},
        {1, EC_DIR_INPUT, 0, nullptr, EC_WD_DEFAULT},
        {2, c.sm2, 1, &pdos[0], EC_WD_DEFAULT},
        {3, EC_DIR_INPUT, 1, &pdos[1], EC_WD_DEFAULT},
        {0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT}};
    EXPECT_EQ(ecrt_slave_config_pdos(sc, EC_END, syncs) == 0, c.accepted) << c.name;
  }
  // A product code no board has cannot be checked, so it is refused.
  ec_slave_config_t* unknown = ecrt_master_slave_config(m, 0, 2, vendor, 0x12345678);
  ASSERT_NE(unknown, nullptr);
  const ec_sync_info_t end[] = {{0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT}};
  EXPECT_LT(ecrt_slave_config_pdos(unknown, EC_END, end), 0);
  // The same position with another identity conflicts.
  EXPECT_EQ(ecrt_master_slave_config(m, 0, 1, vendor, kToolProduct), nullptr);
  EXPECT_EQ(ecrt_master_slave_config(m, 0, 1, vendor, kDriveProduct), sc);
  ecrt_release_master(m);
}

TEST_F(SimulatedBusTest, BoardsWalkToOpOnlyWithAValidSetUp) {
  bus.setProductCode(3, kToolProduct);  // another board sits at position 3
  bus.setSlavePresent(5, false);
  // Drives without SYNC0 refuse SAFEOP and stay in PREOP.
  ASSERT_TRUE(app.start(250000, false));
  ec_master_state_t s{};
  ecrt_master_state(app.m, &s);
  EXPECT_EQ(s.slaves_responding, 7u);
  EXPECT_EQ(s.al_states, unsigned(kAlPreOp));
  EXPECT_EQ(s.link_up, 1u);
  app.cycles(40);
  EXPECT_EQ(bus.alState(0), kAlOp);
  EXPECT_EQ(bus.alState(7), kAlOp);
  EXPECT_EQ(bus.alState(1), kAlPreOp);
  EXPECT_EQ(bus.alState(3), kAlPreOp);
  EXPECT_EQ(bus.alState(5), kAlNone);
  ecrt_master_state(app.m, &s);
  EXPECT_EQ(s.al_states, unsigned(kAlPreOp | kAlOp));
  app.release();

  // With SYNC0 on the drives all eight get there; time follows the cycles.
  bus.setProductCode(3, kDriveProduct);
  bus.setSlavePresent(5, true);
  BareMaster second(bus);
  ASSERT_TRUE(second.start(250000, true));
  second.cycles(40);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(bus.alState(p), kAlOp) << p;
  EXPECT_EQ(bus.periodNs(), 250000u);
  EXPECT_NEAR(bus.time(), bus.cycles() * 250e-6, 1e-12);
  EXPECT_EQ(bus.referenceClockPosition(), 0);
  for (int p = 0; p < 8; ++p) {
    const DcRecord& dc = bus.master()->configs[p]->dc;
    EXPECT_TRUE(dc.given);
    EXPECT_EQ(dc.assignActivate, 0x0300);
    EXPECT_EQ(dc.sync0Cycle, 250000u);
  }
  EXPECT_EQ(bus.applicationTimes(), 40u);
  EXPECT_EQ(bus.applicationTimeReversals(), 0u);
  EXPECT_EQ(bus.referenceClockSyncs(), 40u);
  second.release();
}

TEST_F(SimulatedBusTest, InputsArriveOneCycleLateAndOutputsAreLatched) {
  ASSERT_TRUE(app.start());
  app.cycles(20);
  ASSERT_EQ(bus.alState(0), kAlOp);
  ASSERT_TRUE(bus.setInput(0, 0x6100, 0x02, 0x5A));
  app.readInputs();
  EXPECT_NE(EC_READ_U8(app.inPd + app.ioDi), 0x5A);  // still in flight
  app.writeOutputs();
  app.readInputs();
  EXPECT_EQ(EC_READ_U8(app.inPd + app.ioDi), 0x5A);
  EXPECT_FALSE(bus.setInput(0, 0x7100, 0x02, 1));  // an output is not an input
  EXPECT_FALSE(bus.setInput(3, 0x6041, 0, 1));     // nor is a drive's status

  EC_WRITE_U8(app.outPd + app.ioDo, 0xC3);
  EC_WRITE_U8(app.outPd + app.toolDo, 0x3C);
  app.writeOutputs();
  EXPECT_EQ(bus.output(0, 0x7100, 0x03), 0xC3u);
  EXPECT_EQ(bus.output(7, 0x7000, 0x02), 0x3Cu);
}

TEST_F(SimulatedBusTest, DriveStateMachine) {
  ASSERT_TRUE(app.start());
  app.cycles(20);
  // Each command shows in the status word read two cycles later: it goes out
  // at the end of one cycle, and the answer comes in one cycle late.
  struct Step {
    uint16_t cw;
    uint16_t status;
  } steps[] = {{6, 0x0231}, {7, 0x0233},  {15, 0x0237}, {7, 0x0233},
               {6, 0x0231}, {15, 0x0233}, {15, 0x0237}, {2, 0x0250},  // quick stop
               {6, 0x0231}, {0, 0x0250}};
  app.readInputs();
  EXPECT_EQ(app.statusWord(2), 0x0250);
  for (const Step& s : steps) {
    // One bus cycle with the command, then two input exchanges (no cycle):
    // the answer arrives one exchange late.
    app.setControlWord(2, s.cw);
    app.writeOutputs();
    app.readInputs();
    app.readInputs();
    EXPECT_EQ(app.statusWord(2), s.status) << "control word " << s.cw;
    EXPECT_EQ(bus.controlWord(2), s.cw);
  }
  // A fault: bit 3 with the error code, cleared by a rising bit 7.
  ASSERT_GE(app.enable(2, 10), 0);
  bus.injectDriveFault(2, 0x2310);
  app.cycles(3);
  EXPECT_EQ(app.statusWord(2), 0x0218);
  EXPECT_EQ(bus.errorCode(2), 0x2310);
  EXPECT_TRUE(bus.brakeEngaged(2));
  app.readInputs();
  app.setControlWord(2, 128);
  app.writeOutputs();
  app.cycles(2);
  EXPECT_EQ(app.statusWord(2), 0x0250);
  EXPECT_EQ(bus.errorCode(2), 0);
  // A latched fault survives resets until it is cleared.
  bus.injectDriveFault(2, 0x7500, true);
  for (uint16_t cw : {0, 128, 0, 128}) {
    app.setControlWord(2, cw);
    app.cycle();
  }
  app.cycles(2);
  EXPECT_EQ(app.statusWord(2), 0x0218);
  bus.clearDriveFault(2);
  // The reset takes a rising bit 7: after the 128s above, one 0 first.
  app.setControlWord(2, 0);
  app.cycle();
  EXPECT_GE(app.enable(2, 10), 0);
  // Held in switched on: operation cannot be enabled again.
  bus.holdSwitchedOn(2, true);
  app.cycles(3);
  EXPECT_EQ(app.statusWord(2), 0x0233);
  EXPECT_EQ(app.enable(2, 10, 20), -1);
  bus.holdSwitchedOn(2, false);
  EXPECT_GE(app.enable(2, 10), 0);
}

TEST_F(SimulatedBusTest, TorqueAndPositionModesMoveTheArm) {
  ASSERT_TRUE(app.start());
  app.cycles(20);
  const SimulatedJoint& j1 = bus.robot().joints[0];
  const SimulatedJoint& j6 = bus.robot().joints[5];
  EXPECT_EQ(app.position(1), j1.zeroPosition);  // the arm starts at its zero angles
  // Joint 1 in torque mode (its axis is vertical: only the drive moves it);
  // the others hold on their brakes.
  ASSERT_GE(app.enable(1, 10), 0);
  EXPECT_EQ(app.modeDisplay(1), 10);
  EXPECT_FALSE(bus.brakeEngaged(1));
  EXPECT_TRUE(bus.brakeEngaged(2));
  const double inertia = bus.arm().massMatrix()(0, 0);
  // The arm as built: the joint's Coulomb friction takes its share of the
  // torque; its viscous friction goes, for a closed form.
  EXPECT_EQ(bus.arm().coulombFriction[0], ArmSimulator::kCoulombFriction[0]);
  bus.arm().viscousFriction.setZero();
  const int16_t units = 700;
  const double tau = units * j1.torqueSign / j1.torqueScale();
  const double net = tau - std::copysign(bus.arm().coulombFriction[0], tau);
  const double q0 = bus.arm().q[0];
  const int n = 400;
  for (int k = 0; k < n; ++k) {
    app.readInputs();
    app.setControlWord(1, 15);
    app.setTargetTorque(1, units);
    app.writeOutputs();
  }
  const double dt = 250e-6;
  // Semi-implicit Euler from rest: q = q0 + a·dt²·n(n+1)/2.
  const double expected = q0 + net / inertia * dt * dt * n * (n + 1) / 2.0;
  EXPECT_NEAR(bus.arm().q[0], expected, 1e-9);
  EXPECT_EQ(bus.slave(1).drive.reportedTorque, units);
  app.readInputs();
  app.readInputs();
  EXPECT_EQ(app.torque(1), units);
  EXPECT_EQ(app.position(1), static_cast<int32_t>(j1.zeroPosition + std::llround(bus.arm().q[0] * j1.countsPerRad())));
  EXPECT_EQ(app.velocity(1), static_cast<int32_t>(std::llround(bus.arm().qdot[0] * j1.countsPerRad())));

  // Joint 6 in position mode follows its target (speeding up by a count per
  // cycle, well within what its drive turns its inertia with); a jump it
  // cannot make faults.
  ASSERT_GE(app.enable(6, 8), 0);
  const int32_t start = app.position(6);
  for (int k = 1; k <= 100; ++k) {
    app.readInputs();
    app.setControlWord(6, 15);
    app.setTargetPosition(6, start + k * (k + 1) / 2);
    app.writeOutputs();
  }
  EXPECT_NEAR(bus.arm().q[5], (start + 5050 - j6.zeroPosition) / j6.countsPerRad(), 1e-12);
  app.readInputs();
  app.setTargetPosition(6, start + 5050 + static_cast<int32_t>(j6.countsPerRad()));
  app.writeOutputs();
  EXPECT_EQ(bus.errorCode(6), kErrorFollowing);
  EXPECT_TRUE(bus.brakeEngaged(6));
}

/// An arm held out to the side: gravity pulls on joints 2 and 3.
SimulatedRobot stretchedArm() {
  SimulatedRobot r = SimulatedRobot::standard();
  r.initialPosition = {0.0, 0.7, 0.5, 0.0, 0.3, 0.0};
  return r;
}

uint32_t downloadBrake(BareMaster& app, int position, uint32_t value, size_t length = 4) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, &value, 4);
  uint32_t abort = 0;
  ecrt_master_sdo_download(app.m, static_cast<uint16_t>(position), 0x60FE, 2, bytes, length, &abort);
  return abort;
}

TEST(SimulatedBusBrake, TheBrakeOutputFreesAJointWhoseDriveIsNotEnabled) {
  SimulatedBus bus(stretchedArm());
  BareMaster app(bus);
  ASSERT_TRUE(app.start());
  app.cycles(20);
  const Vector6d q0 = bus.arm().q;
  app.cycles(100);
  EXPECT_EQ(bus.arm().q, q0) << "every joint stands on its brake";

  // 0xAAAA: joint 3 falls under gravity, the others stay; read back whole.
  EXPECT_EQ(downloadBrake(app, 3, 0xAAAA), 0u);
  EXPECT_EQ(bus.brakeOutput(3), 0xAAAAu);
  uint8_t read[8] = {};
  size_t length = 0;
  EXPECT_EQ(bus.slave(3).upload(0x60FE, 2, read, sizeof read, length), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(read[0] | read[1] << 8 | read[2] << 16 | read[3] << 24, 0xAAAA);
  const int32_t reported = app.position(3);
  app.cycles(400);
  EXPECT_FALSE(bus.brakeEngaged(3));
  EXPECT_GT(std::fabs(bus.arm().q[2] - q0[2]), 1e-3);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(bus.arm().q[i], q0[i]) << "joint " << i + 1;
  EXPECT_NE(app.position(3), reported) << "the drive reports the motion";

  // Any other value holds it where it is; 0xAAAA frees it again.
  for (uint32_t hold : {0x0u, 0xAAABu}) {
    EXPECT_EQ(downloadBrake(app, 3, hold), 0u);
    app.cycle();
    const double held = bus.arm().q[2];
    app.cycles(200);
    EXPECT_TRUE(bus.brakeEngaged(3));
    EXPECT_EQ(bus.arm().q[2], held) << std::hex << hold;
    EXPECT_EQ(bus.arm().qdot[2], 0.0);
  }

  // Only whole uint32 values, only on the drives; a refusal changes nothing.
  for (size_t wrong : {1u, 2u, 8u}) EXPECT_EQ(downloadBrake(app, 3, 0xAAAA, wrong), kAbortLength) << wrong;
  EXPECT_EQ(downloadBrake(app, 0, 0xAAAA), kAbortNoObject);
  EXPECT_EQ(downloadBrake(app, 7, 0xAAAA), kAbortNoObject);
  EXPECT_EQ(bus.brakeOutput(3), 0xAAABu);
  app.cycles(10);
  EXPECT_TRUE(bus.brakeEngaged(3));

  // An enabled drive keeps control of its joint: joint 2 follows its position
  // target with the output at 0xAAAA, and falls once it is disabled.
  ASSERT_GE(app.enable(2, 8), 0);
  EXPECT_EQ(downloadBrake(app, 2, 0xAAAA), 0u);
  const int32_t target = app.position(2);
  for (int k = 0; k < 200; ++k) {
    app.readInputs();
    app.setControlWord(2, 15);
    app.setTargetPosition(2, target);
    app.writeOutputs();
  }
  const double following = bus.arm().q[1];
  app.cycles(200);
  EXPECT_EQ(bus.statusWord(2), 0x0237);
  EXPECT_EQ(bus.arm().q[1], following);
  app.setControlWord(2, 0);
  app.cycles(400);
  EXPECT_EQ(bus.statusWord(2), 0x0250);
  EXPECT_FALSE(bus.brakeEngaged(2));
  EXPECT_GT(std::fabs(bus.arm().q[1] - following), 1e-3);

  // A drive that loses power comes back with its brake holding.
  bus.setSlavePresent(2, false);
  bus.setSlavePresent(2, true);
  EXPECT_EQ(bus.brakeOutput(2), 0u);
  app.cycles(2);
  EXPECT_TRUE(bus.brakeEngaged(2));
}

/// Runs a program in its own process while the bus cycles here; its exit
/// status (-1 when it did not end in time) and its output.
int runCycling(BareMaster& app, const char* program, const std::vector<std::string>& args, std::string& errors) {
  const std::string out = ZorvTesting::homeDir() + "/cycling.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    app.cycle();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  errors = ZorvTesting::readFile(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The stand-in command-line tool, run so.
int runTool(BareMaster& app, const std::vector<std::string>& args, std::string& errors) {
  return runCycling(app, ETHERCAT_TOOL, args, errors);
}

TEST(SimulatedBusBrake, TheCommandLineToolReachesTheBusOfAnotherProcess) {
  SimulatedBus bus(stretchedArm());
  BareMaster app(bus);
  ASSERT_TRUE(app.start());
  app.cycles(20);
  std::string errors;
  const std::vector<std::string> release = {"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"};
  // No bus serves the control block yet.
  EXPECT_EQ(runTool(app, release, errors), 1);
  EXPECT_NE(errors.find("no simulated bus is running"), std::string::npos) << errors;
  bus.attachControlBlock();

  const struct {
    std::vector<std::string> args;
    int status;
    uint32_t output;  ///< drive 3's brake output afterwards
    const char* error;
  } rows[] = {
      {release, 0, 0xAAAA, ""},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0x0"}, 0, 0, ""},
      {{"-p3", "download", "-t", "uint32", "0x60FE", "2", "0xaaaa"}, 0, 0xAAAA, ""},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0x0"}, 0, 0, ""},
      {{"download", "-p7", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"}, 1, 0, "no drive at position 7"},
      {{"download", "-p0", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"}, 1, 0, "no drive at position 0"},
      {{"download", "-px", "-t", "uint32", "0x60fe", "0x2", "0xAAAA"}, 1, 0, "malformed position"},
      {{"download", "-p3", "-t", "uint32", "0x6060", "0x0", "0xA"}, 1, 0, "no object 0x6060:00"},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x1", "0xAAAA"}, 1, 0, "no object 0x60fe:01"},
      {{"download", "-p3", "-t", "uint16", "0x60fe", "0x2", "0xAAAA"}, 1, 0, "only uint32"},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0xAAAAZ"}, 1, 0, "malformed uint32 value"},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0x100000000"}, 1, 0, "malformed uint32 value"},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "-1"}, 1, 0, "malformed uint32 value"},
      {{"download", "-p3", "-t", "uint32", "0x60fe", "0x2"}, 1, 0, "usage"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(runTool(app, row.args, errors), row.status) << row.args[row.args.size() - 1] << " " << errors;
    EXPECT_NE(errors.find(row.error), std::string::npos) << errors;
    EXPECT_EQ(bus.brakeOutput(3), row.output) << errors;
    for (int j : {1, 2, 4, 5, 6}) EXPECT_EQ(bus.brakeOutput(j), 0u) << "joint " << j;
  }

  // Released from the other process, the joint falls; the snapshot shows it.
  const double q0 = bus.arm().q[2];
  ASSERT_EQ(runTool(app, release, errors), 0) << errors;
  app.cycles(400);
  EXPECT_FALSE(bus.brakeEngaged(3));
  EXPECT_GT(std::fabs(bus.arm().q[2] - q0), 1e-3);
  SimObservation seen{};
  ASSERT_TRUE(readSimObservation(*simControlBlock(), seen));
  EXPECT_EQ(seen.brakeOutput[2], 0xAAAAu);
  EXPECT_EQ(seen.brake[2], 0);
  EXPECT_EQ(seen.brake[1], 1);
  const std::string status = ZorvTesting::homeDir() + "/status.txt";
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"status"}, status), 0);
  const std::string text = ZorvTesting::readFile(status);
  EXPECT_NE(text.find("free  0x0000AAAA"), std::string::npos) << text;
  EXPECT_NE(text.find("   on  0x00000000"), std::string::npos) << text;

  // The drive's refusal reaches the tool.
  bus.setSdoFault(3, SdoFault::kAbort, 0x08000020);
  EXPECT_EQ(runTool(app, {"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0x0"}, errors), 1);
  EXPECT_NE(errors.find("aborted with code 0x08000020"), std::string::npos) << errors;
  EXPECT_EQ(bus.brakeOutput(3), 0xAAAAu);
  bus.setSdoFault(3, SdoFault::kNoAnswer);
  EXPECT_EQ(runTool(app, {"download", "-p3", "-t", "uint32", "0x60fe", "0x2", "0x0"}, errors), 1);
  EXPECT_NE(errors.find("did not answer"), std::string::npos) << errors;
}

// The drives deliver their joints' torque limits at most: joint 1 (its axis
// vertical, the others on their brakes) told far more in either direction
// moves as under the limit alone, and reports the limit; the command stays
// as it was sent.
TEST_F(SimulatedBusTest, TheDrivesDeliverTheirJointsTorqueLimitsAtMost) {
  ASSERT_TRUE(app.start());
  app.cycles(20);
  ASSERT_GE(app.enable(1, 10), 0);
  bus.arm().viscousFriction.setZero();
  const SimulatedJoint& j1 = bus.robot().joints[0];
  const double limit = TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[0];
  EXPECT_EQ(limit, 184.0);
  const double inertia = bus.arm().massMatrix()(0, 0);
  const double dt = 250e-6;
  for (const int16_t units : {static_cast<int16_t>(32767), static_cast<int16_t>(-32768)}) {
    SCOPED_TRACE(units);
    ASSERT_GT(std::fabs(units / j1.torqueScale()), 2.0 * limit);
    app.cycles(5);  // at rest, on its friction
    bus.arm().setState(bus.arm().q, Vector6d::Zero());
    const double q0 = bus.arm().q[0];
    const double tau = std::copysign(limit, units * j1.torqueSign);
    const double net = tau - std::copysign(bus.arm().coulombFriction[0], tau);
    const int n = 40;
    for (int k = 0; k < n; ++k) {
      app.readInputs();
      app.setControlWord(1, 15);
      app.setTargetTorque(1, units);
      app.writeOutputs();
    }
    EXPECT_NEAR(bus.arm().q[0], q0 + net / inertia * dt * dt * n * (n + 1) / 2.0, 1e-9);
    EXPECT_EQ(bus.slave(1).drive.torque, tau);
    EXPECT_EQ(bus.targetTorque(1), units);
    EXPECT_EQ(bus.slave(1).drive.reportedTorque,
              static_cast<int16_t>(std::lround(tau * j1.torqueSign * j1.torqueScale())));
    app.setTargetTorque(1, 0);
    app.cycles(2);
    bus.arm().setState(bus.arm().q, Vector6d::Zero());
  }

  // In position mode too: joint 3 asked for a step no drive of 184 N·m
  // makes in one cycle supplies 184 N·m and falls behind (the step within
  // the following window, so no fault).
  ASSERT_GE(app.enable(3, 8), 0);
  const SimulatedJoint& j3 = bus.robot().joints[2];
  const int32_t start = app.position(3);
  const int32_t step = static_cast<int32_t>(0.001 * j3.countsPerRad());
  app.readInputs();
  app.setControlWord(3, 15);
  app.setTargetPosition(3, start + step);
  app.writeOutputs();
  EXPECT_EQ(bus.errorCode(3), 0);
  EXPECT_NEAR(std::fabs(bus.slave(3).drive.torque), TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[2], 1e-9);
  EXPECT_LT(std::fabs(j3.encoderCount(bus.arm().q[2]) - start), std::abs(step) / 2);
}

// `zorv_simctl wall` from another process: joint 2, let fall under gravity
// on its open brake, stops where the controller reads the angle given (the
// controller's angle from the reported count as the control task computes
// it, with the end-tool board's zero positions, which differ from the
// drive's here), the status shows the wall; bad input is refused with a clear
// error and changes nothing; `off` lets the joint fall on.
TEST(SimulatedBusWall, TheCommandLineToolsWallStopsAJointWhereTheControllerReadsItsAngle) {
  SimulatedRobot robot = stretchedArm();
  robot.endToolZeroGiven = true;
  robot.endToolZero = robot.endToolZeroPositions();
  robot.endToolZero[1] += 100000;
  SimulatedBus bus(robot);
  BareMaster app(bus);
  ASSERT_TRUE(app.start());
  app.cycles(20);
  bus.attachControlBlock();
  const SimulatedJoint& j2 = robot.joints[1];
  auto controllerDeg = [&] {
    app.readInputs();
    app.readInputs();
    const double radPerCount = 6.28318530718 / (double(j2.positionSign) * j2.gearRatio * 65536.0);
    return (static_cast<double>(app.position(2)) - robot.endToolZero[1]) * radPerCount * 180.0 / M_PI;
  };
  // Which way it falls.
  const double start = controllerDeg();
  ASSERT_EQ(downloadBrake(app, 2, 0xAAAA), 0u);
  app.cycles(40);
  ASSERT_EQ(downloadBrake(app, 2, 0), 0u);
  app.cycles(2);
  const double held = controllerDeg();
  const double down = held > start ? 1.0 : -1.0;
  ASSERT_GT(std::fabs(held - start), 1e-4);

  std::string errors;
  const double wall = std::round(held + 3.0 * down);
  const std::string wallText = std::to_string(static_cast<int>(wall));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } refused[] = {
      {{"wall", "0", "10"}, 1, "no joint \"0\" (joints 1 to 6)"},
      {{"wall", "7", "10"}, 1, "no joint \"7\""},
      {{"wall", "two", "10"}, 1, "no joint \"two\""},
      {{"wall", "2", "ten"}, 1, "\"ten\" is neither an angle in degrees nor \"off\""},
      {{"wall", "2", "nan"}, 1, "neither an angle"},
      {{"wall", "2", "1e999"}, 1, "neither an angle"},
      {{"wall", "2", "175"}, 1, "175 degrees is outside joint 2's range of -174.5 to 174.5 degrees"},
      {{"wall", "6", "-215"}, 1, "outside joint 6's range of -214.5 to 214.5 degrees"},
      {{"wall", "2"}, 1, "usage"},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(runCycling(app, ZORV_SIMCTL, row.args, errors), row.status) << row.args.back();
    EXPECT_NE(errors.find(row.error), std::string::npos) << errors;
  }
  double any = 0.0;
  for (int j = 1; j <= 6; ++j) EXPECT_FALSE(bus.wall(j, any)) << j;
  // The bus refuses such records from any other sender too.
  SimCommand c{};
  c.code = kSimWall;
  c.target = 2;
  c.i[0] = 1;
  for (double bad : {175.0, -175.0, double(NAN), double(INFINITY)}) {
    c.d[0] = bad;
    EXPECT_EQ(bus.apply(c), kSimBadValue) << bad;
  }
  c.target = 7;
  EXPECT_EQ(bus.apply(c), kSimBadTarget);
  EXPECT_FALSE(bus.wall(2, any));

  ASSERT_EQ(runCycling(app, ZORV_SIMCTL, {"wall", "2", wallText}, errors), 0) << errors;
  double set = 0.0;
  ASSERT_TRUE(bus.wall(2, set));
  EXPECT_NEAR(set * 180.0 / M_PI, wall, 1e-9);
  ASSERT_EQ(downloadBrake(app, 2, 0xAAAA), 0u);
  app.cycles(4000);
  EXPECT_EQ(bus.arm().qdot[1], 0.0);
  // Within a count of the wall: 0.5 count is 4e-5 degrees.
  EXPECT_NEAR(controllerDeg(), wall, 1e-4);
  app.cycles(4);  // a snapshot after the tool's command
  const std::string status = ZorvTesting::homeDir() + "/status.txt";
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"status"}, status), 0);
  const std::string text = ZorvTesting::readFile(status);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.4f\n", wall);
  EXPECT_NE(text.find("wall/deg"), std::string::npos) << text;
  EXPECT_NE(text.find(shown), std::string::npos) << text;

  ASSERT_EQ(runCycling(app, ZORV_SIMCTL, {"wall", "2", "off"}, errors), 0) << errors;
  EXPECT_FALSE(bus.wall(2, any));
  app.cycles(400);
  EXPECT_GT(down * (controllerDeg() - wall), 0.5);
}

TEST_F(SimulatedBusTest, SdoRequests) {
  ec_sdo_request_t *r3 = nullptr, *m3 = nullptr, *x3 = nullptr, *r4 = nullptr;
  bus.setSdoDelayCycles(5);
  ASSERT_TRUE(app.start(1000000, true, [&] {
    r3 = ecrt_slave_config_create_sdo_request(app.sc[3], 0x603F, 0, 2);
    m3 = ecrt_slave_config_create_sdo_request(app.sc[3], 0x60B1, 0, 4);
    x3 = ecrt_slave_config_create_sdo_request(app.sc[3], 0x2000, 0, 4);
    r4 = ecrt_slave_config_create_sdo_request(app.sc[4], 0x603F, 0, 2);
    for (auto* r : {r3, m3, x3, r4}) ecrt_sdo_request_timeout(r, 500);
  }));
  ASSERT_TRUE(r3 && m3 && x3 && r4);
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_UNUSED);
  bus.injectDriveFault(3, 0x3210);
  bus.setMonitorValues(3, 1.0f, 101.25f, 2.0f);
  ecrt_sdo_request_read(r3);
  ecrt_sdo_request_read(m3);
  ecrt_sdo_request_read(x3);
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_BUSY);
  // Input exchanges alone are no bus cycles: nothing happens.
  for (int k = 0; k < 10; ++k) app.readInputs();
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_BUSY);
  app.cycles(3);
  ecrt_sdo_request_read(r3);  // busy: the running transfer goes on, its deadline stays
  app.cycles(1);
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_BUSY);
  app.cycles(1);
  ASSERT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_SUCCESS);
  EXPECT_EQ(EC_READ_U16(ecrt_sdo_request_data(r3)), 0x3210);
  ASSERT_EQ(ecrt_sdo_request_state(m3), EC_REQUEST_SUCCESS);
  EXPECT_EQ(EC_READ_REAL(ecrt_sdo_request_data(m3)), 101.25f);
  EXPECT_EQ(ecrt_sdo_request_state(x3), EC_REQUEST_ERROR);  // no such object
  // A new read after success starts over and sees the new value.
  bus.setMonitorValues(3, 1.0f, 7.5f, 2.0f);
  ecrt_sdo_request_read(m3);
  EXPECT_EQ(ecrt_sdo_request_state(m3), EC_REQUEST_BUSY);
  app.cycles(5);
  EXPECT_EQ(EC_READ_REAL(ecrt_sdo_request_data(m3)), 7.5f);
  // An abort answers after the delay; silence runs into the 500 ms time-out
  // (500 cycles of 1 ms), and so does a board that is gone.
  bus.setSdoFault(3, SdoFault::kAbort, 0x08000020);
  ecrt_sdo_request_read(r3);
  app.cycles(5);
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_ERROR);
  bus.setSdoFault(4, SdoFault::kNoAnswer);
  ecrt_sdo_request_read(r4);
  app.cycles(499);
  EXPECT_EQ(ecrt_sdo_request_state(r4), EC_REQUEST_BUSY);
  app.cycles(1);
  EXPECT_EQ(ecrt_sdo_request_state(r4), EC_REQUEST_ERROR);
  bus.setSdoFault(3, SdoFault::kNone);
  bus.setSlavePresent(3, false);
  ecrt_sdo_request_read(r3);
  app.cycles(500);
  EXPECT_EQ(ecrt_sdo_request_state(r3), EC_REQUEST_ERROR);
}

TEST_F(SimulatedBusTest, BlockingDownloadsAndTheirAborts) {
  ASSERT_TRUE(app.start());
  uint32_t abort = 1;
  const uint8_t mode = 10;
  EXPECT_EQ(ecrt_master_sdo_download(app.m, 2, 0x6060, 0, &mode, 1, &abort), 0);
  EXPECT_EQ(abort, 0u);
  EXPECT_EQ(bus.modeOfOperation(2), 10);
  const uint16_t two = 2;
  EXPECT_LT(ecrt_master_sdo_download(app.m, 2, 0x6060, 0, reinterpret_cast<const uint8_t*>(&two), 2, &abort), 0);
  EXPECT_EQ(abort, kAbortLength);
  EXPECT_LT(ecrt_master_sdo_download(app.m, 2, 0x6041, 0, reinterpret_cast<const uint8_t*>(&two), 2, &abort), 0);
  EXPECT_EQ(abort, kAbortReadOnly);
  EXPECT_LT(ecrt_master_sdo_download(app.m, 2, 0x2001, 0, &mode, 1, &abort), 0);
  EXPECT_EQ(abort, kAbortNoObject);
  bus.setSlavePresent(4, false);
  EXPECT_LT(ecrt_master_sdo_download(app.m, 4, 0x6060, 0, &mode, 1, &abort), 0);
  EXPECT_EQ(abort, 0u);
  EXPECT_EQ(bus.downloads().size(), 5u);
}

TEST_F(SimulatedBusTest, LinkDownAndADroppedBoard) {
  ASSERT_TRUE(app.start());
  ASSERT_GE(app.enable(2, 10), 0);
  app.cycles(5);
  const int32_t before = app.position(2);
  bus.setLinkUp(false);
  app.cycles(10);
  ec_master_state_t s{};
  ecrt_master_state(app.m, &s);
  EXPECT_EQ(s.link_up, 0u);
  EXPECT_EQ(s.slaves_responding, 0u);
  EXPECT_EQ(app.position(2), before);  // nothing comes in
  // Without process data the drive runs into its watchdog after 100 ms.
  EXPECT_EQ(app.statusWord(2), 0x0237);
  app.cycles(400);
  EXPECT_EQ(bus.statusWord(2), 0x0218);
  EXPECT_EQ(bus.errorCode(2), kErrorWatchdog);
  EXPECT_EQ(bus.alState(2), kAlSafeOp);
  bus.setLinkUp(true);
  app.cycles(20);
  EXPECT_EQ(bus.alState(2), kAlOp);
  EXPECT_GE(app.enable(2, 10), 0);

  // A board that drops off: seven respond, its inputs stay as they were.
  bus.setSlavePresent(4, false);
  app.cycles(3);
  ecrt_master_state(app.m, &s);
  EXPECT_EQ(s.slaves_responding, 7u);
  EXPECT_TRUE(bus.brakeEngaged(4));
  const uint16_t stale = app.statusWord(4);
  app.cycles(3);
  EXPECT_EQ(app.statusWord(4), stale);
  bus.setSlavePresent(4, true);
  app.cycles(20);
  EXPECT_EQ(bus.alState(4), kAlOp);
  EXPECT_EQ(app.statusWord(4), 0x0250);  // back from power-on
}

TEST_F(SimulatedBusTest, ReleasedHandlesAreCaught) {
  misuseExpected = true;
  ASSERT_TRUE(app.start());
  app.cycles(2);
  // Configuration after activation.
  EXPECT_EQ(ecrt_slave_config_create_sdo_request(app.sc[3], 0x603F, 0, 2), nullptr);
  EXPECT_EQ(bus.misuses().size(), 1u);
  ec_master_t* m = app.m;
  app.release();
  EXPECT_EQ(bus.mastersReleased(), 1);
  EXPECT_LT(ecrt_master_send(m), 0);
  EXPECT_LT(ecrt_domain_queue(app.out), 0);
  EXPECT_EQ(ecrt_domain_data(app.in), nullptr);
  ec_master_state_t s{};
  EXPECT_LT(ecrt_master_state(m, &s), 0);
  ecrt_release_master(m);  // twice
  EXPECT_EQ(bus.mastersReleased(), 1);
  EXPECT_EQ(bus.misuses().size(), 6u);
  // Cyclic calls before activation are misuse too.
  ec_master_t* again = ecrt_request_master(0);
  ASSERT_NE(again, nullptr);
  EXPECT_LT(ecrt_master_receive(again), 0);
  EXPECT_EQ(bus.misuses().size(), 7u);
  ecrt_release_master(again);
  // So is a handle whose bus is gone.
  ec_master_t* orphan = nullptr;
  {
    SimulatedBus gone(SimulatedRobot::standard());
    orphan = ecrt_request_master(0);
  }
  const int before = SimulatedBus::orphanMisuses();
  EXPECT_LT(ecrt_master_send(orphan), 0);
  EXPECT_EQ(SimulatedBus::orphanMisuses(), before + 1);
  EXPECT_LT(ecrt_master_activate(nullptr), 0);
  EXPECT_EQ(SimulatedBus::orphanMisuses(), before + 2);
}

// Commands come from other processes through shared memory: any bytes
// give one of the known results and leave the bus and the arm sound.
TEST_F(SimulatedBusTest, SeededCommandRecords) {
  ASSERT_TRUE(app.start());
  const unsigned seed = 20261216;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const double doubles[] = {0.0, 1.5, -3.0, 1e3, 1e4, -1e30, 2.5, NAN, INFINITY, 0.01};
  const int32_t ints[] = {0, 1, 7, 8, -1, 0x6100, 0x6000, 3, 0xFF, 0x10000, INT32_MIN, 0x5A};
  for (int iter = 0; iter < 3000; ++iter) {
    SimCommand c;
    if (rng() % 4 == 0) {
      unsigned char raw[sizeof c];
      for (auto& b : raw) b = static_cast<unsigned char>(rng());
      std::memcpy(&c, raw, sizeof c);
    } else {
      c.code = static_cast<int32_t>(rng() % 14);
      c.target = ints[rng() % 12];
      for (auto& i : c.i) i = ints[rng() % 12];
      for (auto& d : c.d) d = doubles[rng() % 10];
    }
    const int32_t r = bus.apply(c);
    // An SDO download answers with the board's abort code (positive).
    ASSERT_TRUE(r == kSimOk || r == kSimBadCommand || r == kSimBadTarget || r == kSimBadValue || r == kSimNoAnswer ||
                r > 0)
        << r;
    if (iter % 50 == 0) {
      bus.setLinkUp(true);
      app.cycle();
      ASSERT_TRUE(bus.arm().q.allFinite());
      ASSERT_TRUE(bus.arm().qdot.allFinite());
    }
  }
  // Keep the record of misuse clean: nothing above is one.
}

}  // namespace
}  // namespace ZorvSimulation
