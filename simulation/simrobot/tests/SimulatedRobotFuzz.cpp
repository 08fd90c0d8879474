#include "simulation/simrobot/tests/SimulatedRobotFuzz.h"

#include <cstdlib>
#include <string>

#include "simulation/simrobot/SimulatedRobot.h"

using ZorvSimulation::SimulatedRobot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SimulatedRobot robot = SimulatedRobot::standard();
  const std::string untouched = robot.toText();
  std::string error;
  if (!SimulatedRobot::parse(text, robot, error)) {
    // A refused text changes nothing and says where it went wrong.
    if (robot.toText() != untouched || error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  // What was accepted is within range and reads back the same.
  for (const auto& j : robot.joints)
    if (j.torqueFileValue <= 0.0 || j.gearRatio < 1 || j.countsPerRevolution < 1 ||
        (j.positionSign != 1 && j.positionSign != -1))
      std::abort();
  SimulatedRobot again;
  if (!SimulatedRobot::parse(robot.toText(), again, error) || again.toText() != robot.toText()) std::abort();
  return 0;
}
