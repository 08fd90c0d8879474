// Force/torque decoding, the Super-I/O functions on the simulated chip, and
// the serial functions on pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "control_task/hardware/FTSensor.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "control_task/hardware/TOLMserial.h"
#include "platform/devices/SerialDriver.h"
#include "simulation/devices/SimulatedSuperIO.h"

namespace {

using ZorvSimulation::SimulatedSuperIO;

// ---- Force/torque ------------------------------------------------------------------

TEST(FTSensor, DecodesCounts) {
  TOLMTool::FTSensor s;
  EXPECT_EQ(s.command, 0);
  EXPECT_EQ(s.state, -1);
  // Forces are 50 counts per N and torques 2000 counts per N·m: 50 counts give 1.0 N and 2000 give
  // 1.0 N·m. The rows at both ends of int16_t check that the extremes keep their sign and size, as
  // in -32768 / 50 = -655.36 and -32768 / 2000 = -16.384.
  const struct {
    int16_t counts[6];
    double value[6];
  } cases[] = {
      {{50, -50, 100, 2000, -2000, 0}, {1.0, -1.0, 2.0, 1.0, -1.0, 0.0}},
      {{-32768, -32768, -32768, -32768, -32768, -32768}, {-655.36, -655.36, -655.36, -16.384, -16.384, -16.384}},
      {{32767, 1, -1, 32767, 1, -1}, {655.34, 0.02, -0.02, 16.3835, 0.0005, -0.0005}},
  };
  for (const auto& c : cases) {
    s.setFTValue(c.counts);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.value[k], c.value[k], 1e-12) << k;
  }
}

TEST(FTSensor, CommandSequence) {
  TOLMTool::FTSensor s;
  std::vector<std::pair<long, int32_t>> changes;  // call number, new command
  int32_t last = s.command;
  // Only changes are recorded, so the 1992 calls after the last expected change at call 5008 prove
  // that 267 stays.
  for (long call = 1; call <= 7000; ++call) {
    s.update();
    if (s.command != last) changes.emplace_back(call, s.command);
    last = s.command;
  }
  // 12 on the second call, then every 1001 calls the next word, 267 for good.
  const std::vector<std::pair<long, int32_t>> expected = {{2, 12},    {1003, 2063}, {2004, 524552}, {3005, 2031880},
                                                          {4006, 11}, {5007, 273},  {5008, 267}};
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(s.state, 0);

  // A bias reset on a sensor that has not been through start-up skips the earlier words: 273 for
  // exactly one call, then 267, as at the end of the full sequence.
  TOLMTool::FTSensor r;
  r.countdown = 0;
  r.resetBias();
  r.update();
  EXPECT_EQ(r.command, 273);
  EXPECT_EQ(r.state, 0);
  r.update();
  EXPECT_EQ(r.command, 267);
  // A state outside the sequence is left alone: update changes neither it nor the command.
  TOLMTool::FTSensor other;
  other.state = 7;
  other.update();
  EXPECT_EQ(other.state, 7);
  EXPECT_EQ(other.command, 0);
  // A countdown that keeps running down in the last step never wraps.
  other.state = 0;
  // One step above the minimum, so the second update finds INT32_MIN already reached. Decrementing
  // it again would be signed overflow, which is undefined.
  other.countdown = INT32_MIN + 1;
  other.update();
  other.update();
  EXPECT_EQ(other.countdown, INT32_MIN);
  EXPECT_EQ(other.command, 267);
}

// ---- Super-I/O -----------------------------------------------------------------------

class Nct6106dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLMHelper::nct6106dResetPrivilege();
    TOLMPlatform::setPortIO(&chip);
  }
  // Runs before the member chip is destroyed, so the port layer is not left pointing at it. The
  // last check applies to each test of the fixture: no port may have been accessed without the
  // privilege.
  void TearDown() override {
    TOLMPlatform::setPortIO(nullptr);
    TOLMHelper::nct6106dResetPrivilege();
    EXPECT_EQ(chip.unprivilegedAccesses(), 0);
  }
  SimulatedSuperIO chip;
};

