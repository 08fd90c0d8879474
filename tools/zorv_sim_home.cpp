// Prepares a home folder for a run of the controller on the simulated
// hardware: the simulated robot's description, its robot-spec files
// (serial number, zero positions, torque constants), the stand-in tools at
// their deployment paths, and the controller's parameter files (gains,
// collision thresholds and level, home position, tool, mount angles) with the
// controller's start-up values. No "UserConfig.json": the defaults apply.
//
//   zorv_sim_home HOME STUB_DIR
//
// Prints the ZORV_ETHERCAT_TOOL to use.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "controller/ZorvController.h"
#include "platform/simrobot/SimulatedRobot.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zorv_sim_home HOME STUB_DIR\n");
    return 2;
  }
  const std::string home = argv[1];
  setenv("ZORV_HOME_DIR", home.c_str(), 1);

  // The arm at power-on: shoulder and elbow bent, so that the drives visibly
  // hold it against gravity.
  ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  robot.initialPosition = {0.0, -0.5236, 1.0472, 0.0, 0.7854, 0.0};
  ZorvSimulation::SimulatedHome paths;
  std::string error;
  if (!ZorvSimulation::prepareSimulatedHome(home, robot, argv[2], paths, error)) {
    std::fprintf(stderr, "zorv_sim_home : %s\n", error.c_str());
    return 1;
  }

  auto controller = std::make_unique<TOLMZorv::ZorvController>();
  controller->setPeriod(0.00025);
  controller->initController();
  const TOLMZorv::ControllerParameterFiles& files = controller->parameterFiles;
  TOLMZorv::HomePosition homePosition;
  for (int j = 0; j < 6; ++j) homePosition.jointRad[j] = controller->robot.jointHome[j];
  TOLMZorv::ToolProperties tool;
  tool.weight = controller->robot.toolWeight;
  for (int k = 0; k < 3; ++k) tool.com[k] = controller->robot.toolCom[k];
  TOLMZorv::MountAngles mount;
  mount.yRot = controller->robot.mountAngles[0];
  mount.zRot = controller->robot.mountAngles[1];
  const TOLMZorv::ParameterFileWrite writes[] = {
      files.writeJointGains(controller->_jointGainSet()),
      files.writeTaskGains(controller->_taskJointGainSet()),
      files.writeImpedanceGains(controller->_impedanceGains()),
      files.writeCollisionThresholds(controller->_collisionThresholds()),
      files.writeCollisionLevel(controller->collisionLevel.load()),
      files.writeHomePosition(homePosition),
      files.writeToolProperties(tool),
      files.writeMountAngles(mount),
  };
  for (const auto& w : writes)
    if (!w) {
      std::fprintf(stderr, "zorv_sim_home : %s: %s\n", w.path.c_str(), w.error.c_str());
      return 1;
    }
  std::printf("%s\n", paths.ethercatTool.c_str());
  return 0;
}
