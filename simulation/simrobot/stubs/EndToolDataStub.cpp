// Stand-in for the end-tool data reader on the simulated hardware:
//   ZorvReadEndToolData 2 <end-tool bus position> <joints>
// prints the status line, the serial number and the zero positions that the
// simulated robot's end-tool board carries.
#include <cstdio>
#include <cstring>

#include "simulation/simrobot/SimulatedRobot.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "2") != 0 || std::strcmp(argv[2], "7") != 0 || std::strcmp(argv[3], "6") != 0) {
    std::fprintf(stderr, "ZorvReadEndToolData (simulated): expects \"2 7 6\"\n");
    std::printf("0\n");
    return 1;
  }
  const ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::installed();
  std::printf("%d\n", robot.endToolStatus);
  if (robot.endToolStatus == 0) return 0;
  std::printf("%s\n", robot.endToolSerialText().c_str());
  const auto z = robot.endToolZeroPositions();
  std::printf("%d %d %d %d %d %d\n", z[0], z[1], z[2], z[3], z[4], z[5]);
  return 0;
}
