/*
 * Collects the arm's limits, firmware versions and calibration at start-up and derives the factors
 * between joint units and drive units. Data flows through the object's own members: the bus table
 * and firmware records filled first decide whether the end-tool board is asked and which drive
 * belongs to which joint. Calibration is taken from that board or from the robot-spec files, and
 * is checked as a whole before it is stored. Failures do not stop the sequence; they leave flags
 * false and a reason behind, and the conversions are still computed from usable defaults.
 */
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control_task/identity/DriveBounds.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"

namespace TOLMHelper {

namespace Config = TOLMZorv::ControlTaskConfig;

namespace {

/// Longest firmware text kept from the tool's first line.
constexpr size_t kFirmwareLineMax = 255;
/// Time the outside tools get before they are ended, s.
constexpr double kToolTimeout = 10.0;

// When stdout is a pipe or a file it is buffered in blocks, so without the flush a message could
// stay hidden while the next tool call waits.
void flushLine() { std::fflush(stdout); }

/// Why a drive file's values were not taken: refused, unreadable or missing.
std::string notTakenWhy(const ParameterFileLoad& load) {
  // The order matters: the last return takes the file for missing, so refusal and damage must be
  // ruled out before it. Call this only for a load that was not taken.
  if (load.refused) return "refused " + load.reason;
  if (load.damaged) return load.path + " cannot be read: " + load.damage;
  return "there is no " + load.path;
}

// Fills the whole field with zeros and copies at most size - 1 characters, so a long text is cut
// and the field still ends in a zero. `size` must be at least 1.
void copyText(char* dst, size_t size, const std::string& text) {
  std::memset(dst, 0, size);
  std::strncpy(dst, text.c_str(), size - 1);
}

}  // namespace

// ---- Joint table ------------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::setJointLimits() {
  // The later steps look up boards through this table, so it has to be filled before the end-tool
  // board is read, the revisions are compared or the conversions are set.
  for (int i = 0; i < Config::kBusTableSize; ++i) busPosition[i] = Config::kBusPositionTable[i];
  for (int j = 0; j < kJoints; ++j) {
    const Config::JointConstants& c = Config::kJoints[j];
    AxisRecord& a = axes[j];
    a.maxPosition = c.positionLimit;
    a.minPosition = -c.positionLimit;
    a.maxVelocity = c.velocityLimit;
    a.minVelocity = -c.velocityLimit;
    a.positionMargin = Config::kPositionMargin;
    a.positionSign = c.sign;
    a.torqueSign = c.sign;
    a.gearRatio = c.gearRatio;
  }
}

// Uses the signs and gear ratios stored by setJointLimits and the torque values of the constants
// file, so it must run after both. If that file was not taken, the records still hold their
// default value 1.0 and the scales remain finite.
template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::setJointConversions(double period) {
  for (int j = 0; j < kJoints; ++j) {
    const Config::JointConstants& c = Config::kJoints[j];
    AxisRecord& a = axes[j];
    a.torqueConstant = c.torqueConstant;
    a.countsPerRevolution = Config::kCountsPerRevolution;
    // The leading double keeps the product out of integer arithmetic, where it could overflow. For
    // example, sign -1, ratio 100 and 1000 counts per revolution give -100000 counts per joint
    // turn, about -15915 counts per rad.
    const double countsPerTurn = double(a.positionSign) * a.gearRatio * Config::kCountsPerRevolution;
    a.countsPerRad = countsPerTurn / Config::kTwoPi;
    a.radPerCount = Config::kTwoPi / countsPerTurn;
    // Joint torque divided by gear ratio and motor constant is the motor current in ampere; the
    // factor 1000 makes it thousandths. With sign 1, ratio 100 and constant 0.1, 1 N·m becomes 100
    // units.
    a.driveUnitsPerNm = a.torqueSign * 1000.0 / (a.gearRatio * a.torqueConstant);
    a.nmPerDriveUnit = 1.0 / a.driveUnitsPerNm;
    a.axisPeriod = period;
    // A torque value that is not a positive number would divide by zero or
    // turn the torque round: such a joint keeps the scale of a missing entry
    // (its flag already keeps the robot from switching on by itself).
    double value = torqueConstant[j].value;
    // Written as a negated comparison because NaN compares false with everything: `value <= 0.0`
    // would let it through. Infinity passes the first test and is caught by isfinite.
    if (!(value > 0.0) || !std::isfinite(value)) {
      std::printf("SysInterface: TorqueConstant[%d] value %f cannot scale the torque; 1.0 is used.\n", j, value);
      flushLine();
      value = 1.0;
    }
    g[j] = c.torqueNumerator / value;
    // The process images are indexed by bus position, not by joint, so the joint number has to be
    // translated before they are written.
    const int b = jointPosition(j);
    modeOfOperation[b] = Config::kModeCyclicTorque;
    etherCAT.servoOnRequest[b] = 0;
  }
}

