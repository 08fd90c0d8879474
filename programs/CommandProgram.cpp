/*
 * Builds and shortens the taught program. A waypoint is stored twice, in the flat list `waypoints`
 * and in the last entry of `moves`, and each move has one MoveCommand in the loop that points to
 * it. Adding checks everything that can refuse the request before it changes a list, and deleting
 * undoes the same steps from the end, so the three stay in step.
 */
#include "programs/CommandProgram.h"

#include <cstdio>

#include "controller/ZorvController.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {
constexpr double kRadToDeg = 57.29577951308232;
}

CommandProgram::CommandProgram() {
  appendCommand(new Declaration(nextCommandId));
  // The loop takes id 2, and since the id is raised before each new move command, the first of
  // those gets 3. The loop must stay the last top-level command, because loop() casts whatever
  // stands there.
  nextCommandId = 2;
  appendCommand(new Loop(nextCommandId, -1));
  // Move commands point into `moves`: with room for as many moves as there
  // can be waypoints, the list never moves its entries.
  moves.reserve(kMaxWaypoints);
  waypoints.reserve(kMaxWaypoints);
}

CommandProgram::~CommandProgram() = default;

CommandProgram* CommandProgram::addWaypointCurrPos() {
  if (getRunningState() != 0) {
    std::printf("Command Program : Add waypoint failed. The program is already running.");
    return this;
  }
  // Each move is created together with its first waypoint, so this limit also keeps the moves
  // within their reserved room.
  if (static_cast<int>(waypoints.size()) >= kMaxWaypoints) {
    std::printf("Command Program : Add waypoint failed. The maximum number of waypoint in command program is %d.\n",
                kMaxWaypoints);
    return this;
  }
  if (controller == nullptr) {
    std::printf("Command Program : Add waypoint failed. There is no controller.\n");
    return this;
  }
  const bool jointMode = waypointAddMode == 0;
  const int moveType = jointMode ? CMD_MOVE_JOINT : CMD_MOVE_TASK;

  // The arm's present state: measured joint angles (rad) and the TCP pose,
  // whose controller vector holds the three angles first.
  TOLMMotion::Waypoint wp;
  wp.id = static_cast<int32_t>(waypoints.size());
  // The cycle writes both every period: read on the cycle.
  const bool read = controller->onCycle([&] {
    const double* q = controller->_measuredQ();
    for (int i = 0; i < 6; ++i) wp.q[i] = q[i];
    for (int i = 0; i < 3; ++i) {
      // The two halves are swapped: wp.p[0] takes the position from controller p[3], and wp.p[3]
      // takes the angle from p[0].
      wp.p[i] = controller->p[i + 3];
      wp.p[i + 3] = controller->p[i];
    }
  });
  // No list has been changed yet, so giving up here leaves the program as it was.
  if (!read) {
    std::printf("Command Program : Add waypoint failed. The control cycle did not answer.\n");
    return this;
  }
  wp.type = TOLMMotion::Waypoint::ABSOLUTE;
  wp.tBase = 0;
  wp.stopBlend = true;
  wp.blendRadius = 0.0;
  TOLMMotion::WaypointMoveInfo info;
  info.time = controller->defaultJointWaypointTime.load();
  waypoints.push_back(wp);

  Loop* body = loop();
  auto* last = body->children.empty() ? nullptr : dynamic_cast<MoveCommand*>(body->children.back());
  Move* move = nullptr;
  // A waypoint joins the last move only if kind and interpolation both match. Joint, joint, task,
  // joint gives three moves, since only the last one is compared.
  if (last != nullptr && last->type == moveType && last->move != nullptr &&
      last->move->interpolation == interpolatorType) {
    // Moves and move commands are added and removed in pairs, so the last command's move is the
    // last entry.
    move = &moves.back();
  } else {
    ++nextCommandId;
    char name[64];
    std::snprintf(name, sizeof name, jointMode ? "movej-%d" : "movet-%d", nextCommandId);
    double tcp[6] = {0, 0, 0, 0, 0, 0};
    // The tool and the reference frame are read once, when the move is created; waypoints that
    // join it later do not read them again.
    controller->getDefaultTCP(tcp);
    int frameType = 0;
    double points[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double pose[6] = {0, 0, 0, 0, 0, 0};
    controller->getReferenceFrame(frameType, points, pose);
    moves.emplace_back(moveType, interpolatorType, tcp, frameType, points, pose, -1, nullptr, name);
    move = &moves.back();
    body->addChild(new MoveCommand(nextCommandId, move));
  }

  if (jointMode)
    std::printf("Command Program : Add jointWaypoint {%.3f, %.3f, %.3f, %.3f, %.3f, %.3f}\n", wp.q[0] * kRadToDeg,
                wp.q[1] * kRadToDeg, wp.q[2] * kRadToDeg, wp.q[3] * kRadToDeg, wp.q[4] * kRadToDeg,
                wp.q[5] * kRadToDeg);
  else
    std::printf("Command Program : Add taskWaypoint {%.3f, %.3f, %.3f, %.3f, %.3f, %.3f}\n", wp.p[0], wp.p[1], wp.p[2],
                wp.p[3] * kRadToDeg, wp.p[4] * kRadToDeg, wp.p[5] * kRadToDeg);
  move->waypoints.emplace_back(wp, info);
  return this;
}

CommandProgram* CommandProgram::deleteLastWaypoint() {
  if (getRunningState() != 0) {
    std::printf("Command Program : Delete waypoint failed. The program is already running.");
    return this;
  }
  if (waypoints.empty()) {
    std::printf("Command Program : There is no more waypoint.\n");
    return this;
  }
  waypoints.pop_back();
  // The last waypoint taught is in the last move, so both lists lose the same one.
  if (!moves.empty() && !moves.back().waypoints.empty()) moves.back().waypoints.pop_back();
  std::printf("Command Program : Delete last waypoint.\n");
  if (moves.empty() || !moves.back().waypoints.empty()) return this;

  Loop* body = loop();
  // The move command goes before its move, so that it never points at a
  // removed entry.
  if (!body->children.empty()) {
    Command* command = body->children.back();
    body->children.pop_back();
    delete command;
    // The command that is now last still had its `next` set to the one just deleted.
    if (!body->children.empty()) body->children.back()->next = nullptr;
  }
  // nextCommandId is not lowered, so ids are not used twice: after movej-3 is deleted, the next
  // joint move is movej-4.
  moves.pop_back();
  std::printf("Command Program : Delete last move.\n");
  std::printf("Command Program : Delete last movecmd.\n");
  return this;
}

CommandProgram* CommandProgram::Builder::createCommandProgram() {
  auto* program = new CommandProgram();
  program->initProgram();
  std::printf("Program Builder : Create CommandProgram!\n");
  return program;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
