// Writes the controller's parameter files into the robot-spec folder of a
// home folder (gains, collision thresholds and level, home position, tool,
// mount angles), with the values the controller starts with. The thresholds
// go into the default file the box ships ("CollisionDetectionZorv7.xml"),
// which the controller falls back to when the user's file is missing or reset;
// the user's file is written by the controller once thresholds are changed. A
// run on the simulated hardware uses it beside "zorv_simctl home", which
// writes the arm's own robot-spec files.
//
//   zorv_controller_files HOME
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "controller/ZorvController.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: zorv_controller_files HOME (an absolute path)\n");
    return 2;
  }
  setenv("ZORV_HOME_DIR", argv[1], 1);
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
      files.writeDefaultCollisionThresholds(controller->_collisionThresholds()),
      files.writeCollisionLevel(controller->collisionLevel.load()),
      files.writeHomePosition(homePosition),
      files.writeToolProperties(tool),
      files.writeMountAngles(mount),
  };
  for (const auto& w : writes)
    if (!w) {
      std::fprintf(stderr, "zorv_controller_files : %s: %s\n", w.path.c_str(), w.error.c_str());
      return 1;
    }
  return 0;
}