// ---- Firmware texts ----------------------------------------------------------------

template <class Robot>
bool UniversalSystemInterfaceZorv7<Robot>::readFirmwareVersions() {
  // Assumed true until one board fails. The loop goes on after a failure, so each unreadable board
  // gets its own line in the log.
  firmwareRead = true;
  const std::string tool = TOLMPlatform::Settings::ethercatToolPath();
  for (int p = 0; p < kSlaves; ++p) {
    char command[256];
    // This text is only for the log; the tool itself is started from the argument list below.
    std::snprintf(command, sizeof command, "ethercattool -p%d upload -t string 0x100a 0", p);
    std::printf("SysInterface - Command: %s\n", command);
    flushLine();
    // The boards are asked one after another, so eight calls that each use up the 10 s limit hold
    // the start-up for about 80 s.
    const TOLMPlatform::CommandOutput out = TOLMPlatform::commandRunner().run(
        {tool, "-p" + std::to_string(p), "upload", "-t", "string", "0x100a", "0"}, 4096, kToolTimeout);
    std::string line = out.output.substr(0, out.output.find_first_of("\r\n"));
    if (line.size() > kFirmwareLineMax) line.resize(kFirmwareLineMax);
    if (!out.started || out.output.empty()) {
      std::printf("SysInterface: Cannot Read Firmware Version of Slave %d\n", p);
      flushLine();
      firmwareRead = false;
      continue;
    }
    FirmwareRecord parsed;
    if (!parseFirmwareText(line, parsed)) {
      std::printf("SysInterface: Firmware version of slave %d is not valid! (%s)\n", p, line.c_str());
      flushLine();
      firmwareRead = false;
      continue;
    }
    std::printf("SysInterface: Slave %d's version checked. Firmware=%s (major=%d, minor=%d), Rev=%c\n", p,
                parsed.text.c_str(), parsed.major, parsed.minor, static_cast<char>(parsed.revision));
    flushLine();
    // Stored only after a successful parse. A board that failed keeps its previous record, at
    // first "0.00" with minor 0 and revision 'X'.
    firmware[p] = parsed;
  }
  return firmwareRead;
}

// ---- End-tool data -----------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::_endToolDataFailed() {
  // Serial number and zero positions are withdrawn together, so a failed board never leaves one of
  // them set and both are then looked for in the robot-spec files.
  serialNumber = "Unknown";
  serialNumberSet = false;
  for (auto& a : axes) a.zeroPosition = 0;
  zeroPositionsSet = false;
}

// Parses and checks the complete output before the first member is written, so a bad value for the
// last joint cannot leave the earlier joints with the board's zero positions.
template <class Robot>
bool UniversalSystemInterfaceZorv7<Robot>::applyEndToolOutput(const std::string& output) {
  EndToolData data;
  if (!parseEndToolOutput(output, data)) {
    // A status of 0 is a board without data and passes silently; the message is for a board that
    // announced data but did not deliver all of it.
    if (data.status)
      std::printf("SysInterface: Endtool data is incomplete (serial number and six zero positions needed).\n");
    flushLine();
    _endToolDataFailed();
    return false;
  }
  for (int j = 0; j < data.zeroCount; ++j) {
    const TOLMZorv::DriveBounds::Reason bound = TOLMZorv::DriveBounds::checkZeroPosition(j, data.zeroPosition[j]);
    if (bound.refused()) {
      // The board's calibration as damaged as a file's: the robot-spec files
      // are read instead, as for a board without data.
      std::printf("SysInterface: Endtool data refused: %s; the robot-spec files are used.\n", bound.text);
      flushLine();
      _endToolDataFailed();
      return false;
    }
  }
  std::printf("SysInterface: Success to read data from endtool.\n");
  serialNumber = data.serialNumber;
  serialNumberSet = true;
  std::printf("SysInterface: Set SerialNumber = %s by EndTool Data\n", serialNumber.c_str());
  for (int j = 0; j < data.zeroCount; ++j) axes[j].zeroPosition = data.zeroPosition[j];
  zeroPositionsSet = true;
  std::printf("SysInterface: Set ZeroPos(%d) = [%d, %d, %d, %d, %d, %d] by EndTool Data\n", data.zeroCount,
              axes[0].zeroPosition, axes[1].zeroPosition, axes[2].zeroPosition, axes[3].zeroPosition,
              axes[4].zeroPosition, axes[5].zeroPosition);
  flushLine();
  return true;
}

