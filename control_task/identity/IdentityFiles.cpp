#include "control_task/identity/IdentityFiles.h"

#include "control_task/identity/DriveBounds.h"
#include "platform/Settings.h"

namespace TOLMHelper {
namespace IdentityFiles {

namespace {

using TOLMPlatform::readRows;
using TOLMPlatform::rowInBounds;
using TOLMPlatform::rowNumber;
using TOLMPlatform::RowRefusal;
using TOLMPlatform::rowWholeNumber;

constexpr unsigned kEveryJoint = 0x3Fu;

/// The row's joint index: -1 (the row is ignored) outside 0 to 5; an index
/// that is not a whole number refuses the file (it must not land on a joint).
int rowJoint(const CMarkup& xml, const char* row, RowRefusal& refusal) {
  long i = 0;
  if (!rowWholeNumber(xml, row, "index", i, refusal)) return -1;
  return i < 0 || i > 5 ? -1 : static_cast<int>(i);
}

/// A file read whole that lacks a joint is refused: a joint without its
/// value would be off by its whole calibration. The record takes the values
/// only when every joint was there.
template <class Record>
ParameterFileLoad everyJoint(ParameterFileLoad load, const Record& read, Record& out, const char* what) {
  if (!taken(load)) return load;
  if (load.rowMask != kEveryJoint) {
    int missing = 0;
    while (load.rowMask & (1u << missing)) ++missing;
    load.refused = true;
    load.reason = load.path + ": no " + what + " of joint " + std::to_string(missing + 1);
    load.rows = 0;
    load.rowMask = 0;
    return load;
  }
  out = read;
  return load;
}

}  // namespace

std::string path(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

ParameterFileLoad readSerialNumber(const std::string& path, SerialNumberRecord& serial) {
  return readRows(path, "SerialNumber", "robotSN", serial,
                  [](const CMarkup& xml, SerialNumberRecord& copy, RowRefusal&) {
                    if (copy.found) return -1;  // the first one counts
                    copy.value = xml.GetAttrib("value");
                    copy.found = true;
                    return 0;
                  });
}

ParameterFileLoad readZeroPositions(const std::string& path, ZeroPositions& zero) {
  ZeroPositions read = zero;
  const ParameterFileLoad load =
      readRows(path, "ZeroPosition", "zeropos", read, [](const CMarkup& xml, ZeroPositions& copy, RowRefusal& refusal) {
        const int joint = rowJoint(xml, "zeropos", refusal);
        long counts = 0;
        if (joint < 0 || !rowWholeNumber(xml, "zeropos", "value", counts, refusal) ||
            !rowInBounds(xml, "zeropos", TOLMZorv::DriveBounds::checkZeroPosition(joint, counts).text, refusal))
          return -1;
        copy.counts[joint] = static_cast<int32_t>(counts);
        return joint;
      });
  return everyJoint(load, read, zero, "zero position");
}

ParameterFileLoad readTorqueConstants(const std::string& path, TorqueConstants& constants) {
  TorqueConstants read = constants;
  const ParameterFileLoad load = readRows(
      path, "TorqueConstants", "constant", read, [](const CMarkup& xml, TorqueConstants& copy, RowRefusal& refusal) {
        const int joint = rowJoint(xml, "constant", refusal);
        double value = 0.0;
        if (joint < 0 || !rowNumber(xml, "constant", "value", value, refusal) ||
            !rowInBounds(xml, "constant", TOLMZorv::DriveBounds::checkTorqueValue(joint, value).text, refusal))
          return -1;
        TorqueConstantRecord& r = copy.joint[joint];
        r.power = leadingInt(xml.GetAttrib("power"));
        const std::string rev = xml.GetAttrib("rev");
        const unsigned char first = rev.empty() ? 0 : static_cast<unsigned char>(rev[0]);
        r.revision = std::isalpha(first) ? std::toupper(first) : -1;
        r.value = value;
        return joint;
      });
  return everyJoint(load, read, constants, "torque constant");
}

}  // namespace IdentityFiles
}  // namespace TOLMHelper
