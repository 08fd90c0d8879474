#include "control_task/identity/UniversalSystemInterfaceZorv7.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Markup.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"

namespace TOLMHelper {

namespace Config = TOLMZorv::ControlTaskConfig;

namespace {

/// Longest firmware text kept from the tool's first line.
constexpr size_t kFirmwareLineMax = 255;
/// Time the outside tools get before they are ended, s.
constexpr double kToolTimeout = 10.0;

void flushLine() { std::fflush(stdout); }

void copyText(char* dst, size_t size, const std::string& text) {
  std::memset(dst, 0, size);
  std::strncpy(dst, text.c_str(), size - 1);
}

}  // namespace

// ---- Joint table ------------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::setJointLimits() {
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

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::setJointConversions(double period) {
  for (int j = 0; j < kJoints; ++j) {
    const Config::JointConstants& c = Config::kJoints[j];
    AxisRecord& a = axes[j];
    a.torqueConstant = c.torqueConstant;
    a.countsPerRevolution = Config::kCountsPerRevolution;
    const double countsPerTurn = double(a.positionSign) * a.gearRatio * Config::kCountsPerRevolution;
    a.countsPerRad = countsPerTurn / Config::kTwoPi;
    a.radPerCount = Config::kTwoPi / countsPerTurn;
    a.driveUnitsPerNm = a.torqueSign * 1000.0 / (a.gearRatio * a.torqueConstant);
    a.nmPerDriveUnit = 1.0 / a.driveUnitsPerNm;
    a.axisPeriod = period;
    // A torque value that is not a positive number would divide by zero or
    // turn the torque round: such a joint keeps the scale of a missing entry
    // (its flag already keeps the robot from switching on by itself).
    double value = torqueConstant[j].value;
    if (!(value > 0.0) || !std::isfinite(value)) {
      std::printf("SysInterface: TorqueConstant[%d] value %f cannot scale the torque; 1.0 is used.\n", j, value);
      flushLine();
      value = 1.0;
    }
    g[j] = c.torqueNumerator / value;
    const int b = jointPosition(j);
    modeOfOperation[b] = Config::kModeCyclicTorque;
    etherCAT.servoOnRequest[b] = 0;
  }
}

// ---- Firmware texts ----------------------------------------------------------------

template <class Robot>
bool UniversalSystemInterfaceZorv7<Robot>::readFirmwareVersions() {
  firmwareRead = true;
  const std::string tool = TOLMPlatform::Settings::ethercatToolPath();
  for (int p = 0; p < kSlaves; ++p) {
    char command[256];
    std::snprintf(command, sizeof command, "ethercattool -p%d upload -t string 0x100a 0", p);
    std::printf("SysInterface - Command: %s\n", command);
    flushLine();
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
    firmware[p] = parsed;
  }
  return firmwareRead;
}

// ---- End-tool data -----------------------------------------------------------------

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::_endToolDataFailed() {
  serialNumber = "Unknown";
  serialNumberSet = false;
  for (auto& a : axes) a.zeroPosition = 0;
  zeroPositionsSet = false;
}

template <class Robot>
bool UniversalSystemInterfaceZorv7<Robot>::applyEndToolOutput(const std::string& output) {
  EndToolData data;
  if (!parseEndToolOutput(output, data)) {
    if (data.status)
      std::printf("SysInterface: Endtool data is incomplete (serial number and six zero positions needed).\n");
    flushLine();
    _endToolDataFailed();
    return false;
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
void UniversalSystemInterfaceZorv7<Robot>::applySerialNumberSpec(const SerialNumberSpec& fileData) {
  if (!fileData.root) {
    std::printf("SysInterface: Set SerialNumber Failed. There is no RobotSpec.\n");
    flushLine();
    serialNumber = "Unknown";
    return;
  }
  if (!fileData.found) return;
  serialNumber = fileData.value;
  serialNumberSet = true;
  std::printf("SysInterface: Set SerialNumber = %s by RobotSpec\n", serialNumber.c_str());
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readSerialNumberSpec() {
  CMarkup doc;
  const bool loaded = doc.Load(TOLMPlatform::Settings::robotSpecDir() + "SerialNumberZorv7.xml");
  applySerialNumberSpec(readSerialNumberDoc(doc, loaded));
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::applyZeroPositionSpec(const ZeroPositionSpec& fileData) {
  for (const std::string& entry : fileData.refused)
    std::printf("SysInterface: ZeroPos entry %s is not a number; skipped.\n", entry.c_str());
  const char* failure = nullptr;
  if (!fileData.root)
    failure = "SysInterface: Set ZeroPos Failed. There is no RobotSpec.\n";
  else if (!fileData.complete())
    // Every joint needs its zero position: a joint without one would be off
    // by its whole encoder offset.
    failure = "SysInterface: Set ZeroPos Failed. RobotSpec has no zero position of every joint.\n";
  if (failure) {
    for (auto& a : axes) a.zeroPosition = 0;
    zeroPositionsSet = false;
    std::printf("%s", failure);
    flushLine();
    return;
  }
  for (int j = 0; j < kJoints; ++j) axes[j].zeroPosition = fileData.value[j];
  zeroPositionsSet = true;
  std::printf("SysInterface: Set ZeroPos = [%d, %d, %d, %d, %d, %d] by RobotSpec\n", fileData.value[0],
              fileData.value[1], fileData.value[2], fileData.value[3], fileData.value[4], fileData.value[5]);
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readZeroPositionSpec() {
  CMarkup doc;
  const bool loaded = doc.Load(TOLMPlatform::Settings::robotSpecDir() + "ZeroPosZorv7.xml");
  applyZeroPositionSpec(readZeroPositionDoc(doc, loaded));
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::applyTorqueConstantSpec(const TorqueConstantSpec& fileData) {
  torqueConstantsValid = false;
  if (!fileData.loaded) {
    std::printf("SysInterface: There is no TorqueConstantZorv7.xml file.\n");
    flushLine();
    return;
  }
  bool valid = true;
  for (const TorqueConstantEntry& e : fileData.entries) {
    if (!e.indexValid) {
      // An index that is no number names no joint (it must not land on joint 0).
      std::printf("SysInterface: TorqueConstant entry index=\"%s\" is not a number; skipped.\n", e.indexText.c_str());
      valid = false;
      continue;
    }
    if (!e.valueValid) valid = false;
    if (e.index >= 0 && e.index < kJoints) torqueConstant[e.index] = e.record;
    std::printf("SysInterface: TorqueConstant[%d] Read. power=%d rev=%c value=%f.\n", static_cast<int>(e.index),
                e.record.power, static_cast<char>(e.record.revision), e.record.value);
  }
  torqueConstantsValid = valid;
  if (!valid) std::printf("SysInterface: There is no TorqueConstantZorv7.xml file.\n");
  flushLine();
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::readTorqueConstantSpec() {
  CMarkup doc;
  const bool loaded = doc.Load(TOLMPlatform::Settings::robotSpecDir() + "TorqueConstantZorv7.xml");
  applyTorqueConstantSpec(readTorqueConstantDoc(doc, loaded));
}

template <class Robot>
void UniversalSystemInterfaceZorv7<Robot>::checkDriveRevisions() {
  for (int j = 0; j < kJoints; ++j) {
    if (!firmwareRead) {
      torqueConstantsValid = false;
      std::printf("SysInterface: Rev. of Axis %d read failed.\n", j);
      continue;
    }
    const int32_t drive = firmware[jointPosition(j)].revision;
    const int32_t file = torqueConstant[j].revision;
    if (drive == file) {
      std::printf("SysInterface: Rev. of Axis %d is '%c', gain = %f\n", j, static_cast<char>(drive),
                  torqueConstant[j].value);
    } else {
      torqueConstantsValid = false;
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

template class UniversalSystemInterfaceZorv7<TOLMZorv::Zorv7>;

}  // namespace TOLMHelper