template <class Robot>
bool UniversalSystemInterfaceZorv7<Robot>::readEndtoolData() {
  const FirmwareRecord& fw = firmware[busPosition[Config::kEndToolReaderTableEntry]];
  // The minor number is compared as an integer, so "1.10" counts as 10 and passes. A board whose
  // firmware text was never read still has minor 0 and is turned away here without starting the
  // reader.
  if (fw.minor < 4) {
    std::printf("SysInterface: Old Firmware Version (%s) is not support endtool data.\n", fw.text.c_str());
    flushLine();
    return false;
  }
  const TOLMPlatform::CommandOutput out = TOLMPlatform::commandRunner().run(
      {TOLMPlatform::Settings::endToolReaderPath(), "2", std::to_string(busPosition[Config::kEndToolReaderTableEntry]),
       std::to_string(kJoints)},
      65536, kToolTimeout);
  if (!out.started) {
    std::printf("SysInterface: popen() ZorvReadEndToolData error!\n");
    flushLine();
    _endToolDataFailed();
    return false;
  }
  // Output that arrived before the time limit is dropped as well: a count cut from 12345 to 123
  // would still parse as a valid integer and shift the joint's zero.
  if (out.timedOut) {
    std::printf("SysInterface: fgets() ZorvReadEndToolData error!\n");
    flushLine();
    _endToolDataFailed();
    return false;
  }
  return applyEndToolOutput(out.output);
}

// ---- Robot-spec files ----------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::_driveDataFault(const std::string& why) {
  // The steps run from zero positions to torque constants to revisions, so a zero-position fault
  // hides later ones, and among several revision mismatches the lowest joint is the one named.
  if (driveDataFault.empty()) driveDataFault = why;
}

