// The home folder of the README's run command, made as scripts/run-main.sh
// makes it ("zorv_simctl home", then "zorv_controller_files"): every file the
// controller reads at start-up and falls back to is there and loads, and the
// log folder is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "controller/ControllerParameterFiles.h"
#include "platform/testing/TestEnvironment.h"

using TOLMZorv::ControllerParameterFiles;

TEST(RunHome, HoldsEveryParameterFileTheControllerReadsTheDefaultThresholdsIncluded) {
  const std::string home = ZorvTesting::homeDir() + "/run-home";
  std::filesystem::create_directories(home);
  const std::string out = ZorvTesting::homeDir() + "/run-home.out";
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_SIMCTL, {"home", home}, out), 0) << ZorvTesting::readFile(out);
  ASSERT_EQ(ZorvTesting::runProgram(ZORV_CONTROLLER_FILES, {home}, out), 0) << ZorvTesting::readFile(out);
  // Its controller never ran a cycle: it says nothing of a controller
  // terminated (the run prints the tool's output before anything started).
  EXPECT_EQ(ZorvTesting::readFile(out).find("Terminated"), std::string::npos) << ZorvTesting::readFile(out);

  // The log folder the logging task writes into (it never creates it).
  EXPECT_TRUE(std::filesystem::is_directory(home + "/release/LogData"));

  const ControllerParameterFiles files(home + "/release/RobotSpecs/Zorv7/");
  TOLMZorv::GainSet joint, taskJoint, taskLaw;
  TOLMZorv::ImpedanceGains impedance;
  TOLMZorv::CollisionThresholds thresholds;
  int level = 0;
  TOLMZorv::HomePosition homePosition;
  TOLMZorv::ToolProperties tool;
  TOLMZorv::MountAngles mount;
  EXPECT_EQ(files.loadJointGains(joint).rowMask, 0x3Fu);
  EXPECT_EQ(files.loadTaskGains(taskJoint, taskLaw).rowMask, 0x3Fu);
  EXPECT_TRUE(files.loadImpedanceGains(impedance));
  EXPECT_TRUE(files.loadCollisionLevel(level));
  EXPECT_TRUE(files.loadHomePosition(homePosition));
  EXPECT_TRUE(files.loadToolProperties(tool));
  EXPECT_TRUE(files.loadMountAngles(mount));

  // The thresholds come from the default file, the one a reset of the user's
  // thresholds goes back to; the user's file appears once thresholds change.
  const TOLMZorv::ParameterFileLoad defaults = files.loadDefaultCollisionThresholds(thresholds);
  EXPECT_TRUE(defaults) << defaults.path;
  EXPECT_EQ(defaults.rowMask, 0x3Fu);
  EXPECT_TRUE(thresholds.isFinite());
  EXPECT_FALSE(std::filesystem::exists(files.pathOf(ControllerParameterFiles::kUserCollisionFile)));
  const TOLMZorv::ParameterFileLoad start = files.loadCollisionThresholds(thresholds);
  EXPECT_TRUE(start.loaded && start.fallback);
}
