/*
 * Gives libFuzzer its entry point: a static initialiser sets the folder on the first input, and
 * every input goes to checkParameterFiles.
 */
#include <cstdlib>

#include "controller/tests/paramfiles/fuzz/ParameterFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool folder = [] {
    const char* home = std::getenv("ZORV_HOME_DIR");
    ParameterFileFuzz::setFolder(std::string(home != nullptr ? home : "/tmp") + "/parameter_file_fuzz/");
    return true;
  }();
  (void)folder;
  ParameterFileFuzz::checkParameterFiles(data, size);
  return 0;
}
