// Second process of the direct-variable tests: opens a block and reads or
// writes one variable through its own manager.
//   dv_peer BLOCK SIZE get ADDRESS         prints the value as text
//   dv_peer BLOCK SIZE set ADDRESS TEXT    stores the text
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "framework/DirectVariable.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  shmem* h = shmem_create_or_open(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  if (!h || shmem_was_created(h)) return 3;
  try {
    TOLMFramework::ShmemManager shm(h);
    TOLMZorv::SharedData::DirectVariableManager vars(shm);
    if (std::strcmp(argv[3], "get") == 0) {
      std::printf("%s\n", vars.getVarAsStringValue(argv[4]).c_str());
      return 0;
    }
    if (std::strcmp(argv[3], "set") == 0 && argc >= 6) {
      vars.setVar(argv[4], std::string(argv[5]));
      return 0;
    }
  } catch (const std::runtime_error& e) {
    std::printf("error: %s\n", e.what());
    return 4;
  }
  return 2;
}
