/*
 * Builds the JSON text of a robot program piece by piece. `initProgram` opens three lists, the add
 * methods append commands, moves and waypoints to them, and `endProgram` closes the lists and
 * joins them into `programText`. `nextId` and `firstMove` carry the numbering and the comma
 * placement from one call to the next. After `endProgram` or `clearProgram` the lists are no
 * longer open, so `initProgram` has to run before anything is added again.
 */
#include "services/dcp/DCPTempProgram.h"

#include <cstdio>
#include <vector>

namespace TOLMZorv {
namespace Service {

std::string dcpFixed6(double v) {
  // Sized from the text itself: no value can overrun a fixed buffer.
  const int n = std::snprintf(nullptr, 0, "%.6f", v);
  // A formatting error gives a negative length; a plain zero keeps the JSON readable then.
  if (n <= 0) return "0.000000";
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::snprintf(text.data(), text.size(), "%.6f", v);
  return std::string(text.data(), static_cast<size_t>(n));
}

namespace {
std::string six(const double* v) {
  std::string s = "[";
  for (int i = 0; i < 6; ++i) {
    if (i) s += ", ";
    s += dcpFixed6(v[i]);
  }
  return s + "]";
}
const char* kSixZeros = "[0, 0, 0, 0, 0, 0]";
// Starts with a comma, so it can only follow an existing element; the two commands written by
// `initProgram` guarantee one. `middle` is either empty or begins with its own comma.
std::string item(int type, const std::string& middle, int id) {
  return ", {\"pId\": 0, \"enable\": true, \"type\": " + std::to_string(type) + middle +
         ", \"id\": " + std::to_string(id) + "}";
}
}  // namespace

DCPTempProgram::DCPTempProgram() { initProgram(); }

void DCPTempProgram::initProgram() {
  commandListText =
      "\"program\": [{\"pId\": 0, \"enable\": true, \"type\": 999, \"collisionPolicy\": {\"time\": 2, \"policy\": 3}, "
      "\"id\": 1}, {\"pId\": 0, \"enable\": true, \"type\": 2, \"varList\": [], \"id\": 2}";
  moveListText = "\"moveList\": [";
  wpListText = "\"wpList\": [";
  // Ids 1 and 2 are taken by the two commands just written.
  nextId = 3;
  firstMove = true;
}

void DCPTempProgram::addMoveHome() { commandListText += item(100, "", nextId++); }

void DCPTempProgram::_addMove(int kind, const double* values, int level, int waypointType) {
  // One id links the three lists: the command names the move, and the move points to its waypoint
  // by id. The first joint move after `initProgram` gets id 3 and the name "jmove3".
  const int n = nextId;
  const int l = level < 1 ? 1 : (level > 9 ? 9 : level);
  const std::string name = std::string(kind == 102 ? "jmove" : "tmove") + std::to_string(n);
  const std::string type = std::to_string(kind);
  commandListText += item(kind, ", \"name\": \"" + name + "\"", n);
  const std::string sep = firstMove ? "" : ", ";
  moveListText += sep + "{\"boundary\": {\"velLevel\": " + std::to_string(l) + ", \"accLevel\": " + std::to_string(l) +
                  "}, \"type\": " + type + ", \"wpList\": [{\"t\": 2, \"id\": " + std::to_string(n) +
                  "}], \"blendRadiusLevel\": 5, \"intpl\": 1, \"tcp\": " + kSixZeros + ", \"name\": \"" + name +
                  "\", \"refFrame\": {\"type\": 1, \"tref\": " + kSixZeros + "}}";
  // A joint move carries its values in "q" and zeros in "p"; a task move does the reverse.
  const bool joint = kind == 102;
  wpListText += sep + "{\"type\": " + std::to_string(waypointType) + ", \"p\": " + (joint ? kSixZeros : six(values)) +
                ", \"tBase\": 0, \"q\": " + (joint ? six(values) : kSixZeros) +
                ", \"stopBlend\": true, \"name\": \"\", \"id\": " + std::to_string(n) + "}";
  firstMove = false;
  ++nextId;
}

void DCPTempProgram::addJointMoveTo(const double* q, int level) { _addMove(102, q, level, 0); }
void DCPTempProgram::addJointMoveBy(const double*, int) {}
void DCPTempProgram::addTaskMoveTo(const double* p, int level) { _addMove(103, p, level, 0); }
void DCPTempProgram::addTaskMoveBy(const double* p, int level) { _addMove(103, p, level, 2); }

void DCPTempProgram::addDOSet(int index, bool value) {
  commandListText += item(
      4, ", \"doList\": [{\"value\": " + std::string(value ? "1" : "0") + ", \"idx\": " + std::to_string(index) + "}]",
      nextId++);
}

void DCPTempProgram::addToolCommand(int toolId, int toolCommandId) {
  commandListText += item(
      40,
      ", \"toolCmd\": {\"toolId\": " + std::to_string(toolId) + ", \"cmdId\": " + std::to_string(toolCommandId) + "}",
      nextId++);
}

void DCPTempProgram::addWait(double seconds) {
  commandListText += item(22, ", \"time\": " + dcpFixed6(seconds), nextId++);
}

void DCPTempProgram::endProgram() {
  // The closing command takes the next free id. Without moves the other two lists close as "[]",
  // which is still valid JSON.
  commandListText += item(1, "", nextId);
  commandListText += "], ";
  moveListText += "], ";
  wpListText += "]";
  programText = "{" + commandListText + moveListText + wpListText + "}";
}

void DCPTempProgram::clearProgram() {
  programText.clear();
  commandListText.clear();
  moveListText.clear();
  wpListText.clear();
  nextId = 1;
  firstMove = true;
}

}  // namespace Service
}  // namespace TOLMZorv
