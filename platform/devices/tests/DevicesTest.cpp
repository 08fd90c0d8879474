// The platform seams of the control box: the simulated Super-I/O chip through
// its ports, the serial driver's settings on a pseudo-terminal, starting
// programs without a shell, and the kernel-settings stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/devices/CommandRunner.h"
#include "platform/devices/KernelParams.h"
#include "platform/devices/SerialDriver.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/simrobot/SimControlBlock.h"

namespace {

using ZorvSimulation::SimulatedSuperIO;

uint8_t readReg(SimulatedSuperIO& chip, uint8_t reg) {
  chip.outb(reg, SimulatedSuperIO::kIndexPort);
  return chip.inb(SimulatedSuperIO::kDataPort);
}
void writeReg(SimulatedSuperIO& chip, uint8_t reg, uint8_t value) {
  chip.outb(reg, SimulatedSuperIO::kIndexPort);
  chip.outb(value, SimulatedSuperIO::kDataPort);
}
void enter(SimulatedSuperIO& chip) {
  chip.outb(0x87, SimulatedSuperIO::kIndexPort);
  chip.outb(0x87, SimulatedSuperIO::kIndexPort);
}

TEST(SimulatedSuperIO, ConfigurationRegistersOnlyInExtendedMode) {
  SimulatedSuperIO chip;
  ASSERT_EQ(chip.requestPrivilege(), 0);
  EXPECT_EQ(readReg(chip, 0x20), 0xFF);
  writeReg(chip, 0x07, 7);  // ignored
  chip.outb(0x87, SimulatedSuperIO::kIndexPort);
  chip.outb(0x01, SimulatedSuperIO::kIndexPort);  // the key must come twice in a row
  chip.outb(0x87, SimulatedSuperIO::kIndexPort);
  EXPECT_FALSE(chip.extendedMode());
  chip.outb(0x87, SimulatedSuperIO::kIndexPort);
  EXPECT_TRUE(chip.extendedMode());
  EXPECT_EQ(readReg(chip, 0x20), 0xC4);
  EXPECT_EQ(readReg(chip, 0x21), 0x53);
  writeReg(chip, 0x20, 0x00);  // read-only
  EXPECT_EQ(readReg(chip, 0x20), 0xC4);
  // Each logical device has its own registers from 0x30 up.
  writeReg(chip, 0x07, 0x12);
  writeReg(chip, 0xF0, 0x46);
  writeReg(chip, 0x07, 0x13);
  EXPECT_EQ(readReg(chip, 0xF0), 0x00);
  writeReg(chip, 0x07, 0x12);
  EXPECT_EQ(readReg(chip, 0xF0), 0x46);
  EXPECT_EQ(readReg(chip, 0x07), 0x12);
  EXPECT_EQ(chip.writes(0x12, 0xF0), 1);
  chip.outb(0xAA, SimulatedSuperIO::kIndexPort);
  EXPECT_FALSE(chip.extendedMode());
  EXPECT_EQ(readReg(chip, 0x21), 0xFF);
  EXPECT_EQ(chip.unprivilegedAccesses(), 0);
}

TEST(SimulatedSuperIO, GpioDataMergesInputLinesWithTheOutputLatch) {
  SimulatedSuperIO chip;
  ASSERT_EQ(chip.requestPrivilege(), 0);
  enter(chip);
  writeReg(chip, 0x07, 7);
  // Port 0: all inputs (pulled up); the emergency input line follows the button.
  EXPECT_EQ(readReg(chip, 0xED), 0xFF);
  chip.setEmergencyInput(true);
  EXPECT_EQ(readReg(chip, 0xED), 0x7F);
  chip.setEmergencyInput(false);
  EXPECT_EQ(readReg(chip, 0xED), 0xFF);
  // Port 1: line 7 an output; the others read their (high) inputs.
  writeReg(chip, 0xF0, 0x7F);
  writeReg(chip, 0xF1, 0x05);
  EXPECT_EQ(readReg(chip, 0xF1), 0x7F);
  EXPECT_TRUE(chip.emergencyOutputAsserted());
  writeReg(chip, 0xF1, 0x85);
  EXPECT_FALSE(chip.emergencyOutputAsserted());
  writeReg(chip, 0xF0, 0x00);  // all outputs: the latch reads back
  EXPECT_EQ(readReg(chip, 0xF1), 0x85);
}

TEST(SimulatedSuperIO, RefusedPrivilegeAndTheControlBlockButton) {
  SimulatedSuperIO chip;
  chip.setPrivilegeGranted(false);
  EXPECT_EQ(chip.requestPrivilege(), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(chip.inb(SimulatedSuperIO::kDataPort), 0xFF);
  EXPECT_EQ(chip.unprivilegedAccesses(), 1);

  ZorvSimulation::SimControlBlock* block = ZorvSimulation::simControlBlock();
  ASSERT_NE(block, nullptr);
  SimulatedSuperIO follower;
  follower.attachControlBlock(block);
  ASSERT_EQ(follower.requestPrivilege(), 0);
  enter(follower);
  writeReg(follower, 0x07, 7);
  block->emergencyPressed.store(1);
  EXPECT_EQ(readReg(follower, 0xED) & 0x80, 0);
  block->emergencyPressed.store(0);
  EXPECT_EQ(readReg(follower, 0xED) & 0x80, 0x80);
  writeReg(follower, 0xF0, 0x7F);
  writeReg(follower, 0xF1, 0x00);
  EXPECT_EQ(block->emergencyOutput.load(), 0);
  writeReg(follower, 0xF1, 0x80);
  EXPECT_EQ(block->emergencyOutput.load(), 1);
}

TEST(SerialDriver, APseudoTerminalRefusesSerialSettingsAndTheFakeKeepsThem) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  serial_struct info{};
  errno = 0;
  EXPECT_EQ(TOLMPlatform::serialDriver().getSerialInfo(slave, info), -1);
  EXPECT_EQ(errno, ENOTTY);  // measured: ptys have no serial driver settings
  EXPECT_EQ(TOLMPlatform::serialDriver().setSerialInfo(slave, info), -1);
  EXPECT_EQ(errno, ENOTTY);

  TOLMPlatform::FakeSerialDriver fake;
  TOLMPlatform::setSerialDriver(&fake);
  ASSERT_EQ(TOLMPlatform::serialDriver().getSerialInfo(slave, info), 0);
  EXPECT_EQ(info.baud_base, 115200);
  info.custom_divisor = 3;
  ASSERT_EQ(TOLMPlatform::serialDriver().setSerialInfo(slave, info), 0);
  EXPECT_EQ(fake.info.custom_divisor, 3);
  fake.refuseGet = true;
  EXPECT_EQ(TOLMPlatform::serialDriver().getSerialInfo(slave, info), -1);
  TOLMPlatform::setSerialDriver(nullptr);

  EXPECT_EQ(TOLMPlatform::serialDevicePath(4, "/dev/ttyS4"), "/dev/ttyS4");
  TOLMPlatform::setSerialDevicePath(4, ptsname(master));
  EXPECT_EQ(TOLMPlatform::serialDevicePath(4, "/dev/ttyS4"), ptsname(master));
  TOLMPlatform::setSerialDevicePath(4, "");
  EXPECT_EQ(TOLMPlatform::serialDevicePath(4, "/dev/ttyS4"), "/dev/ttyS4");
  close(slave);
  close(master);
}

TEST(CommandRunner, RunsProgramsWithoutAShell) {
  TOLMPlatform::ProcessCommandRunner run;
  // Arguments go as they are: nothing in them is interpreted.
  TOLMPlatform::CommandOutput out = run.run({"/bin/echo", "a;b", "$(id)", "|", "c"});
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output, "a;b $(id) | c\n");
  EXPECT_EQ(run.run({"/bin/false"}).exitStatus, 1);
  // Only absolute paths, and only programs that exist, start.
  EXPECT_FALSE(run.run({"echo", "x"}).started);
  EXPECT_FALSE(run.run({"/nonexistent/tool"}).started);
  EXPECT_FALSE(run.run({}).started);
  // A long output is cut at the limit (and read to its end).
  out = run.run({"/usr/bin/head", "-c", "100000", "/dev/zero"}, 1000);
  EXPECT_EQ(out.output.size(), 1000u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.exitStatus, 0);
  // A program that outlives its time is killed.
  out = run.run({"/bin/sleep", "20"}, 100, 0.2);
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.exitStatus, -1);

  TOLMPlatform::FakeCommandRunner fake;
  fake.reply("/opt/tool -p1 upload", "1.07\n");
  fake.reply("/opt/reader", "1\nSN\n", 0);
  TOLMPlatform::setCommandRunner(&fake);
  EXPECT_EQ(TOLMPlatform::commandRunner().run({"/opt/tool", "-p1", "upload"}).output, "1.07\n");
  EXPECT_EQ(TOLMPlatform::commandRunner().run({"/opt/reader", "2", "7", "6"}).output, "1\nSN\n");
  EXPECT_FALSE(TOLMPlatform::commandRunner().run({"/opt/tool", "-p2", "upload"}).started);
  EXPECT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.calls()[1], "/opt/reader 2 7 6");
  TOLMPlatform::setCommandRunner(nullptr);
}

