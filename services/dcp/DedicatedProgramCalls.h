#pragma once
// The program-manager operations the direct-control server calls beyond
// those the event handler shares with it (ProgramCalls.h): loading program
// JSON as the current program and releasing the current program.
#include <string>

#include "services/ProgramCalls.h"

namespace TOLMZorv {
namespace Service {
namespace ProgramCalls {

/// Builds a program from `length` bytes of program JSON (exactly those bytes)
/// and makes it current; null, with the builder's text, when it does not load.
inline Program* loadDruxoProgram(const char* buffer, int length, std::string& errorText) {
  return manager().loadDruxoProgram(buffer, length, errorText);
}
/// Stops, waits for and deletes the current program; mode 0.
inline void releaseCurrentProgram() { manager().releaseCurrentProgram(); }

}  // namespace ProgramCalls
using ProgramCalls::Program;
}  // namespace Service
}  // namespace TOLMZorv
