// The command tree: building rules, searches, current command, init/reset and
// ownership.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/Program.h"
#include "programs/ProgramCommands.h"

using namespace TOLMZorv::HRI::RobotProgram;

namespace {

/// Records its destruction, to show what the tree frees and in which order.
struct Probe : Command {
  // The log is borrowed and must outlive the probe, whose destructor writes to it.
  Probe(int id, std::vector<int>* log, int type = CMD_NONE) : Command(id, type), log(log) {}
  ~Probe() override { log->push_back(id); }
  std::vector<int>* log;
};

// Gives the message of a thrown std::runtime_error, or an empty string when nothing was thrown. An
// exception of another type passes through and fails the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

/// Children in order, and that `next` links them with none after the last.
std::vector<int> idsAndCheckLinks(const std::vector<Command*>& list, const Command* parent) {
  // The checks are EXPECTs, so a broken link is reported and the ids are still returned for the
  // caller's own comparison.
  std::vector<int> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    ids.push_back(list[i]->id);
    EXPECT_EQ(list[i]->parent, parent) << "child " << i;
    EXPECT_EQ(list[i]->next, i + 1 < list.size() ? list[i + 1] : nullptr) << "child " << i;
  }
  return ids;
}

// An IF comparing 1 with 1. The caller owns the result until a chain or program accepts it.
Conditional* makeIf(int id, int type = CMD_IF) {
  return new Conditional(id, type, Operand::createConstant(1), Operand::createConstant(1), OP_EQUAL);
}

}  // namespace

TEST(CommandTree, PositionalAddChildLinksSiblingsAndRefusesOutsidePositions) {
  CommandWithChildren block(1, CMD_GROUP);
  block.addChild(new Command(10, CMD_NONE), 0);  // position 0 of an empty list appends
  block.addChild(new Command(30, CMD_NONE), 1);  // at the end
  block.addChild(new Command(20, CMD_NONE), 1);  // in the middle
  block.addChild(new Command(5, CMD_NONE), 0);   // at the front
  block.addChild(new Command(40, CMD_NONE));     // append form
  EXPECT_EQ(idsAndCheckLinks(block.children, &block), (std::vector<int>{5, 10, 20, 30, 40}));

  // With five children, 0 to 5 are valid positions, 5 meaning the end; these are the nearest
  // values outside.
  for (int position : {-1, 6}) {
    // Lives on the stack, which works because the block refuses it: an accepted child would be
    // deleted by the block.
    Command child(99, CMD_NONE);
    EXPECT_EQ(errorOf([&] { block.addChild(&child, position); }), "Child position error.");
    // The parent is written before the position is checked, so after a refusal the caller's
    // command still points at the block.
    EXPECT_EQ(child.parent, &block) << "the parent is set all the same";
    EXPECT_EQ(block.children.size(), 5u) << "the refused child is not taken";
  }
}

TEST(CommandTree, GroupsOfAMultipleSetCommandAreNotLinked) {
  CommandWithMultipleSetChildren pallet(1, CMD_PALLET_PICK);
  auto* a = new Group(-1, "a");
  auto* b = new Group(-1, "b");
  pallet.addChild(a);
  // Inserted in front of `a`, so the order of the groups is b, a.
  pallet.addChild(b, 0);
  ASSERT_EQ(pallet.groups.size(), 2u);
  EXPECT_EQ(pallet.groups[0], b);
  for (Group* g : pallet.groups) {
    EXPECT_EQ(g->parent, &pallet);
    // Unlike the children of a plain block, the groups are separate bodies: none leads on to the
    // following one.
    EXPECT_EQ(g->next, nullptr);
  }
  Group stray(-1, "c");
  // Two groups make 2 the last valid position. The message says "Children" where the plain block
  // says "Child".
  EXPECT_EQ(errorOf([&] { pallet.addChild(&stray, 3); }), "Children position error.");
}

