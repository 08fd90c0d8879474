// Stand-in for the EtherCAT master's command-line tool on the simulated
// hardware. It answers the one command the control task runs,
//   ethercattool -p<position> upload -t string 0x100a 0
// with the board's firmware text from the simulated robot's description (no
// text: no answer), and refuses everything else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/simrobot/SimulatedRobot.h"

int main(int argc, char** argv) {
  if (argc == 7 && std::strncmp(argv[1], "-p", 2) == 0 && std::strcmp(argv[2], "upload") == 0 &&
      std::strcmp(argv[3], "-t") == 0 && std::strcmp(argv[4], "string") == 0 &&
      (std::strcmp(argv[5], "0x100a") == 0 || std::strcmp(argv[5], "0x100A") == 0) && std::strcmp(argv[6], "0") == 0) {
    char* end = nullptr;
    const long position = std::strtol(argv[1] + 2, &end, 10);
    if (end == argv[1] + 2 || *end != '\0' || position < 0 || position > 7) {
      std::fprintf(stderr, "ethercattool: no slave at %s\n", argv[1] + 2);
      return 1;
    }
    const std::string text = ZorvSimulation::SimulatedRobot::installed().firmware[position];
    if (!text.empty()) std::printf("%s\n", text.c_str());
    return 0;
  }
  std::fprintf(stderr, "ethercattool (simulated): only \"-p<n> upload -t string 0x100a 0\" is answered\n");
  return 1;
}
