/*
 * Sets environment variables and checks what the Settings getters return for unset, valid and
 * malformed values. The environment belongs to the whole process, so each test first creates an
 * EnvGuard for the variables it changes, and the guards put the old values back at its end. The
 * getters have to read the environment on every call, because a test changes one variable several
 * times and expects the new result at once. A malformed or out-of-range value is expected to give
 * the built-in default.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/BindAddress.h"

using namespace TOLMPlatform;

namespace {
// Saves one variable on construction and restores it on destruction. It must be created before the
// test's first setenv or unsetenv of that name, or it would save the test's own value.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    const char* v = std::getenv(n);
    // An unset variable and one set to an empty text are different states; `had` keeps them apart
    // so that the destructor restores the right one.
    had = v != nullptr;
    // The text is copied, since the pointer from getenv may become invalid once the variable is
    // changed.
    if (had) old = v;
  }
  ~EnvGuard() {
    if (had)
      setenv(name, old.c_str(), 1);
    else
      unsetenv(name);
  }
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name;
  bool had = false;
  std::string old;
};
}  // namespace

TEST(Settings, DefaultsAreTheControlBoxPaths) {
  EnvGuard h("ZORV_HOME_DIR"), p("ZORV_SHM_PREFIX");
  unsetenv("ZORV_HOME_DIR");
  unsetenv("ZORV_SHM_PREFIX");
  EXPECT_EQ(Settings::robotSpecDir(), "/home/user/release/RobotSpecs/Zorv7/");
  EXPECT_EQ(Settings::path("/home/user/Druxo/Zorv7/UserConfig.json"), "/home/user/Druxo/Zorv7/UserConfig.json");
  EXPECT_EQ(Settings::objectName("/zorvSHM"), "/zorvSHM");
}

TEST(Settings, OverridesReplaceOnlyTheHomePrefix) {
  EnvGuard h("ZORV_HOME_DIR"), p("ZORV_SHM_PREFIX");
  setenv("ZORV_HOME_DIR", "/tmp/zorv-x/", 1);
  setenv("ZORV_SHM_PREFIX", "t42_", 1);
  // The slash at the end of the override is not doubled: /home/user becomes /tmp/zorv-x and the
  // rest of the path follows unchanged.
  EXPECT_EQ(Settings::path("/home/user/release/LogData"), "/tmp/zorv-x/release/LogData");
  EXPECT_EQ(Settings::path("/home/user"), "/tmp/zorv-x");
  // Only a whole leading path component is replaced.
  EXPECT_EQ(Settings::path("/home/username/x"), "/home/username/x");
  EXPECT_EQ(Settings::path("/dev/ttyS4"), "/dev/ttyS4");
  // The prefix goes behind a leading slash, because a POSIX object name has its slash first; a
  // name without one simply gets the prefix in front.
  EXPECT_EQ(Settings::objectName("/mq_quenVO"), "/t42_mq_quenVO");
  EXPECT_EQ(Settings::objectName("zorvSHM"), "t42_zorvSHM");
}

TEST(Settings, DelayScale) {
  EnvGuard d("ZORV_DELAY_SCALE");
  unsetenv("ZORV_DELAY_SCALE");
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
  setenv("ZORV_DELAY_SCALE", "0.01", 1);
  // The variable is a factor: 12.0 s * 0.01 = 0.12 s. Text that is no number and a negative factor
  // both leave the delay unscaled.
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 0.12);
  setenv("ZORV_DELAY_SCALE", "garbage", 1);
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
  setenv("ZORV_DELAY_SCALE", "-1", 1);
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
}

TEST(Settings, DirectControlPort) {
  EnvGuard d("ZORV_DCP_PORT");
  unsetenv("ZORV_DCP_PORT");
  EXPECT_EQ(Settings::dcpPort(), 6066);
  setenv("ZORV_DCP_PORT", "16066", 1);
  EXPECT_EQ(Settings::dcpPort(), 16066);
  // Port 0 is a valid setting here and is passed on, while 70000 and -1 lie outside 0 to 65535 and
  // give the default.
  setenv("ZORV_DCP_PORT", "0", 1);
  EXPECT_EQ(Settings::dcpPort(), 0);
  setenv("ZORV_DCP_PORT", "70000", 1);
  EXPECT_EQ(Settings::dcpPort(), 6066);
  setenv("ZORV_DCP_PORT", "-1", 1);
  EXPECT_EQ(Settings::dcpPort(), 6066);
}

TEST(Settings, CycleAnswerTime) {
  EnvGuard a("ZORV_CYCLE_ANSWER_MS");
  unsetenv("ZORV_CYCLE_ANSWER_MS");
  EXPECT_EQ(Settings::cycleAnswerMs(), 50);
  // Both ends of the range 1 to 60000 are accepted and their outer neighbours 0 and 60001 are not.
  // A number followed by other text, as in 20ms, is refused as a whole instead of being read as
  // 20.
  const struct {
    const char* text;
    int ms;
  } cases[] = {{"10000", 10000}, {"1", 1}, {"60000", 60000}, {"0", 50}, {"60001", 50}, {"-5", 50}, {"20ms", 50}};
  for (const auto& c : cases) {
    setenv("ZORV_CYCLE_ANSWER_MS", c.text, 1);
    EXPECT_EQ(Settings::cycleAnswerMs(), c.ms) << c.text;
  }
}

TEST(Settings, ModbusServer) {
  EnvGuard h("ZORV_MODBUS_HOST"), p("ZORV_MODBUS_PORT");
  unsetenv("ZORV_MODBUS_HOST");
  unsetenv("ZORV_MODBUS_PORT");
  EXPECT_EQ(Settings::modbusHost(), "127.0.0.1");
  EXPECT_EQ(Settings::modbusPort(), 502);
  setenv("ZORV_MODBUS_HOST", "::1", 1);
  setenv("ZORV_MODBUS_PORT", "15020", 1);
  EXPECT_EQ(Settings::modbusHost(), "::1");
  EXPECT_EQ(Settings::modbusPort(), 15020);
  // Unlike the direct control port, 0 is refused here: the range starts at 1. The empty text
  // counts as malformed too, and the host setting is not touched by a bad port.
  for (const char* bad : {"0", "65536", "12x", "-5", ""}) {
    setenv("ZORV_MODBUS_PORT", bad, 1);
    EXPECT_EQ(Settings::modbusPort(), 502) << bad;
  }
}

TEST(Settings, HardwareSettings) {
  // The home directory is guarded as well, because the end-tool reader's path is built from it.
  EnvGuard v("ZORV_ETHERCAT_VENDOR_ID"), t("ZORV_ETHERCAT_TOOL"), h("ZORV_HOME_DIR");
  unsetenv("ZORV_ETHERCAT_VENDOR_ID");
  unsetenv("ZORV_ETHERCAT_TOOL");
  setenv("ZORV_HOME_DIR", "/tmp/zorv-y", 1);
  EXPECT_EQ(Settings::ethercatVendorId(), Settings::kDefaultEthercatVendorId);
  EXPECT_EQ(Settings::ethercatToolPath(), Settings::kDefaultEthercatToolPath);
  EXPECT_EQ(Settings::endToolReaderPath(), "/tmp/zorv-y/release/TasksDeployment/ZorvReadEndToolData");
  // Hexadecimal with 0x and decimal are both read, so 4660 is the same id as 0x1234. An explicit 0
  // is kept and not taken for "not set". 0x100000000 is one more than 32 bits can hold and gives
  // the default instead of wrapping to 0.
  const struct {
    const char* text;
    unsigned id;
  } ids[] = {{"0x1234abcd", 0x1234abcdu},
             {"4660", 4660u},
             {"0", 0u},
             {"0x100000000", Settings::kDefaultEthercatVendorId},
             {"12ab", Settings::kDefaultEthercatVendorId},
             {"-1", Settings::kDefaultEthercatVendorId},
             {"", Settings::kDefaultEthercatVendorId}};
  for (const auto& c : ids) {
    setenv("ZORV_ETHERCAT_VENDOR_ID", c.text, 1);
    EXPECT_EQ(Settings::ethercatVendorId(), c.id) << c.text;
  }
  setenv("ZORV_ETHERCAT_TOOL", "/opt/sim/ethercattool", 1);
  EXPECT_EQ(Settings::ethercatToolPath(), "/opt/sim/ethercattool");
  // Never a program looked up on PATH.
  setenv("ZORV_ETHERCAT_TOOL", "ethercattool", 1);
  EXPECT_EQ(Settings::ethercatToolPath(), Settings::kDefaultEthercatToolPath);
}

TEST(Settings, OverCurrentResetTool) {
  EnvGuard t("ZORV_OVERCURRENT_RESET_TOOL"), h("ZORV_HOME_DIR");
  unsetenv("ZORV_OVERCURRENT_RESET_TOOL");
  unsetenv("ZORV_HOME_DIR");
  // Two places are involved: the tool's path under /usr/bin, which its own variable replaces, and
  // the copy in the tool set, which follows the home directory only.
  EXPECT_EQ(Settings::overCurrentResetToolPath(), "/usr/bin/TOLM_Drive_SDO_OverCurrent_RESET");
  EXPECT_EQ(Settings::overCurrentResetToolSetPath(),
            "/home/user/release/Zorv7ToolSet/TOLM_Drive_SDO_OverCurrent_RESET");
  setenv("ZORV_OVERCURRENT_RESET_TOOL", "/tmp/x/reset-tool", 1);
  setenv("ZORV_HOME_DIR", "/tmp/h", 1);
  EXPECT_EQ(Settings::overCurrentResetToolPath(), "/tmp/x/reset-tool");
  EXPECT_EQ(Settings::overCurrentResetToolSetPath(), "/tmp/h/release/Zorv7ToolSet/TOLM_Drive_SDO_OverCurrent_RESET");
  // A relative path would be looked up wherever the process stands: ignored.
  setenv("ZORV_OVERCURRENT_RESET_TOOL", "reset-tool", 1);
  EXPECT_EQ(Settings::overCurrentResetToolPath(), "/usr/bin/TOLM_Drive_SDO_OverCurrent_RESET");
}

TEST(Settings, PendantPorts) {
  EnvGuard a("ZORV_PENDANT_PORT"), b("ZORV_PENDANT_BRIDGE_PORTS");
  unsetenv("ZORV_PENDANT_PORT");
  unsetenv("ZORV_PENDANT_BRIDGE_PORTS");
  EXPECT_EQ(Settings::pendantPort(), 6001);
  // The default bridge ports count up from 6002 with the index, so index 2 gives 6004.
  EXPECT_EQ(Settings::pendantBridgePort(0), 6002);
  EXPECT_EQ(Settings::pendantBridgePort(2), 6004);
  setenv("ZORV_PENDANT_PORT", "0", 1);
  setenv("ZORV_PENDANT_BRIDGE_PORTS", "7002,7003,7004", 1);
  EXPECT_EQ(Settings::pendantPort(), 0);
  EXPECT_EQ(Settings::pendantBridgePort(1), 7003);
  // The list is judged as a whole: it needs exactly three valid ports. The last text has a good
  // third number, yet its trailing comma makes index 2 fall back to 6004 instead of 7004.
  for (const char* bad : {"7002,7003", "7002,7003,70000", "a,b,c", "7002,7003,7004,"}) {
    setenv("ZORV_PENDANT_BRIDGE_PORTS", bad, 1);
    EXPECT_EQ(Settings::pendantBridgePort(2), 6004) << bad;
  }
  setenv("ZORV_PENDANT_PORT", "65536", 1);
  EXPECT_EQ(Settings::pendantPort(), 6001);
}

// Whether the servers could listen where ZORV_BIND_ADDRESS says: the control
// task refuses to start on an address nobody could reach it through.
TEST(Settings, BindAddressUsableOnlyOnAnAddressOfThisMachine) {
  EnvGuard guard("ZORV_BIND_ADDRESS");
  struct Case {
    const char* value;  // null: not set
    bool usable;
    const char* why;
  };
  // 192.0.2.1 is reserved for documentation: on no interface of a machine.
  for (const Case& c :
       {Case{nullptr, true, ""}, Case{"", true, ""}, Case{"0.0.0.0", true, ""}, Case{"127.0.0.1", true, ""},
        Case{"127.0.0.2", true, ""}, Case{"10.0.0.300", false, "is not an IPv4 address"},
        Case{"controller.local", false, "is not an IPv4 address"},
        Case{"192.0.2.1", false, "is not an address of this machine"}}) {
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    if (c.value)
      setenv("ZORV_BIND_ADDRESS", c.value, 1);
    else
      unsetenv("ZORV_BIND_ADDRESS");
    // A new text for each case, so that a usable address is seen to leave the reason empty and no
    // reason is carried over from the case before.
    std::string why;
    EXPECT_EQ(Settings::bindAddressUsable(why), c.usable);
    EXPECT_EQ(why, c.why);
  }
}