TEST(CommandTree, ConditionChainAppendFormKeepsTheIfFirst) {
  ConditionalComposition chain;
  EXPECT_EQ(chain.id, -1);
  EXPECT_EQ(chain.type, CMD_COND_COMPOSITION);
  chain.addChild(makeIf(1));
  // Held by a smart pointer because the chain refuses it, which leaves the command with the test.
  std::unique_ptr<Command> secondIf(makeIf(2, CMD_IF_SMARTDI));
  EXPECT_EQ(errorOf([&] { chain.addChild(secondIf.get()); }), "IF Conditional must be placed in the first.");
  chain.addChild(Conditional::makeElse(3));
  chain.addChild(Conditional::makeElse(4));  // the append form checks only IFs
  // Accepted even behind two ELSE branches, as the append form does not look at where an ELIF
  // lands.
  chain.addChild(new Conditional(5, CMD_ELIF, Operand(), Operand(), OP_EQUAL));
  EXPECT_EQ(idsAndCheckLinks(chain.children, &chain), (std::vector<int>{1, 3, 4, 5}));
  // Refused for its type, so it can live on the stack.
  Command loop(6, CMD_LOOP);
  EXPECT_EQ(errorOf([&] { chain.addChild(&loop); }), "ConditinalComposition can only have conditional commands.");

  // An ELSE has nothing to compare: its operand has type -1 and an empty value, and the operator
  // itself marks the branch.
  const auto& otherwise = *static_cast<Conditional*>(chain.children[1]);
  EXPECT_EQ(otherwise.left.type, -1);
  EXPECT_STREQ(otherwise.left.value, "");
  EXPECT_EQ(otherwise.op, OP_ELSE);
}

// Each case builds a chain with the lenient append form and then tries one positional insertion,
// which is the form that enforces the order of branches.
TEST(CommandTree, ConditionChainPositionalFormOrdersTheBranches) {
  struct Case {
    const char* name;
    std::vector<int> before;  // types already in the chain
    int type;
    int position;
    const char* error;  // "" accepted, nullptr ignored
  };
  const Case cases[] = {
      {"if into empty", {}, CMD_IF, 0, ""},
      {"if at 1", {CMD_IF}, CMD_IF, 1, "IF Conditional must be placed in the first."},
      {"if at 0 of a non-empty chain", {CMD_IF}, CMD_IF_SMARTDI, 0, "IF Conditional must be placed in the first."},
      {"else at the end", {CMD_IF, CMD_ELIF}, CMD_ELSE, 2, ""},
      {"else after else", {CMD_IF, CMD_ELSE}, CMD_ELSE, 2, "ELSE Conditional must be placed in the last."},
      {"else before the end", {CMD_IF, CMD_ELIF}, CMD_ELSE, 1, "ELSE Conditional must be placed in the last."},
      {"elif between", {CMD_IF, CMD_ELSE}, CMD_ELIF, 1, ""},
      {"elif at the open end", {CMD_IF}, CMD_ELIF_SMARTDI, 1, ""},
      {"elif after else", {CMD_IF, CMD_ELSE}, CMD_ELIF, 2, "ELIF Conditional must be placed between the IF and ELSE."},
      {"elif at 0", {CMD_IF}, CMD_ELIF, 0, "ELIF Conditional must be placed between the IF and ELSE."},
      {"elif into empty chain", {}, CMD_ELIF, 0, ""},
      {"other type ignored", {CMD_IF}, CMD_LOOP, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionalComposition chain;
    int id = 1;
    // Existing branches are numbered from 1, well apart from the 100 of the inserted one.
    for (int type : c.before)
      chain.addChild(type == CMD_IF ? makeIf(id++) : new Conditional(id++, type, Operand(), Operand(), OP_EQUAL));
    // The object is a Conditional in each case, even for the loop type: the type number decides
    // how the chain treats it.
    std::unique_ptr<Command> child(new Conditional(100, c.type, Operand(), Operand(), OP_EQUAL));
    const std::string error = errorOf([&] { chain.addChild(child.get(), c.position); });
    // An ignored command raises no error but is not taken either, so `child` keeps it and frees
    // it.
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(chain.children.size(), c.before.size());
    } else if (*c.error == '\0') {
      EXPECT_EQ(error, "");
      ASSERT_EQ(chain.children.size(), c.before.size() + 1);
      EXPECT_EQ(chain.children[static_cast<size_t>(c.position)], child.get());
      // Called for its link checks; the ids it returns are not needed.
      idsAndCheckLinks(chain.children, &chain);
      // The chain owns the command from here on. Without the release it would be deleted twice.
      child.release();
    } else {
      EXPECT_EQ(error, c.error);
      // A refusal must leave the chain as it was, with no half-inserted branch.
      EXPECT_EQ(chain.children.size(), c.before.size());
    }
  }
}

// Gives each test a new, empty program; the commands it accepts are freed with it.
class ProgramTree : public ::testing::Test {
 protected:
  Program program;
};

