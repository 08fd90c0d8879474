#pragma once
// The mapping records of the user configuration: which robot action a pattern
// of digital inputs triggers (DI mapping) and which digital outputs follow a
// robot condition (DO mapping). The DI/DO mapping handler carries them out; the
// codes are its tables.
//
// Every element of a list reads "idx" as an integer and "value" as an integer
// whose non-zero values mean true (a JSON bool reads as 0 or 1); a missing key
// reads as 0, a missing list as empty.
//
// Entries come from "UserConfig.json" and from the pendant, so they are checked
// before they are taken: check... names the first fault of an entry (a key of a
// wrong JSON type, an element that is not an object, an index that is not a
// 32-bit integer). An index outside DI/DO 0..31 is no fault here: the entry is
// kept as given and the mapping handler skips that element. The parsing
// itself (create...) never throws; on an entry the check refuses it reads
// what it can.
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io_tools/SmartIOManager.h"

namespace TOLMZorv {
namespace HRI {

/// One DI mapping: when the input pattern `diList` becomes complete, the action
/// `mapId` runs; `successDoList` is written when it was carried out,
/// `failDoList` when it was refused.
struct DIConfigInfo {
  int32_t mapId = 0;
  std::vector<DIO> diList;
  std::vector<DIO> successDoList;
  std::vector<DIO> failDoList;

  /// Parses one element of "diConfig".
  static DIConfigInfo createDIConfig(const Json::Value& entry);
  /// True when the element can be taken; otherwise false and, when `why` is
  /// given, the fault ("\"diList\"[1].\"idx\" is not an integer").
  static bool checkDIConfig(const Json::Value& entry, std::string* why = nullptr);
};

/// One DO mapping: while the condition `mapId` holds `trueDoList` is written,
/// otherwise `falseDoList`.
struct DOConfigInfo {
  int32_t mapId = 0;
  std::vector<DIO> trueDoList;
  std::vector<DIO> falseDoList;

  /// Parses one element of "doConfig".
  static DOConfigInfo createDOConfig(const Json::Value& entry);
  static bool checkDOConfig(const Json::Value& entry, std::string* why = nullptr);
};

bool operator==(const DIO& a, const DIO& b);
bool operator==(const DIConfigInfo& a, const DIConfigInfo& b);
bool operator==(const DOConfigInfo& a, const DOConfigInfo& b);

}  // namespace HRI
}  // namespace TOLMZorv