TEST_F(Nct6106dTest, GpioSetUpEnablesBothPortsOnce) {
  // The set-up needs bits 3 and 4 (0x18) of this register and writes once per missing bit: 0x08
  // lacks only 0x10, so one write, while 0x41 lacks both and ends as 0x59 after two. The unrelated
  // bits of 0x41 must survive.
  const struct {
    uint8_t before;
    int writes;
  } cases[] = {{0x00, 2}, {0x08, 1}, {0x10, 1}, {0x18, 0}, {0x41, 2}};
  for (const auto& c : cases) {
    // A new chip for each case starts the write counts afresh.
    SimulatedSuperIO fresh;
    TOLMPlatform::setPortIO(&fresh);
    fresh.setReg(7, 0x30, c.before);
    // Non-zero contents make the clearing visible. Register 0xE3 of device 0x0F is not preloaded,
    // so it is checked below by its write count instead.
    fresh.setReg(8, 0xE3, 0x55);
    fresh.setReg(0x0F, 0xE4, 0x66);
    ASSERT_EQ(tp_gpio_init(), 0);
    EXPECT_EQ(fresh.reg(7, 0x30), c.before | 0x18);
    EXPECT_EQ(fresh.writes(7, 0x30), c.writes) << int(c.before);
    EXPECT_EQ(fresh.reg(8, 0xE3), 0);
    EXPECT_EQ(fresh.reg(8, 0xE4), 0);
    EXPECT_EQ(fresh.writes(0x0F, 0xE3), 1);
    EXPECT_EQ(fresh.reg(0x0F, 0xE4), 0);
    EXPECT_TRUE(fresh.extendedMode());
    EXPECT_EQ(fresh.selectedDevice(), 7);
  }
  // The last fresh chip has gone out of scope, so the port layer goes back to the fixture's chip.
  TOLMPlatform::setPortIO(&chip);
}

TEST_F(Nct6106dTest, EmergencyLinesAndRegisterFunctions) {
  ASSERT_EQ(tp_gpio_init(), 0);
  // The control task's set-up: input on port 0, output on port 1, released.
  tp_gpio_setdirin(0, 0x80);
  tp_gpio_setdirout(1, 0x80);
  // In the direction register a 0 bit means output: 0x7F makes pin 7 the only output of port 1.
  EXPECT_EQ(chip.reg(7, 0xF0), 0x7F);
  // Both emergency lines are active low. Setting the output pin releases it and clearing it
  // asserts it; likewise an active input reads with bit 7 clear, 0x7F.
  tp_onpin(1, 0x80);
  EXPECT_FALSE(chip.emergencyOutputAsserted());
  EXPECT_EQ(tp_readport(0) & 0x80, 0x80);
  chip.setEmergencyInput(true);
  EXPECT_EQ(tp_readport(0), 0x7F);
  chip.setEmergencyInput(false);
  tp_offpin(1, 0x80);
  EXPECT_TRUE(chip.emergencyOutputAsserted());

  // The mask has 1 for output and the register takes its complement, so 0x80 gives 0x7F and 0xFF
  // gives 0x00.
  tp_gpio_set_dir(1, 0x80);
  EXPECT_EQ(chip.reg(7, 0xF0), 0x7F);
  tp_gpio_set_dir(1, 0xFF);  // all outputs: the data register reads the latch
  EXPECT_EQ(chip.reg(7, 0xF0), 0x00);
  // Pin calls touch only the pins in their mask: 0x05 with 0x80 set is 0x85, cleared again 0x05,
  // and toggled by 0x81 it is 0x84.
  tp_writeport(1, 0x05);
  tp_onpin(1, 0x80);
  EXPECT_EQ(chip.reg(7, 0xF1), 0x85);
  tp_offpin(1, 0x80);
  EXPECT_EQ(chip.reg(7, 0xF1), 0x05);
  tp_togglepin(1, 0x81);
  EXPECT_EQ(chip.reg(7, 0xF1), 0x84);
  EXPECT_EQ(tp_readport(1), 0x84);

  EXPECT_EQ(read_chip_id(), 0xC450);
  // UART 4 is logical device 0x12, and its clock source is the two low bits of 0xF0. 0x46
  // therefore reads as 2, and setting 1 gives 0x45 with the upper bits kept.
  sio_select(0x12);
  tp_writecr(0xF0, 0x46);
  EXPECT_EQ(tp_uart_get_clksrc(4), 2);
  tp_uart_set_clksrc(4, 1);
  EXPECT_EQ(chip.reg(0x12, 0xF0), 0x45);
  tp_uart_set_clksrc(4, 6);  // two low bits only
  EXPECT_EQ(chip.reg(0x12, 0xF0), 0x46);
  EXPECT_EQ(tp_readcr(0x07), 0x12);
  // Pin changes restore the selected device around themselves.
  tp_offpin(1, 0x80);
  EXPECT_EQ(tp_readcr(0x07), 0x12);
  EXPECT_EQ(chip.reg(7, 0xF1), 0x04);
  tp_closeport();
  EXPECT_FALSE(chip.extendedMode());
  EXPECT_EQ(tp_openport(), 0);
  EXPECT_TRUE(chip.extendedMode());
  // Ports the register layout does not have are left alone.
  tp_onpin(7, 0x80);
  EXPECT_EQ(tp_readport(-1), 0);
}

