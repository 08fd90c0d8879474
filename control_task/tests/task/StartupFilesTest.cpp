// The control task's start-up over damaged files of the pendant folder: the
// default-program slots, "UserConfig.json" and the tools file, each damaged
// as a file can be (nested beyond the JSON reader's limit, cut short, random
// bytes, emptied). Seeded: every run picks the damage, the slots hit and
// whether the user configuration is hit too, and prints what it picked. The
// task must come up with each damaged file treated as unreadable: a slot is
// empty, the user configuration gives the defaults, the tools file is not
// read at start-up at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "control_task/tests/task/TaskRig.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "platform/testing/JsonMutation.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"
#include "programs/ProgramManager.h"
#include "simulation/devices/SimulatedSuperIO.h"

using TOLMZorv::HRI::DefaultProgramManager;
using TOLMZorv::HRI::ProgramManager;
using ZorvTesting::TaskRig;

namespace {

const std::string kProgram = R"({"wpList": [], "moveList": [], "program": [{"id": 1, "type": 22, "time": 1.5}],
                                 "info": {"name": "slot program"}})";
const std::string kTools = R"([{"id": 1, "name": "gripper", "toolCommand": [{"id": 1, "name": "Init", "commType": 1,
                               "doMap": [{"idx": 3, "value": 1}]}]}])";

std::string pendantFile(const char* name) {
  return TOLMPlatform::Settings::path(std::string("/home/user/Druxo/Zorv7/") + name);
}

}  // namespace

TEST(ControlTaskStartup, DamagedPendantFilesAreUnreadableAndTheTaskComesUp) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  const unsigned seed = 20260411;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const int runs = ZorvTesting::fuzzRuns(8);
  const int kinds = static_cast<int>(ZorvTesting::FileDamage::kCount);
  DefaultProgramManager& slots = *DefaultProgramManager::getInstance();
  ProgramManager& programs = *ProgramManager::getInstance();

  for (int run = 0; run < runs; ++run) {
    // Every damage is seen on the slots in the first four runs and on the
    // user configuration in the first eight (every other run leaves it
    // readable, so the on-start slot it names is the one hit or spared);
    // later runs pick freely.
    const auto slotDamage = static_cast<ZorvTesting::FileDamage>(run < kinds ? run : static_cast<int>(rng() % kinds));
    const auto configDamage =
        static_cast<ZorvTesting::FileDamage>(run < 2 * kinds ? run / 2 : static_cast<int>(rng() % kinds));
    const bool damageConfig = run % 2 == 0;
    const int onStartSlot = static_cast<int>(rng() % 3);  // of the user configuration when it reads
    std::set<int> damaged = {static_cast<int>(rng() % 3)};
    damaged.insert(static_cast<int>(rng() % DefaultProgramManager::kSlotCount));
    std::string picked;
    for (int s : damaged) picked += " " + std::to_string(s);
    std::printf("run %d: slots%s %s; user configuration %s (on-start slot %d)\n", run, picked.c_str(),
                ZorvTesting::damageName(slotDamage), damageConfig ? ZorvTesting::damageName(configDamage) : "reads",
                onStartSlot);
    SCOPED_TRACE("run " + std::to_string(run));

    TaskRig rig(TaskRig::standardRobot(), 1000);
    rig.scriptTools();
    for (int s = 0; s < DefaultProgramManager::kSlotCount; ++s) {
      const std::string text = damaged.count(s) ? ZorvTesting::damage(kProgram, slotDamage, rng) : kProgram;
      ZorvTesting::writeFile(slots.slotPath(s), text);
    }
    const std::string config = "{\"onStart\": {\"autoServoOn\": false, \"defProgConfig\": {\"onStartProgramIdx\": " +
                               std::to_string(onStartSlot) + ", \"onStartLoadType\": 0}}}";
    const std::string configText = damageConfig ? ZorvTesting::damage(config, configDamage, rng) : config;
    rig.setUserConfig(configText);
    const std::string toolsText = ZorvTesting::damage(kTools, slotDamage, rng);
    ZorvTesting::writeFile(pendantFile("ToolsInfo.json"), toolsText);
    programs.releaseDefaultProgram();

    ASSERT_TRUE(rig.start());
    rig.tick(100);
    EXPECT_TRUE(rig.task().running);

    // The user configuration: the defaults (automatic servo-on, slot 0) when
    // it was damaged; the file is left as it was.
    EXPECT_EQ(rig.task().autoServoOn.load(), damageConfig);
    const int inForce = damageConfig ? 0 : onStartSlot;
    const Json::Value document = TOLMZorv::HRI::UserConfigManager::getInstance()->getUserConfig();
    EXPECT_EQ(document["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), inForce);
    EXPECT_EQ(ZorvTesting::readFile(pendantFile("UserConfig.json")), configText);

    // The slots: a damaged one is empty, the others are listed; the on-start
    // slot is registered only when it reads.
    for (int s = 0; s < DefaultProgramManager::kSlotCount; ++s)
      EXPECT_EQ(slots.getDefaultProgramInfo(s).isNull(), damaged.count(s) == 1) << "slot " << s;
    if (damaged.count(inForce)) {
      EXPECT_EQ(programs.getRegisteredDefaultProgram(), nullptr);
    } else {
      EXPECT_NE(programs.getRegisteredDefaultProgram(), nullptr);
      EXPECT_EQ(programs.getRegisteredDefaultProgramJson()["info"]["name"].asString(), "slot program");
    }

    // The tools file is not read at start-up: the tool set starts empty and
    // the file stays as it is.
    EXPECT_EQ(rig.task().toolManager->getTool(1), nullptr);
    EXPECT_EQ(ZorvTesting::readFile(pendantFile("ToolsInfo.json")), toolsText);
  }
  programs.releaseDefaultProgram();
}
