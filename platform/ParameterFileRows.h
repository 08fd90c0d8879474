#pragma once
// The one reading of the parameter files of the robot-spec folder (gains,
// collision thresholds, home position, tool, mount angles): XML with a root
// element and rows of one element name, each row setting an entry of a
// record. The rows are read into a copy of the record, which the record takes
// only when no row was refused: a value that is missing, not a number ("nan",
// "inf", "1.5kg" included) or outside its bound refuses the file whole, and
// the reason names the file, the row and the value. A missing file changes
// nothing. Nothing is printed: the callers say what a refusal means to them.
//
// Threads: any thread except the real-time cycle (file work); nothing shared.
#include <string>

#include "platform/Markup.h"

namespace TOLMPlatform {

/// Outcome of loading one parameter file.
struct ParameterFileLoad {
  bool loaded = false;    // a file was read and parsed as XML
  bool refused = false;   // ... but a value was refused: nothing of it was applied
  bool damaged = false;   // the file is there but cannot be read, or has another root element
  std::string damage;     // ... and why: the system's or the parser's reason, or the root it lacks
  std::string reason;     // why it was refused: the file, the row and the value
  bool fallback = false;  // collision thresholds: the user file failed, the default file was read
  std::string path;       // the file read (the last one tried when none could be)
  int rows = 0;           // row elements applied
  int ignoredRows = 0;    // row elements skipped (index outside the table, unknown axis)
  unsigned rowMask = 0;   // bit i: entry i of the record was set by the file
                          // (files of one row: bit 0 when a row was read)
  /// A file was read and its values applied.
  explicit operator bool() const { return loaded && !refused; }
};

/// What refuses a file while its rows are read: the first value that is not
/// a number or lies outside its bound.
struct RowRefusal {
  std::string reason;
  bool refused() const { return !reason.empty(); }
};

/// The row element's name and index as they stand in the file, for a reason.
std::string rowName(const CMarkup& xml, const char* row);
/// The attribute `name` as a finite number (blanks around it allowed); a
/// missing, empty, partly numeric or non-finite text refuses the file.
bool rowNumber(const CMarkup& xml, const char* row, const char* name, double& out, RowRefusal& refusal);
/// The same for a whole number.
bool rowWholeNumber(const CMarkup& xml, const char* row, const char* name, long& out, RowRefusal& refusal);
/// Refuses the file when `bound` is the text of a bound the row's values
/// broke ("" or null: within every bound).
bool rowInBounds(const CMarkup& xml, const char* row, const char* bound, RowRefusal& refusal);
/// The attribute as a decimal integer, 0 when it is none (table indices,
/// whose rows outside the table are ignored).
long rowInteger(const CMarkup& xml, const char* name);

/// True when `path` names something that exists (a file that did not load
/// is then damaged rather than missing).
bool fileExists(const std::string& path);

/// Walks the row elements `row` under the root element `root` of the file at
/// `path` into a copy of `record`, which takes the copy only when no row was
/// refused. `apply(xml, copy, refusal)` returns the entry it set, or -1 when
/// it ignored the row or refused it (refusal set). `reader`, when given, is
/// the markup object to read with (a model keeps its own).
template <class Record, class Apply>
ParameterFileLoad readRows(const std::string& path, const char* root, const char* row, Record& record, Apply&& apply,
                           CMarkup* reader = nullptr) {
  ParameterFileLoad result;
  result.path = path;
  CMarkup own;
  CMarkup& xml = reader != nullptr ? *reader : own;
  xml.x_InitMarkup();
  xml.SetDoc(nullptr);
  if (!xml.Load(path)) {
    result.damaged = fileExists(path);
    if (result.damaged) result.damage = xml.GetError();
    return result;
  }
  result.loaded = true;
  if (!xml.FindElem(root) || !xml.IntoElem()) {
    result.damaged = true;
    result.damage = std::string("it has no element <") + root + ">";
    return result;
  }
  Record copy = record;
  RowRefusal refusal;
  while (xml.FindElem(row)) {
    const int entry = apply(static_cast<const CMarkup&>(xml), copy, refusal);
    if (refusal.refused()) {
      result.refused = true;
      result.reason = path + ": " + refusal.reason;
      result.rows = 0;
      result.ignoredRows = 0;
      result.rowMask = 0;
      return result;
    }
    if (entry < 0) {
      ++result.ignoredRows;
      continue;
    }
    ++result.rows;
    result.rowMask |= 1u << entry;
  }
  record = copy;
  return result;
}

}  // namespace TOLMPlatform
