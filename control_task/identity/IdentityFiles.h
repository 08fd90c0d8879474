#pragma once
// The arm's identity files in the robot-spec folder: "SerialNumberZorv7.xml",
// "ZeroPosZorv7.xml" and "TorqueConstantZorv7.xml", one reader each. The zero
// positions and torque constants are held to the bounds of DriveBounds.h: a
// file holding a value outside them, a value that is not a number, or one
// that lacks a joint is refused whole, the record is left as it was and the
// reason names the file, the row and the value. A missing file changes
// nothing; one that is there but cannot be read is `damaged`, with the
// reason in `damage`. Rows whose index lies outside 0 to 5 are ignored; a
// later row of the same joint wins. The hardware interface
// (UniversalSystemInterfaceZorv7.h) says what each outcome means to the
// start-up.
//
// Layouts (written for the simulated arm by simulation/simrobot):
//   <SerialNumber> <robotSN value="text"/> </SerialNumber>    (the first counts)
//   <ZeroPosition> <zeropos index="0..5" value="counts"/> ... </ZeroPosition>
//   <TorqueConstants> <constant index="0..5" power="W" rev="letter"
//                     value="torque value"/> ... </TorqueConstants>
// "power" is only shown: its leading integer is kept (0 without digits).
// "rev" is the drive's hardware revision, its first character upper-cased,
// -1 when that is no letter (the revision check then fails for the joint).
//
// Threads: the start-up (file work); nothing shared.
#include <cstdint>
#include <string>

#include "control_task/identity/RobotIdentityParsers.h"
#include "platform/ParameterFileRows.h"

namespace TOLMHelper {

using TOLMPlatform::ParameterFileLoad;

/// The robot serial number; `found` when the file held a "robotSN".
struct SerialNumberRecord {
  std::string value;
  bool found = false;
};

/// Encoder count of each joint's zero angle, joint 1 first.
struct ZeroPositions {
  int32_t counts[6] = {};
};

/// The torque-constant records of the six joints.
struct TorqueConstants {
  TorqueConstantRecord joint[6];
};

namespace IdentityFiles {

/// Whether a read took the file's values: read, neither refused nor damaged
/// (a file of another root element is read but holds none).
inline bool taken(const ParameterFileLoad& load) { return load && !load.damaged; }

constexpr const char* kSerialNumberFile = "SerialNumberZorv7.xml";
constexpr const char* kZeroPositionFile = "ZeroPosZorv7.xml";
constexpr const char* kTorqueConstantFile = "TorqueConstantZorv7.xml";

/// The file `name` in the robot-spec folder of the settings.
std::string path(const char* name);

/// Serial-number file over `serial` (not `found` when the root holds no
/// "robotSN").
ParameterFileLoad readSerialNumber(const std::string& path, SerialNumberRecord& serial);
/// Zero-position file over `zero`: every joint's count, each within its bound.
ParameterFileLoad readZeroPositions(const std::string& path, ZeroPositions& zero);
/// Torque-constant file over `constants`: every joint's record, each value
/// within its bound.
ParameterFileLoad readTorqueConstants(const std::string& path, TorqueConstants& constants);

}  // namespace IdentityFiles
}  // namespace TOLMHelper