// A missing serial number is only logged. It records no drive data fault, since driveDataTrusted
// does not depend on it.
template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readSerialNumberSpec() {
  SerialNumberRecord read;
  const ParameterFileLoad load =
      IdentityFiles::readSerialNumber(IdentityFiles::path(IdentityFiles::kSerialNumberFile), read);
  if (!load.loaded || load.damaged) {
    if (load.damaged)
      std::printf("SysInterface: Set SerialNumber Failed. %s cannot be read: %s.\n", load.path.c_str(),
                  load.damage.c_str());
    else
      std::printf("SysInterface: Set SerialNumber Failed. There is no RobotSpec.\n");
    flushLine();
    serialNumber = "Unknown";
    return;
  }
  // The file was readable but holds no serial number: the text and the flag keep their present
  // values.
  if (!read.found) return;
  serialNumber = read.value;
  serialNumberSet = true;
  std::printf("SysInterface: Set SerialNumber = %s by RobotSpec\n", serialNumber.c_str());
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readZeroPositionSpec() {
  ZeroPositions read;
  const ParameterFileLoad load =
      IdentityFiles::readZeroPositions(IdentityFiles::path(IdentityFiles::kZeroPositionFile), read);
  if (!IdentityFiles::taken(load)) {
    // Every joint needs its zero position, and a sound one: a joint without
    // it would be off by its whole encoder offset.
    const std::string why = notTakenWhy(load);
    // The counts are cleared along with the flag, so no earlier value can pass for a calibration.
    for (auto& a : axes) a.zeroPosition = 0;
    zeroPositionsSet = false;
    _driveDataFault(why);
    if (load.damaged || load.refused)
      std::printf("SysInterface: Set ZeroPos Failed. %s.\n", why.c_str());
    else
      std::printf("SysInterface: Set ZeroPos Failed. There is no RobotSpec.\n");
    flushLine();
    return;
  }
  for (int j = 0; j < kJoints; ++j) axes[j].zeroPosition = read.counts[j];
  zeroPositionsSet = true;
  std::printf("SysInterface: Set ZeroPos = [%d, %d, %d, %d, %d, %d] by RobotSpec\n", read.counts[0], read.counts[1],
              read.counts[2], read.counts[3], read.counts[4], read.counts[5]);
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readTorqueConstantSpec() {
  // Cleared first, so the early return below leaves the constants marked invalid.
  torqueConstantsValid = false;
  TorqueConstants read;
  const ParameterFileLoad load =
      IdentityFiles::readTorqueConstants(IdentityFiles::path(IdentityFiles::kTorqueConstantFile), read);
  if (!IdentityFiles::taken(load)) {
    // Nothing of the file is taken: the drives stay off rather than turn
    // every torque of a joint by the factor of a slipped decimal point.
    const std::string why = notTakenWhy(load);
    if (load.refused)
      std::printf("SysInterface: %s; the torque constants are not valid.\n", why.c_str());
    else if (load.damaged)
      std::printf("SysInterface: %s.\n", why.c_str());
    else
      std::printf("SysInterface: There is no TorqueConstantZorv7.xml file.\n");
    _driveDataFault(why);
    flushLine();
    return;
  }
  for (int j = 0; j < kJoints; ++j) {
    torqueConstant[j] = read.joint[j];
    std::printf("SysInterface: TorqueConstant[%d] Read. power=%d rev=%c value=%f.\n", j, read.joint[j].power,
                static_cast<char>(read.joint[j].revision), read.joint[j].value);
  }
  // Provisional: checkDriveRevisions takes the flag back when a revision differs or a firmware
  // text is missing.
  torqueConstantsValid = true;
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::checkDriveRevisions() {
  // Without the file's constants there is no revision to compare with: six
  // lines asking to fix a revision would point away from the file's own
  // fault, which its line above names.
  if (!torqueConstantsValid) {
    std::printf("SysInterface: Drive revisions not checked: the torque constants were not taken.\n");
    flushLine();
    return;
  }
  for (int j = 0; j < kJoints; ++j) {
    // firmwareRead covers all eight boards, so one unread board, even one that drives no joint,
    // fails the check for each joint.
    if (!firmwareRead) {
      torqueConstantsValid = false;
      _driveDataFault("the drives' firmware texts could not all be read, so their revisions are unknown");
      std::printf("SysInterface: Rev. of Axis %d read failed.\n", j);
      continue;
    }
    const int32_t drive = firmware[jointPosition(j)].revision;
    const int32_t file = torqueConstant[j].revision;
    // Parsed firmware yields only 'B' or 'C', so a file entry with another letter, or with -1 for
    // no letter, can never match.
    if (drive == file) {
      std::printf("SysInterface: Rev. of Axis %d is '%c', gain = %f\n", j, static_cast<char>(drive),
                  torqueConstant[j].value);
    } else {
      torqueConstantsValid = false;
      char why[160];
      // The stored reason counts joints from 1, while the log lines here count axes from 0: joint
      // 3 in the reason is Axis 2 in the log.
      std::snprintf(why, sizeof why, "the drive of joint %d is of revision '%c', the torque constant of revision '%c'",
                    j + 1, static_cast<char>(drive), static_cast<char>(file));
      _driveDataFault(why);
      std::printf(
          "SysInterface: Rev. of Axis %d is '%c', but RobotSpec indicates Rev.'%c'. Please Fix TorqueConstant "
          "RobotSpecs\n",
          j, static_cast<char>(drive), static_cast<char>(file));
    }
  }
  flushLine();
}

// ---- System information -----------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::makeSystemInfo(TOLMZorv::SharedData::RobotSystemInfoRecord& out) const {
  // Clears the whole record, so fields not assigned below read as zero instead of leftovers from
  // the caller's memory.
  std::memset(&out, 0, sizeof out);
  copyText(out.robotName, sizeof out.robotName, Config::kModelName);
  copyText(out.buildVersion, sizeof out.buildVersion, Config::kVersionText);
  copyText(out.buildDate, sizeof out.buildDate, Config::kBuildDate);
  copyText(out.robotSN, sizeof out.robotSN, serialNumber);
  copyText(out.cbSN, sizeof out.cbSN, Config::kUnknownBoardSerial);
  copyText(out.barqSN, sizeof out.barqSN, Config::kUnknownBoardSerial);
  for (int j = 0; j < kJoints; ++j) out.zeroPosition[j] = axes[j].zeroPosition;
  out.count0 = 7;
  out.count1 = 6;
  out.count2 = 6;
}

// The header declares this instantiation extern, so other sources link to the code generated here.
// It must follow the member definitions, and another Robot type would need a line of its own.
template class UniversalSystemInterfaceZorv7<TOLMZorv::Zorv7>;

}  // namespace TOLMHelper
