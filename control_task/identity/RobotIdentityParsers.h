#pragma once
// Readers of the arm's identity as the tools print it: a board's firmware
// text and the end-tool data reader's output. They only take the text apart;
// the hardware interface decides what counts (the zero positions are held to
// DriveBounds.h there) and prints what it found. The identity's robot-spec
// files have their readers in IdentityFiles.h.
#include <cstdint>
#include <string>

namespace TOLMHelper {

/// Firmware of one board (object 0x100A).
struct FirmwareRecord {
  std::string text = "0.00";
  int32_t major = 0;
  int32_t minor = 0;
  int32_t revision = 'X';  ///< 'C' for major 1 or 9, else 'B'
};

/// One joint's entry of the torque-constant file.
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

/// The leading integer of a text (blanks, sign, digits; none gives 0),
/// saturated to 32 bits.
int32_t leadingInt(const std::string& text);

/// The firmware text of one board, cut at its first line break: true with
/// text, major, minor and revision when it has digits on both sides of its
/// first '.' (an error text that happens to hold a '.' is no version).
bool parseFirmwareText(const std::string& text, FirmwareRecord& record);

/// The reader's output taken apart; true when it is complete: a non-zero
/// status, a non-empty serial line and six integer zero positions (further
/// values on the line are ignored). `data.status` tells a refused output
/// from a board without data.
bool parseEndToolOutput(const std::string& output, EndToolData& data);

}  // namespace TOLMHelper
