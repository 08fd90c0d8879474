#pragma once
// Fuzz entry of the controller's parameter-file readers: the bytes become
// each of the robot-spec files the controller reads (gains, impedance gains,
// collision thresholds, user and default, collision level, home position,
// tool, mount angles, joint friction) and every loader reads its file into a record filled
// beforehand. Aborts on a broken rule: a file that does not load changes
// nothing, one that loads leaves only finite numbers, a level inside 1 to 6
// and row masks inside the six rows.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ParameterFileFuzz {

/// The folder the files are written to (made with its parents when missing).
void setFolder(const std::string& folder);
/// True when at least one loader found its file readable.
bool checkParameterFiles(const uint8_t* data, size_t size);

}  // namespace ParameterFileFuzz