TEST_F(ProgramTree, AddCommandWrapsEveryIfAndJoinsBranchesToTheLastChain) {
  // IF, ELSE, IF, ELIF on the top level: two chains.
  ASSERT_TRUE(program.addCommand(makeIf(1), 0));
  // Parent id 0 stands for the top level. The ELSE goes into the chain that is last there, the one
  // made for IF 1.
  ASSERT_TRUE(program.addCommand(Conditional::makeElse(2), 0));
  ASSERT_TRUE(program.addCommand(makeIf(3), 0));
  ASSERT_TRUE(program.addCommand(new Conditional(4, CMD_ELIF, Operand(), Operand(), OP_EQUAL), 0));
  // Four commands were added, but the top level holds the two chains that wrap them.
  ASSERT_EQ(program.commands.size(), 2u);
  for (Command* c : program.commands) {
    auto* chain = dynamic_cast<ConditionalComposition*>(c);
    ASSERT_NE(chain, nullptr);
    // The wrapper is not a command of the user's program and carries -1 instead of an id of its
    // own.
    EXPECT_EQ(chain->id, -1);
    EXPECT_EQ(chain->parent, nullptr);
    EXPECT_FALSE(chain->taken);
  }
  // The chains are linked as siblings on the top level, while the branches are linked inside their
  // own chain.
  EXPECT_EQ(program.commands[0]->next, program.commands[1]);
  auto* first = static_cast<ConditionalComposition*>(program.commands[0]);
  EXPECT_EQ(idsAndCheckLinks(first->children, first), (std::vector<int>{1, 2}));

  // A child naming the IF lands in the branch, not in the chain.
  ASSERT_TRUE(program.addCommand(new Command(5, CMD_NONE), 3));
  EXPECT_EQ(program.findCommand(5)->parent, program.findCommand(3));

  // ELSE after ELSE through addCommand: the append form accepts it.
  EXPECT_TRUE(program.addCommand(Conditional::makeElse(6), 0));
}

