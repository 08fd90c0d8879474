#pragma once
// Readers of the arm's identity as it comes from outside: a board's firmware
// text, the end-tool data reader's output and the three robot-spec documents
// ("SerialNumberZorv7.xml", "ZeroPosZorv7.xml", "TorqueConstantZorv7.xml").
// They only take the text apart; the hardware interface decides what counts
// and prints what it found.
//
// Numbers of the robot-spec documents must be the whole attribute (blanks
// around it allowed): they carry the arm's calibration, so a damaged entry is
// refused instead of being read as 0. A document's "power" is read as its
// leading integer (no digits: 0), as it is only shown.
#include <cstdint>
#include <string>
#include <vector>

class CMarkup;

namespace TOLMHelper {

/// Firmware of one board (object 0x100A).
struct FirmwareRecord {
  std::string text = "0.00";
  int32_t major = 0;
  int32_t minor = 0;
  int32_t revision = 'X';  ///< 'C' for major 1 or 9, else 'B'
};

/// One joint's line of the torque-constant file.
struct TorqueConstantRecord {
  int32_t power = -1;
  int32_t revision = 'X';  ///< the drive hardware revision the file names; -1 not a letter
  double value = 1.0;      ///< torque value of the drive (> 0 when valid)
};

/// What the end-tool data reader printed, taken apart.
struct EndToolData {
  int status = 0;            ///< first line: non-zero when the board supplied the data
  std::string serialNumber;  ///< second line
  int32_t zeroPosition[6] = {};
  int zeroCount = 0;  ///< values taken from the third line (at most 6)
};

/// The serial-number document.
struct SerialNumberSpec {
  bool root = false;   ///< loaded, with its root "SerialNumber"
  bool found = false;  ///< a "robotSN" inside the root
  std::string value;   ///< its "value"
};

/// The zero-position document.
struct ZeroPositionSpec {
  bool root = false;      ///< loaded, with its root "ZeroPosition"
  int32_t value[6] = {};  ///< encoder counts by joint
  bool given[6] = {};     ///< a "zeropos" entry gave the joint's value
  /// Entries refused because index or value is not a number: "index=..., value=...".
  std::vector<std::string> refused;
  bool complete() const {
    for (bool g : given)
      if (!g) return false;
    return true;
  }
};

/// One "constant" entry of the torque-constant document, in document order.
struct TorqueConstantEntry {
  bool indexValid = false;  ///< the index is a number
  long long index = -1;
  std::string indexText;
  TorqueConstantRecord record;
  bool valueValid = false;  ///< the value is a number above 0
};

/// The torque-constant document.
struct TorqueConstantSpec {
  bool loaded = false;
  std::vector<TorqueConstantEntry> entries;
};

/// The firmware text of one board, cut at its first line break: true with
/// text, major, minor and revision when it has digits on both sides of its
/// first '.' (an error text that happens to hold a '.' is no version).
bool parseFirmwareText(const std::string& text, FirmwareRecord& record);

/// The reader's output taken apart; true when it is complete: a non-zero
/// status, a non-empty serial line and six integer zero positions (further
/// values on the line are ignored). `data.status` tells a refused output
/// from a board without data.
bool parseEndToolOutput(const std::string& output, EndToolData& data);

/// The documents from `doc` (loaded: the file could be read and parsed).
SerialNumberSpec readSerialNumberDoc(CMarkup& doc, bool loaded);
ZeroPositionSpec readZeroPositionDoc(CMarkup& doc, bool loaded);
TorqueConstantSpec readTorqueConstantDoc(CMarkup& doc, bool loaded);

}  // namespace TOLMHelper