// In the task host, descriptor 2 is the console's relay pipe and the host's
// original standard error is kept elsewhere (the console names it in the
// environment). A program started here writes its errors there, and a daemon
// it leaves behind holds the original output, not the relay's pipe; the name
// itself does not pass on.
TEST(CommandRunner, AProgramGetsTheOriginalErrorOutputNotTheConsolePipe) {
  int original[2], relay[2];
  ASSERT_EQ(pipe2(original, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(relay, O_CLOEXEC), 0);
  const int savedError = fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedError, 0);
  ASSERT_EQ(dup2(relay[1], 2), 2);
  TOLMPlatform::setOriginalErrorOutput(original[1]);
  TOLMPlatform::ProcessCommandRunner run;
  const TOLMPlatform::CommandOutput out =
      run.run({"/bin/sh", "-c",
               "echo \"${ZORV_ORIGINAL_ERROR_FD-not passed on}\"; echo to the error output >&2; "
               "sleep 30 </dev/null >/dev/null & echo $!"});
  dup2(savedError, 2);
  close(savedError);
  TOLMPlatform::setOriginalErrorOutput(-1);
  close(relay[1]);
  close(original[1]);
  const size_t line = out.output.find('\n');
  ASSERT_NE(line, std::string::npos) << out.output;
  EXPECT_EQ(out.output.substr(0, line), "not passed on");
  const pid_t daemon = static_cast<pid_t>(std::atol(out.output.c_str() + line + 1));
  ASSERT_GT(daemon, 0) << out.output;

  auto readSome = [](int fd, std::string& text) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    return n > 0;
  };
  std::string onOriginal, onRelay;
  while (onOriginal.find('\n') == std::string::npos && readSome(original[0], onOriginal)) {
  }
  EXPECT_EQ(onOriginal, "to the error output\n");
  // Nobody holds the relay's pipe any more: its end is seen at once.
  pollfd p{relay[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1) << "the daemon holds the console's pipe";
  EXPECT_FALSE(readSome(relay[0], onRelay)) << onRelay;
  kill(daemon, SIGKILL);
  close(relay[0]);
  close(original[0]);
}

std::string procValue(const char* path) {
  std::ifstream in(path);
  std::string v;
  std::getline(in, v);
  return v;
}

TEST(KernelParams, TheStandInRecordsAndWritesNothing) {
  namespace K = TOLMPlatform::KernelParams;
  ASSERT_FALSE(K::writesProcfs());
  K::clearRecorded();
  const std::string before = procValue("/proc/sys/net/core/rmem_default");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(K::set("net.core.rmem_default", "262144"));
  EXPECT_TRUE(K::set("net.ipv4.tcp_rmem", "262144 262144 4194304"));
  EXPECT_FALSE(K::set("kernel.core_pattern", "|/tmp/x"));
  EXPECT_FALSE(K::set("net.core.wmem_max", "1; reboot"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("net.core.rmem_default = 262144 (recorded, not written)"), std::string::npos);
  ASSERT_EQ(K::recorded().size(), 2u);
  EXPECT_EQ(K::recorded()[1].value, "262144 262144 4194304");
  EXPECT_EQ(procValue("/proc/sys/net/core/rmem_default"), before);
}

}  // namespace
