#pragma once
// A small robot program that a direct-control client composes command by
// command (home move, joint and task moves, waits, digital outputs, tool
// commands) as program JSON text, to be loaded as the current program.
//
// The three lists are kept as open JSON text pieces and closed by endProgram;
// values go in as the client sent them (degrees and metres, the units of
// program JSON), written with six decimals and as many digits as they need.
//
// Threads: used only inside the command processor, under its command mutex.
#include <string>

namespace TOLMZorv {
namespace Service {

class DCPTempProgram {
 public:
  DCPTempProgram();
  virtual ~DCPTempProgram() = default;

  void initProgram();
  void addMoveHome();
  /// Joint angles (deg) and the level, limited to 1..9.
  void addJointMoveTo(const double* q, int level);
  /// Adds nothing: no command reaches it.
  void addJointMoveBy(const double* q, int level);
  /// x, y, z (m), u, v, w (deg) and the level.
  void addTaskMoveTo(const double* p, int level);
  void addTaskMoveBy(const double* p, int level);
  void addDOSet(int index, bool value);
  void addToolCommand(int toolId, int toolCommandId);
  void addWait(double seconds);
  void endProgram();
  void clearProgram();

  std::string programText;      ///< the whole program JSON, built by endProgram
  std::string loadMessage;      ///< the error text of the last load
  std::string commandListText;  ///< the "program" list being built
  std::string moveListText;     ///< the "moveList" list being built
  std::string wpListText;       ///< the "wpList" list being built
  int nextId = 1;
  bool firstMove = true;

 private:
  /// kind 102 joint, 103 task; waypoint type 0 absolute, 2 task-relative.
  void _addMove(int kind, const double* values, int level, int waypointType);
};

/// `v` with six decimals in plain notation, however large.
std::string dcpFixed6(double v);

}  // namespace Service
}  // namespace TOLMZorv