TEST_F(Nct6106dTest, WithoutPrivilegeNoPortIsTouchedAndTheInputReadsActive) {
  chip.setPrivilegeGranted(false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tp_gpio_init(), -1);
  EXPECT_EQ(tp_openport(), -1);
  // Taken after both refused openings; the seven calls that follow must not add a single access,
  // and together they print just one message.
  const long before = chip.accesses();
  EXPECT_EQ(tp_readport(0), 0);  // bit 7 low: the emergency input is active
  tp_onpin(1, 0x80);
  tp_offpin(1, 0x80);
  tp_gpio_setdirout(1, 0x80);
  EXPECT_EQ(read_chip_id(), 0);
  EXPECT_EQ(tp_uart_get_clksrc(0), 0);
  EXPECT_EQ(tp_readport(0), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(chip.accesses(), before);
  EXPECT_EQ(printed,
            "Operation not permitted\nOperation not permitted\n"
            "TOLMnct6106d : no I/O privilege: the chip is left alone and the emergency input reads as active\n");
}

// ---- Serial ports ----------------------------------------------------------------------

struct Pty {
  // The slave side can be opened only after grantpt and unlockpt. ptsname returns a static buffer,
  // so the name is copied into path.
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
  }
  ~Pty() { close(master); }
  int master;
  std::string path;
};

class SerialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TOLMPlatform::setSerialDriver(nullptr);
    for (int i = 0; i < 6; ++i) TOLMPlatform::setSerialDevicePath(i, "");
  }
  TOLMPlatform::FakeSerialDriver fake;
};

TEST_F(SerialTest, StandardRatesOpenRawWithoutTheDriversSettings) {
  Pty pty;
  TOLMPlatform::setSerialDriver(&fake);
  const int fd = tp_open_serial_port(pty.path.c_str(), 115200);
  ASSERT_GT(fd, 0);
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  // The fake driver is installed here just to show that a rate termios knows never consults it.
  EXPECT_EQ(fake.gets, 0);
  EXPECT_TRUE(fake.written.empty());
  close(fd);

  EXPECT_EQ(serial_open(pty.path.c_str(), 0), -1);
  EXPECT_EQ(serial_open(pty.path.c_str(), -9600), -1);
  EXPECT_EQ(tp_open_serial_port("/nonexistent/ttyS9", 115200), -1);
  EXPECT_EQ(serial_open(nullptr, 9600), -1);
}

TEST_F(SerialTest, OtherRatesGoThroughTheCustomDivisor) {
  Pty pty;
  // A pty has no driver settings: the custom path fails there.
  EXPECT_EQ(serial_open(pty.path.c_str(), 100000), -1);

  TOLMPlatform::setSerialDriver(&fake);
  testing::internal::CaptureStderr();
  // 100000 baud is no termios rate. From a base of 115200 the nearest whole divisor is 1, which
  // really gives 115200, hence the warning.
  const int fd = serial_open(pty.path.c_str(), 100000);
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_GT(fd, 0);
  EXPECT_NE(warning.find(": actual baudrate is 115200 / 1 = 115200.000000"), std::string::npos) << warning;
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(fake.written[0].custom_divisor, 1);
  EXPECT_EQ(fake.written[0].flags & ASYNC_SPD_MASK, ASYNC_SPD_CUST);
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // With ASYNC_SPD_CUST set, Linux applies the custom divisor when the terminal asks for 38400, so
  // this is the rate to expect here.
  EXPECT_EQ(cfgetospeed(&t), B38400);
  close(fd);

  // An exact divisor: no warning.
  fake.info.baud_base = 1500000;
  testing::internal::CaptureStderr();
  // 1500000 / 250000 is exactly 6.
  const int exact = serial_open(pty.path.c_str(), 250000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake.written.back().custom_divisor, 6);
  close(exact);
  fake.refuseSet = true;
  EXPECT_EQ(serial_open(pty.path.c_str(), 250000), -1);
}

