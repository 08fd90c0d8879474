// A reader that loads a parameter file while another thread keeps rewriting it
// always finds one whole file, old or new: never a cut-off one that would load
// as zero gains.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "controller/ControllerParameterFiles.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv;

namespace {

GainSet uniformGains(double kp, double kv, double inv) {
  GainSet g;
  for (int i = 0; i < kParameterRows; ++i) g.set(i, kp, kv, inv);
  return g;
}

TEST(ParameterFilesConcurrent, ReadersNeverSeeAPartialRewrite) {
  const std::string dir = ZorvTesting::homeDir() + "/concurrent/";
  std::filesystem::create_directories(dir);
  const ControllerParameterFiles files(dir);
  const GainSet a = uniformGains(100, 20, 1), b = uniformGains(400, 40, 0.5);
  ASSERT_TRUE(files.writeJointGains(a));

  std::atomic<bool> done{false};
  std::atomic<int> writeFailures{0};
  // Two writers of one file, as when the pendant and a direct-control client
  // update gains at the same moment.
  auto writer = [&](const GainSet& g) {
    for (int n = 0; n < 150; ++n)
      if (!files.writeJointGains(g)) ++writeFailures;
  };
  std::thread first(writer, std::cref(a)), second(writer, std::cref(b));
  std::thread reader([&] {
    int loads = 0;
    while (!done.load() || loads < 50) {
      GainSet g;
      const ParameterFileLoad r = files.loadJointGains(g);
      ++loads;
      ASSERT_TRUE(r.loaded) << "load " << loads;
      ASSERT_EQ(r.rows, 6);
      const bool isA = g.kp == a.kp && g.kv == a.kv && g.invL2sqr == a.invL2sqr;
      const bool isB = g.kp == b.kp && g.kv == b.kv && g.invL2sqr == b.invL2sqr;
      ASSERT_TRUE(isA || isB) << "a mixture of two writes at load " << loads;
    }
  });
  first.join();
  second.join();
  done = true;
  reader.join();
  EXPECT_EQ(writeFailures.load(), 0);
}

}  // namespace
