// A controller that no client can reach does not power the arm: with
// ZORV_BIND_ADDRESS on no interface of this machine no server could listen,
// so the task stops in configure with a line naming the setting, before the
// emergency lines and the bus are touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "control_task/tests/task/TaskRig.h"

using ZorvTesting::TaskRig;

TEST(ControlTaskStart, RefusedWhenNoServerCouldListenOnTheBindAddress) {
  // 192.0.2.1 is reserved for documentation: on no interface of a machine.
  for (const std::string address : {"10.0.0.300", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    ::setenv("ZORV_BIND_ADDRESS", address.c_str(), 1);
    TaskRig rig;
    rig.scriptTools();
    ::testing::internal::CaptureStdout();
    const bool started = rig.start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::unsetenv("ZORV_BIND_ADDRESS");
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("ZORV_BIND_ADDRESS \"" + address + "\""), std::string::npos) << out;
    EXPECT_FALSE(rig.task().running);
    EXPECT_FALSE(rig.task().etherCATInitialized);
    EXPECT_FALSE(rig.task().systemThread.isRunning());
    EXPECT_TRUE(rig.allServos(0));
    for (int j = 1; j <= 6; ++j) EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
    rig.shutdown();
  }
}