TEST_F(SerialTest, ConfigureAndTheUartSetUpReportWhatFailed) {
  Pty pty;
  const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStdout();
  // This function takes a termios speed constant, not a number of bauds. A driver without settings
  // is only reported: the terminal is still configured and the descriptor returned.
  EXPECT_EQ(tp_configure_serial_port(fd, B9600), fd);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("tp_configure_serial_port : no serial settings"), std::string::npos) << printed;
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  TOLMPlatform::setSerialDriver(&fake);
  testing::internal::CaptureStdout();
  tp_configure_serial_port(fd, B9600);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "baud_base=115200\n");
  close(fd);

  // setserial and the UART set-up tell the driver the clock's baud base.
  TOLMHelper::nct6106dResetPrivilege();
  SimulatedSuperIO chip;
  TOLMPlatform::setPortIO(&chip);
  ASSERT_EQ(tp_openport(), 0);
  TOLMPlatform::setSerialDevicePath(4, pty.path);
  // An unknown source falls back to 115200. It is not masked to two bits as tp_uart_set_clksrc
  // does, since 7 would then act as 3 and give 921600.
  const struct {
    int clksrc;
    int baudBase;
  } clocks[] = {{0, 115200}, {1, 125000}, {2, 1500000}, {3, 921600}, {7, 115200}};
  for (const auto& c : clocks) {
    EXPECT_EQ(setserial(4, c.clksrc), 0);
    EXPECT_EQ(fake.written.back().baud_base, c.baudBase);
    EXPECT_EQ(fake.written.back().custom_divisor, 1);
  }
  // The UART starts disabled with source 0, so the set-up has to turn it on, change 0x44 to 0x46
  // and pass on the matching baud base.
  chip.setReg(0x12, 0x30, 0x00);
  chip.setReg(0x12, 0xF0, 0x44);
  EXPECT_EQ(tp_uart_init(4, 2), 0);
  EXPECT_EQ(chip.reg(0x12, 0x30), 0x01);
  EXPECT_EQ(chip.reg(0x12, 0xF0), 0x46);
  EXPECT_EQ(fake.written.back().baud_base, 1500000);

  // Failures: reported, setserial says 1, the UART set-up still 0.
  fake.refuseGet = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(setserial(4, 0), 1);
  EXPECT_EQ(tp_uart_init(4, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot get serial infoCannot get serial info");
  fake.refuseGet = false;
  // Unlike a refused read, a refused write is only printed: setserial still returns 0.
  fake.refuseSet = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(setserial(4, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("kept its settings"), std::string::npos);
  TOLMPlatform::setSerialDevicePath(4, "/nonexistent/ttyS4");
  testing::internal::CaptureStdout();
  EXPECT_EQ(setserial(4, 0), 1);
  EXPECT_EQ(tp_uart_init(4, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't open /nonexistent/ttyS4\ncan't open /nonexistent/ttyS4\n");
  // The chip is local to this test and the fixture's TearDown does not detach it, so that is done
  // here.
  TOLMPlatform::setPortIO(nullptr);
  TOLMHelper::nct6106dResetPrivilege();
}

TEST(Kbhit, AKeyOnAPseudoTerminalStaysToBeRead) {
  Pty pty;
  const int slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // TOLMkbhit looks at standard input, so the pty's slave side takes over descriptor 0 and the
  // real one is kept for the end.
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
  termios before;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
  EXPECT_EQ(TOLMkbhit(), 0);
  ASSERT_EQ(write(pty.master, "k", 1), 1);
  // The byte passes the terminal's line discipline on its own time.
  int hit = 0;
  // Polls for about 2 s at most, in steps of 1 ms.
  for (int k = 0; k < 2000 && !hit; ++k) {
    hit = TOLMkbhit();
    if (!hit) usleep(1000);
  }
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(TOLMkbhit(), 1);  // still there
  EXPECT_EQ(std::getchar(), 'k');
  EXPECT_EQ(TOLMkbhit(), 0);
  termios after;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  // Polling must leave the terminal as it was: the same local modes, and descriptor 0 still
  // blocking.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
  // stdin is shared by the whole test process, so end-of-file or error flags left by the polling
  // are cleared before the descriptor is put back.
  std::clearerr(stdin);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(slave);
}

}  // namespace