TEST_F(ProgramTree, AddCommandRefusalsKeepTheCommandWithTheCaller) {
  struct Case {
    const char* name;
    int type;
    int parentId;
    const char* message;
  };
  ASSERT_TRUE(program.addCommand(new Command(1, CMD_NONE), 0));
  // A loop is now the last top-level command, so a branch added with parent 0 finds no chain to
  // join.
  ASSERT_TRUE(program.addCommand(new Loop(2, 3), 0));
  const Case cases[] = {
      {"missing parent", CMD_NONE, 42, "Program : The parent command does not exist.\n"},
      {"parent without children", CMD_NONE, 1, "Program : The type of parent command is not CommandWithChildren.\n"},
      {"elif without chain", CMD_ELIF, 0,
       "Program : There is no CMD_COND_COMPOSITION statement as the last index made by CMD_IF or CMD_IF_SMARTDI "
       "statement.\n"},
      {"else into an empty loop", CMD_ELSE, 2,
       "Program : There is no CMD_COND_COMPOSITION statement as the last index made by CMD_IF or CMD_IF_SMARTDI "
       "statement.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal leaves ownership here. Had the program kept the pointer, the command would be
    // freed twice.
    std::unique_ptr<Command> command(new Conditional(7, c.type, Operand(), Operand(), OP_EQUAL));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(program.addCommand(command.get(), c.parentId));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    // A refused command must not have been linked to a sibling on the way.
    EXPECT_EQ(command->next, nullptr);
  }
}

TEST_F(ProgramTree, AppendCommandAtPositions) {
  program.appendCommand(new Command(2, CMD_NONE));
  program.appendCommand(new Command(1, CMD_NONE), 0);
  // Position 2 equals the number of commands at this point and therefore appends.
  program.appendCommand(new Command(3, CMD_NONE), 2);
  EXPECT_EQ(idsAndCheckLinks(program.commands, nullptr), (std::vector<int>{1, 2, 3}));
  Command stray(4, CMD_NONE);
  // With three commands, 3 would still append; 4 is the first position outside.
  EXPECT_EQ(errorOf([&] { program.appendCommand(&stray, 4); }), "Command position error.");
  EXPECT_EQ(errorOf([&] { program.appendCommand(&stray, -1); }), "Command position error.");
}

TEST_F(ProgramTree, FindCommandSearchesPreOrderButNotPickAndPlaceBodies) {
  // 1 Loop{2 Group{3}, 4}, 5 pallet-like command whose group holds 6.
  auto* loop = new Loop(1, 1);
  auto* group = new Group(2, "g");
  group->addChild(new Command(3, CMD_NONE));
  loop->addChild(group);
  loop->addChild(new Command(4, CMD_NONE));
  program.appendCommand(loop);
  auto* pallet = new CommandWithMultipleSetChildren(5, CMD_PALLET_PICK);
  auto* body = new Group(-1, "");
  body->addChild(new Command(6, CMD_NONE));
  pallet->addChild(body);
  program.appendCommand(pallet);
  program.appendCommand(new Command(3, CMD_END));  // a later duplicate: the pre-order first wins

  // Id 3 exists twice. The search goes down into the loop before it moves on to the next top-level
  // command, so the nested one is found.
  EXPECT_EQ(program.findCommand(3), group->children[0]);
  EXPECT_EQ(program.findCommand(4), loop->children[1]);
  EXPECT_EQ(program.findCommand(5), pallet);
  // Command 6 exists in the tree, but only inside a group of the pallet command, where the search
  // does not go.
  EXPECT_EQ(program.findCommand(6), nullptr);
  // 0 names the top level in `addCommand`; it finds no command here.
  EXPECT_EQ(program.findCommand(0), nullptr);
  EXPECT_EQ(program.findCommand(-1), nullptr);
  EXPECT_EQ(Program::findChildCommand(pallet, 6), nullptr);
  // A null start is allowed and finds nothing.
  EXPECT_EQ(Program::findChildCommand(nullptr, 3), nullptr);
}

// Builds what a running pick looks like: command 7 holds a group with id -1, which holds a
// generated command with id -1.
TEST_F(ProgramTree, CurrentCommandClimbsFromGeneratedCommandsUnlessRaw) {
  auto* pick = new CommandWithChildren(7, CMD_PICK);
  auto* body = new Group(-1, "");
  auto* generated = new ToolCmdCommand(-1, 1, 2);
  body->addChild(generated);
  pick->addChild(body);
  program.appendCommand(pick);

  program.current = generated;
  // The climb passes both commands with id -1 and stops at 7, the first with an id of its own.
  EXPECT_EQ(program.getCurrentCommand(false), pick);
  EXPECT_EQ(program.getCurrentCommand(true), generated);
  program.current = &Program::NoneCommand;
  EXPECT_EQ(program.getCurrentCommand(true), &Program::NoneCommand);
  // The placeholder for "nothing running" is reported as null here, while the raw form hands out
  // the placeholder itself.
  EXPECT_EQ(program.getCurrentCommand(false), nullptr);
}

TEST_F(ProgramTree, InitProgramRewindsTheTree) {
  auto* loop = new Loop(1, 5);
  auto* wait = new Wait(2, 1.0);
  loop->addChild(wait);
  program.appendCommand(loop);
  ASSERT_TRUE(program.addCommand(makeIf(3), 0));
  // The cast holds because `addCommand` wrapped the IF in a chain and put it last.
  auto* chain = static_cast<ConditionalComposition*>(program.commands.back());

  loop->iteration = 3;
  wait->started = true;
  wait->startTime = 4.0;
  // Resets the children for another pass but leaves the loop's own counter, or a counted loop
  // would start over on each pass.
  loop->init();
  EXPECT_EQ(loop->iteration, 3) << "a loop re-entered by its own pass keeps counting";
  EXPECT_FALSE(wait->started);

  wait->started = true;
  chain->taken = true;
  program.variables.emplace_back("x", 1);
  program.current = wait;
  program.startTime = 2.0;
  program.elapsedTime = 1.5;
  ::testing::internal::CaptureStdout();
  // A full rewind: in contrast to the loop's `init` above, this also sets the iteration counter
  // back to 0.
  program.initProgram();
  // Printed once, for the single chain in the tree.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ConditionalComposition : Comp Cond Init!\n");
  EXPECT_EQ(loop->iteration, 0);
  EXPECT_FALSE(wait->started);
  EXPECT_FALSE(chain->taken);
  EXPECT_TRUE(program.variables.empty());
  // `load` reads the atomic pointer, giving the comparison a plain one.
  EXPECT_EQ(program.current.load(), &Program::NoneCommand);
  EXPECT_EQ(program.startTime, 0.0);
  EXPECT_EQ(program.elapsedTime, 0.0);
}

// Only probes write to the log, so the loop, groups and pallet command show up through the order
// in which their contents go.
TEST(CommandTreeOwnership, ProgramFreesEveryCommandLastFirst) {
  // Declared outside the inner scope, as the probes write to it while the program is being
  // destroyed.
  std::vector<int> log;
  {
    Program program;
    program.appendCommand(new Probe(1, &log));
    auto* loop = new Loop(2, 1);
    loop->addChild(new Probe(3, &log));
    auto* inner = new Group(4, "inner");
    inner->addChild(new Probe(5, &log));
    inner->addChild(new Probe(6, &log));
    loop->addChild(inner);
    program.appendCommand(loop);
    auto* pallet = new CommandWithMultipleSetChildren(7, CMD_PALLET_PLACE);
    for (int g = 0; g < 2; ++g) {
      auto* group = new Group(-1, "");
      // Gives probe 8 to the first group and probe 9 to the second.
      group->addChild(new Probe(8 + g, &log));
      pallet->addChild(group);
    }
    program.appendCommand(pallet);
    program.appendCommand(new Probe(10, &log));
  }
  // Back to front on each level: 10, then the pallet's groups 9 and 8, then the loop with its
  // inner group (6, 5) before 3, and 1 at the end.
  EXPECT_EQ(log, (std::vector<int>{10, 9, 8, 6, 5, 3, 1}));
}

TEST(ProgramValues, MoveConstructorRules) {
  const double tcp[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const double points[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const double pose[6] = {9, 8, 7, 6, 5, 4};
  const double offset[3] = {0.01, 0.02, 0.03};
  const std::string longName(80, 'n');

  // Type 5 is stored as 0 and offset kind 2 as -1. Frame kind 1 uses the pose and drops the
  // points, although both are given.
  Move a(5, 0, tcp, 1, points, pose, 2, offset, longName.c_str());
  EXPECT_EQ(a.type, 0);
  EXPECT_EQ(a.refFrameType, 1);
  EXPECT_EQ(a.refFramePose[5], 4);
  EXPECT_EQ(a.refFramePoints[2][2], 0) << "kind 1 keeps no points";
  EXPECT_EQ(a.offsetType, -1);
  EXPECT_EQ(a.offset[0], 0);
  // 80 characters are cut to 63, leaving room for the terminating zero in 64.
  EXPECT_EQ(std::string(a.name), std::string(63, 'n'));
  EXPECT_EQ(a.velLevel, -1);
  EXPECT_EQ(a.accLevel, -1);
  EXPECT_EQ(a.tcp[3], 0.4);

  // Null arguments are accepted: the tool pose becomes zeros, the name empty, and the frame falls
  // back to kind 0 for lack of a pose.
  Move b(CMD_MOVE_TASK, 1, nullptr, 1, points, nullptr, 1, offset, nullptr);
  EXPECT_EQ(b.type, CMD_MOVE_TASK);
  EXPECT_EQ(b.refFrameType, 0) << "kind 1 without a pose";
  EXPECT_EQ(b.tcp[0], 0);
  EXPECT_EQ(b.offsetType, 1);
  EXPECT_EQ(b.offset[2], 0.03);
  EXPECT_STREQ(b.name, "");

  // Kind 3 is the reverse of kind 1: the points are kept, and the pose stays zero although one is
  // given.
  Move c(CMD_MOVE_JOINT, 1, nullptr, 3, points, pose, 0, nullptr, "c");
  EXPECT_EQ(c.refFrameType, 3);
  EXPECT_EQ(c.refFramePoints[1][2], 6);
  EXPECT_EQ(c.refFramePose[0], 0);
  EXPECT_EQ(c.offsetType, -1) << "a kind without an offset";

  // Kind 2 needs the points as well; the pose does not stand in for them.
  Move d(CMD_MOVE_JOINT, 1, nullptr, 2, nullptr, pose, 0, offset, "d");
  EXPECT_EQ(d.refFrameType, 0) << "points missing";
}

TEST(ProgramValues, VariablesAndConstantsAsText) {
  const std::string longName(70, 'v');
  Variable i(longName.c_str(), -12);
  EXPECT_EQ(i.type, VAR_INT);
  EXPECT_STREQ(i.value, "-12");
  EXPECT_EQ(std::string(i.name).size(), 63u);
  Variable r("r", 2.5);
  EXPECT_EQ(r.type, VAR_REAL);
  // Reals are written with six decimals, whatever the number of digits given.
  EXPECT_STREQ(r.value, "2.500000");
  // Written out, 1e70 has 71 digits before the point and 7 characters after them, 78 in all, which
  // is more than the value field holds.
  Variable big("big", 1e70);
  EXPECT_EQ(std::string(big.value).size(), 63u) << "cut, terminated";
  const Operand k = Operand::createConstant(7);
  EXPECT_EQ(k.type, OPERAND_INT);
  EXPECT_STREQ(k.value, "7");
  const WaitFor wait(9, 0.5, OP_LESS, Operand(OPERAND_VARIABLE, longName.c_str()), k);
  EXPECT_EQ(wait.type, CMD_WAIT_FOR);
  // Operand text is cut at 63 characters like variable names, so a long name still matches its
  // variable's cut name.
  EXPECT_EQ(std::string(wait.left.value).size(), 63u);
  EXPECT_EQ(wait.interval, 0.5);
  EXPECT_FALSE(wait.started);
}
