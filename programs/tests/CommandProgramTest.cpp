// The command program taught from the arm's present pose: a controller whose
// simulated arm the test puts where it wants, one cycle at a time.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <memory>
#include <string>

#include "ClosedLoop.h"
#include "programs/CommandProgram.h"

using namespace TOLMZorv::HRI::RobotProgram;
using ZorvSimulation::HoldingArm;
using ZorvSimulation::Vector6d;

namespace {

// Builds Rz · Ry · Rx. The angles are passed in the order z, y, x, whatever order the caller's
// pose array keeps them in.
Eigen::Matrix3d zyx(double z, double y, double x) {
  return (Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// Each test gets its own arm at pose 0 and a new program. The program holds a plain pointer to the
// arm's controller, so `arm` is declared first and is therefore destroyed after the program.
class CommandProgramTest : public ::testing::Test {
 protected:
  CommandProgramTest() : arm(pose(0)) {
    program.reset(CommandProgram::Builder::createCommandProgram());
    program->setController(arm.controller.get());
  }

  // Poses differ in joints 0 and 4 alone: k = 1 gives 0.15 and 0.48 where k = 0 gives 0.1 and 0.5.
  static Vector6d pose(int k) {
    Vector6d q;
    q << 0.1 + 0.05 * k, -0.4, 0.9, 0.2, 0.5 - 0.02 * k, -0.3;
    return q;
  }

  /// Puts the arm at pose k for one cycle.
  void moveArmTo(int k) {
    // Setting the state comes first, so that the one cycle that follows runs with the arm already
    // at the new pose and at rest.
    arm.arm.setState(pose(k), Vector6d::Zero());
    arm.loop.tick();
  }

  // Teaches the present pose and returns what was printed, since the printed text is how a refusal
  // shows here.
  std::string teach() {
    ::testing::internal::CaptureStdout();
    program->addWaypointCurrPos();
    return ::testing::internal::GetCapturedStdout();
  }

  // Throws for an index past the last child; gives null when the child is not a MoveCommand.
  MoveCommand* moveCommand(size_t i) { return dynamic_cast<MoveCommand*>(program->loop()->children.at(i)); }

  HoldingArm arm;
  std::unique_ptr<CommandProgram> program;
};

}  // namespace

TEST_F(CommandProgramTest, StartsWithADeclarationAndAnEndlessLoop) {
  ASSERT_EQ(program->commands.size(), 2u);
  EXPECT_EQ(program->commands[0]->type, CMD_DECLARATION);
  EXPECT_EQ(program->commands[0]->id, 1);
  auto* loop = dynamic_cast<Loop*>(program->commands[1]);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->id, 2);
  EXPECT_EQ(loop->count, -1);
  EXPECT_EQ(program->commands[0]->next, loop);
  // Holds the last id handed out, not the next free one: the first taught move becomes number 3.
  EXPECT_EQ(program->nextCommandId, 2);
  EXPECT_EQ(program->waypointAddMode, 0);
  EXPECT_EQ(program->interpolatorType, 1);
  // Move commands point into this vector. Room for all 64 moves up front means that appending does
  // not relocate the earlier ones.
  EXPECT_GE(program->moves.capacity(), 64u);
}

TEST_F(CommandProgramTest, TaughtWaypointIsThePresentPose) {
  moveArmTo(1);
  TOLMZorv::ZorvController& c = *arm.controller;
  // Two different times, so that the 2.0 found in the move below can come from the joint setting
  // alone.
  c.setJointWaypointTime(2.0);
  c.setTaskWaypointTime(4.0);
  program->waypointAddMode = 1;  // a task waypoint carries the joint waypoint time
  const std::string printed = teach();
  // `rfind` with position 0 finds the text at the very start or not at all, so this is a prefix
  // check.
  EXPECT_EQ(printed.rfind("Command Program : Add taskWaypoint {", 0), 0u) << printed;

  ASSERT_EQ(program->waypoints.size(), 1u);
  const TOLMMotion::Waypoint& wp = program->waypoints[0];
  EXPECT_EQ(wp.id, 0);
  EXPECT_STREQ(wp.name, "");
  EXPECT_EQ(wp.type, 0);
  EXPECT_TRUE(wp.stopBlend);
  // The cast makes a copy: the check macros take references, which cannot bind to a packed field.
  EXPECT_EQ(double(wp.blendRadius), 0.0);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(double(wp.q[i]), pose(1)[i]) << "joint " << i;

  // The task pose against the controller's own conversion on its scratch
  // model: same position, same rotation (the two angle conventions differ).
  double converted[6];
  double q[6];
  for (int i = 0; i < 6; ++i) q[i] = wp.q[i];  // the record is packed: no pointers into it
  ASSERT_TRUE(c.jointToTaskPos(q, converted));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(double(wp.p[i]), converted[i], 1e-9) << "axis " << i;
  // The taught pose keeps its angles as x, y, z in 3 to 5, the converted one as z, y, x, hence the
  // opposite index orders. Comparing matrices also spares a comparison of angles that may differ
  // for the same rotation.
  const Eigen::Matrix3d taught = zyx(wp.p[5], wp.p[4], wp.p[3]);
  const Eigen::Matrix3d expected = zyx(converted[3], converted[4], converted[5]);
  EXPECT_LT((taught - expected).norm(), 1e-9);

  ASSERT_EQ(program->moves.size(), 1u);
  const Move& move = program->moves[0];
  EXPECT_EQ(move.type, CMD_MOVE_TASK);
  EXPECT_STREQ(move.name, "movet-3");
  EXPECT_EQ(move.offsetType, -1);
  EXPECT_EQ(move.interpolation, 1);
  ASSERT_EQ(move.waypoints.size(), 1u);
  EXPECT_EQ(move.waypoints[0].second.time, 2.0);
  EXPECT_EQ(double(move.waypoints[0].first.p[1]), double(wp.p[1]));
}

TEST_F(CommandProgramTest, MoveFollowsTheLastCommandKindAndInterpolator) {
  EXPECT_EQ(teach().rfind("Command Program : Add jointWaypoint {", 0), 0u);
  moveArmTo(1);
  teach();
  ASSERT_EQ(program->moves.size(), 1u);
  EXPECT_STREQ(program->moves[0].name, "movej-3");
  EXPECT_EQ(moveCommand(0)->id, 3);
  // The second waypoint, same kind and interpolator, joined the existing move and used up no id,
  // so the next move is number 4.
  EXPECT_EQ(program->moves[0].waypoints.size(), 2u);

  program->waypointAddMode = 1;
  teach();
  EXPECT_STREQ(program->moves[1].name, "movet-4");
  program->waypointAddMode = 0;
  teach();  // a joint move exists, but only the loop's last child counts
  EXPECT_STREQ(program->moves[2].name, "movej-5");
  // The interpolator alone changes here; the kind stays joint, and yet a new move begins.
  program->interpolatorType = 0;
  teach();
  EXPECT_STREQ(program->moves[3].name, "movej-6");
  EXPECT_EQ(program->moves[3].interpolation, 0);

  ASSERT_EQ(program->loop()->children.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    MoveCommand* command = moveCommand(i);
    ASSERT_NE(command, nullptr);
    // The same object, not an equal copy: the command must point at the element inside `moves`.
    EXPECT_EQ(command->move, &program->moves[i]);
    EXPECT_EQ(command->type, program->moves[i].type);
    EXPECT_EQ(command->parent, program->loop());
    EXPECT_EQ(command->next, i + 1 < 4 ? program->loop()->children[i + 1] : nullptr);
  }
  // Five waypoints were taught, numbered from 0 across all moves.
  EXPECT_EQ(program->waypoints.back().id, 4);
}

TEST_F(CommandProgramTest, SixtyFourWaypointsWithStableMovePointers) {
  for (int i = 0; i < 64; ++i) {
    program->waypointAddMode = i % 2;  // a new move for every waypoint
    teach();
  }
  ASSERT_EQ(program->moves.size(), 64u);
  // Checked after all 64 insertions, when a reallocation along the way would have left the early
  // pointers dangling.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(moveCommand(i)->move, &program->moves[i]);
  // The 65th waypoint is refused, and the count below shows that nothing was added.
  EXPECT_EQ(teach(),
            "Command Program : Add waypoint failed. The maximum number of waypoint in command program is 64.\n");
  EXPECT_EQ(program->waypoints.size(), 64u);
}

TEST_F(CommandProgramTest, DeletingRemovesEmptyMovesAndTheirCommands) {
  ::testing::internal::CaptureStdout();
  program->deleteLastWaypoint();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Command Program : There is no more waypoint.\n");

  // Two joint waypoints share one move and the task waypoint gets its own, so three waypoints make
  // two moves.
  teach();
  teach();
  program->waypointAddMode = 1;
  teach();
  ::testing::internal::CaptureStdout();
  // The task move loses its single waypoint, so the move and its command go with it.
  program->deleteLastWaypoint();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Command Program : Delete last waypoint.\nCommand Program : Delete last move.\n"
            "Command Program : Delete last movecmd.\n");
  ASSERT_EQ(program->moves.size(), 1u);
  ASSERT_EQ(program->loop()->children.size(), 1u);
  EXPECT_EQ(program->loop()->children[0]->next, nullptr);
  ::testing::internal::CaptureStdout();
  // The joint move still has one of its two waypoints, so neither the move nor its command is
  // removed.
  program->deleteLastWaypoint();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Command Program : Delete last waypoint.\n");
  EXPECT_EQ(program->moves[0].waypoints.size(), 1u);
  EXPECT_EQ(program->waypoints.size(), 1u);

  // The add mode is still 1. Id 4 went with the deleted task move and is not handed out again,
  // hence 5.
  teach();  // ids only grow
  EXPECT_STREQ(program->moves.back().name, "movet-5");
}

TEST_F(CommandProgramTest, RefusedWhileRunningOrPaused) {
  teach();
  program->running = true;
  EXPECT_EQ(teach(), "Command Program : Add waypoint failed. The program is already running.");
  // Both flags are set now: pausing does not lift the refusal.
  program->paused = true;
  ::testing::internal::CaptureStdout();
  program->deleteLastWaypoint();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Command Program : Delete waypoint failed. The program is already running.");
  EXPECT_EQ(program->waypoints.size(), 1u);
  program->running = false;
  program->paused = false;
}
