#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace TOLMPlatform;

namespace {
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    const char* v = std::getenv(n);
    had = v != nullptr;
    if (had) old = v;
  }
  ~EnvGuard() {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
  }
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
  EXPECT_EQ(Settings::path("/home/user/release/LogData"), "/tmp/zorv-x/release/LogData");
  EXPECT_EQ(Settings::path("/home/user"), "/tmp/zorv-x");
  // Only a whole leading path component is replaced.
  EXPECT_EQ(Settings::path("/home/username/x"), "/home/username/x");
  EXPECT_EQ(Settings::path("/dev/ttyS4"), "/dev/ttyS4");
  EXPECT_EQ(Settings::objectName("/mq_quenVO"), "/t42_mq_quenVO");
  EXPECT_EQ(Settings::objectName("zorvSHM"), "t42_zorvSHM");
}

TEST(Settings, DelayScale) {
  EnvGuard d("ZORV_DELAY_SCALE");
  unsetenv("ZORV_DELAY_SCALE");
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
  setenv("ZORV_DELAY_SCALE", "0.01", 1);
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 0.12);
  setenv("ZORV_DELAY_SCALE", "garbage", 1);
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
  setenv("ZORV_DELAY_SCALE", "-1", 1);
  EXPECT_DOUBLE_EQ(Settings::startupDelay(12.0), 12.0);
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
  for (const char* bad : {"0", "65536", "12x", "-5", ""}) {
    setenv("ZORV_MODBUS_PORT", bad, 1);
    EXPECT_EQ(Settings::modbusPort(), 502) << bad;
  }
}

TEST(Settings, PendantPorts) {
  EnvGuard a("ZORV_PENDANT_PORT"), b("ZORV_PENDANT_BRIDGE_PORTS");
  unsetenv("ZORV_PENDANT_PORT");
  unsetenv("ZORV_PENDANT_BRIDGE_PORTS");
  EXPECT_EQ(Settings::pendantPort(), 6001);
  EXPECT_EQ(Settings::pendantBridgePort(0), 6002);
  EXPECT_EQ(Settings::pendantBridgePort(2), 6004);
  setenv("ZORV_PENDANT_PORT", "0", 1);
  setenv("ZORV_PENDANT_BRIDGE_PORTS", "7002,7003,7004", 1);
  EXPECT_EQ(Settings::pendantPort(), 0);
  EXPECT_EQ(Settings::pendantBridgePort(1), 7003);
  for (const char* bad : {"7002,7003", "7002,7003,70000", "a,b,c", "7002,7003,7004,"}) {
    setenv("ZORV_PENDANT_BRIDGE_PORTS", bad, 1);
    EXPECT_EQ(Settings::pendantBridgePort(2), 6004) << bad;
  }
  setenv("ZORV_PENDANT_PORT", "65536", 1);
  EXPECT_EQ(Settings::pendantPort(), 6001);
}
