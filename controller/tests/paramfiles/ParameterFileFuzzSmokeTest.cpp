// A short, seeded mutation run of the parameter-file readers' fuzz entry, so
// every build checks them; the libFuzzer target (where clang's fuzzer runtime
// is) explores further. Seeds are the files as the controller writes them;
// mutations change bytes, cut the text short or replace it with random bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "controller/ControllerParameterFiles.h"
#include "controller/tests/paramfiles/fuzz/ParameterFileFuzz.h"
#include "platform/testing/JsonMutation.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv;

TEST(ParameterFileFuzz, SeededMutations) {
  // The seeds: every file kind as the writers make it.
  const std::string seedDir = ZorvTesting::homeDir() + "/parameter_file_seeds/";
  const ControllerParameterFiles writer(seedDir);
  GainSet gains;
  for (int i = 0; i < 6; ++i) gains.set(i, 100 + i, 20 + i, 1);
  ImpedanceGains impedance;
  for (int i = 0; i < 6; ++i) impedance.set(i, 1, 2, 3, 4);
  CollisionThresholds thresholds;
  for (auto& row : thresholds.rows) row.fill(50.0);
  HomePosition home;
  ToolProperties tool;
  tool.weight = 1.5;
  MountAngles mount;
  for (const ParameterFileWrite& w :
       {writer.writeJointGains(gains), writer.writeImpedanceGains(impedance),
        writer.writeCollisionThresholds(thresholds), writer.writeCollisionLevel(4), writer.writeHomePosition(home),
        writer.writeToolProperties(tool), writer.writeMountAngles(mount)})
    ASSERT_TRUE(w.ok) << w.error;
  std::vector<std::string> seeds;
  for (const char* name : {ControllerParameterFiles::kJointGainFile, ControllerParameterFiles::kImpedanceGainFile,
                           ControllerParameterFiles::kUserCollisionFile, ControllerParameterFiles::kCollisionLevelFile,
                           ControllerParameterFiles::kHomePositionFile, ControllerParameterFiles::kToolPropertiesFile,
                           ControllerParameterFiles::kMountAnglesFile})
    seeds.push_back(ZorvTesting::readFile(writer.pathOf(name)));
  // The friction file as the simulated arm's home has it.
  seeds.push_back(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<JointFriction>\n"
      "\t<friction index=\"0\" coulomb=\"0.20000000000000001\" viscous=\"0.20000000000000001\"/>\n"
      "\t<friction index=\"1\" coulomb=\"0.20000000000000001\" viscous=\"0.20000000000000001\"/>\n"
      "\t<friction index=\"5\" coulomb=\"0.10000000000000001\" viscous=\"0.10000000000000001\"/>\n"
      "</JointFriction>\n");

  ParameterFileFuzz::setFolder(ZorvTesting::homeDir() + "/parameter_file_fuzz/");
  const unsigned seed = 20260414;
  const int runs = ZorvTesting::fuzzRuns(1500);
  std::printf("seed %u, %d runs\n", seed, runs);
  int loaded = 0;
  for (const std::string& s : seeds)
    EXPECT_TRUE(ParameterFileFuzz::checkParameterFiles(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ZorvTesting::forEachMutation(
      seed, runs, seeds,
      [](std::string text, std::mt19937& rng) {
        switch (rng() % 4) {
          case 0: return ZorvTesting::truncateInside(text, rng);
          case 1: return ZorvTesting::randomBytes(rng, 1 + rng() % 512);
          default: ZorvTesting::mutateBytes(text, rng, "<>/=\"'0123456789.-e xnan"); return text;
        }
      },
      [&](const ZorvTesting::FuzzCase& c) {
        if (ParameterFileFuzz::checkParameterFiles(c.data(), c.size())) ++loaded;
      });
  if (ZorvTesting::fuzzReplaying()) return;
  // Both outcomes are exercised.
  EXPECT_GT(loaded, runs / 20);
  EXPECT_LT(loaded, runs - runs / 10);
}
