// What the hold carries, as operators and integrators met it on the running
// system: the control task in lock-step on the simulated bus (the drives'
// torque limits and steps, the bus's one-cycle delay, the joints' friction
// and inertia) at the run's start pose, driven from a pendant written from
// the wire format, with loads, pushes, walls and the emergency stop put on
// the simulated arm as `zorv_simctl` and the control box's button put them.
//
// What the arm does: a load the model lacks (a tool mounted and not entered,
// an entry for a tool the arm does not carry) is taken up, a sag of at most
// 1° at 10°/s, back within 0.05° of where the joint is held within 10 s; let
// go, no joint goes more than 0.5° past where it was held, none faster than
// 30°/s; no hand-over (a tool entry, a reset, direct teaching switched on and
// off, a jog's stop) moves a joint more than 0.1°, and direct teaching left
// alone holds within 1° in 3 s; a joint nobody touches stays within 0.05°
// while another is pushed. Each case prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "control_task/ZorvControlTask.h"
#include "control_task/tests/task/ContactTask.h"
#include "controller/ControllerTypes.h"
#include "controller/ParameterBounds.h"
#include "foundation/model/Zorv7.h"
#include "io_tools/SmartIOManager.h"
#include "services/tests/EventHandlerProbe.h"
#include "simulation/devices/SimulatedSuperIO.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::codes;
using ZorvTesting::JointWatch;
using ZorvTesting::kDeg;
using ZorvTesting::numbers;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;

/// A load's arrival: the most a joint sags and how fast, deg and deg/s.
constexpr double kSag = 1.0, kSagSpeed = 10.0;
/// How close to where it is held a joint carrying a load comes back, deg,
/// and within how long, s.
constexpr double kBack = 0.05, kBackWithin = 10.0;
/// Let go: the most a joint goes past where it was held, and how fast.
constexpr double kPastHeld = 0.5, kLetGoSpeed = 30.0;
/// A hand-over: the most a joint moves, deg.
constexpr double kHandOver = 0.1;
/// Direct teaching untouched for 3 s: the most a joint moves, deg.
constexpr double kTeachingStill = 1.0;
/// A joint nobody pushes, while another is pushed, deg.
constexpr double kUntouched = 0.05;

/// A point given in the frame the simulated arm takes a payload in (body 6)
/// as a tool entry's centre of mass (from the last link's own centre of
/// mass, in its axes).
Eigen::Vector3d asToolCom(const Eigen::Vector3d& inBody6) {
  const TOLMZorv::Zorv7Parameters& p = TOLMZorv::Zorv7Parameters::controlBox();
  TOLMZorv::Zorv7 model;
  const Eigen::Vector3d flangeCom(p.links[6].com[0], p.links[6].com[1], p.links[6].com[2]);
  return inBody6 - model.zeroPose(6).R().transpose() * (flangeCom - model.zeroPose(6).p());
}

/// `mass` (kg), or the heaviest tool the bounds take at `toolCom` when that
/// is less.
double withinToolBounds(double mass, const Eigen::Vector3d& toolCom) {
  const double com[3] = {toolCom.x(), toolCom.y(), toolCom.z()};
  const double limit = std::floor(TOLMZorv::ParameterBounds::toolMassLimit(com) * 1e4) / 1e4;
  std::printf("the tool bounds take %.4f kg at (%.4f, %.4f, %.4f) m\n", limit, com[0], com[1], com[2]);
  return std::min(mass, limit);
}

/// The held arm of the contact tests with the tool entry and the control
/// box's emergency stop besides.
class ReportTask : public ZorvTesting::ContactTask {
 public:
  ~ReportTask() { ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false); }

  using ContactTask::run;
  /// A procedure's answer message; the cycle goes on, watched, until it came.
  std::string call(const std::string& method, const Json::Value& params, JointWatch& watch) {
    return say(method, params, watch);
  }
  std::string setTool(double mass, const Eigen::Vector3d& com, JointWatch& watch) {
    Json::Value p;
    p["mass"] = mass;
    p["com"] = numbers({com.x(), com.y(), com.z()});
    return call("setToolProperties", p, watch);
  }

  /// The emergency stop of the control box pressed (the Super-I/O's input
  /// line): the stop is raised and the drives go off, their brakes holding.
  bool pressEmergencyStop() {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
    return rig.tickUntilWall([&] { return !safetyEvents(recorder).empty() && rig.allServos(0); }, 30.0, 2.0);
  }
  /// Released: the emergency-line thread reads the line high again.
  bool releaseEmergencyStop() {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    return rig.tickUntilWall([] { return !TOLMZorv::HRI::SmartIOManager::getInstance()->getEmgDI(); }, 30.0, 2.0);
  }
};

// ----------------------------------------------------------------------------
// A tool entry the arm does not carry.

struct EntryRow {
  const char* name;
  double mass;  ///< kg, within the tool bounds at the centre of mass
  Eigen::Vector3d com;
};

// At rest at the start pose, a tool entry the arm does not carry (its
// gripper is not mounted yet) is answered "Success" and moves no joint more
// than 0.1°: the hold takes up what the entry adds; two soft resets from the
// pendant after it move nothing either and leave every joint on; the entry
// taken back moves nothing. (4.7 kg at the flange: joint 4 ran to -6.74° at
// up to 55°/s within a second and event 7 switched every servo off; the
// first reset swung joint 4 to -12.3° as it came on and failed, code 94, the
// second left it at -20.2°. 5.664 kg: 6.75° at 62°/s, the same stop. 1 to
// 3 kg: the arm moved 0.63° to 1.54° and stayed there.)
TEST(ControlTaskHoldReports, AnEntryTheArmDoesNotCarryMovesNothingThroughResets) {
  ReportTask t;
  const Eigen::Vector3d flange = Eigen::Vector3d::Zero();
  const EntryRow rows[] = {
      {"4.7 kg", 4.7, flange},
      {"5.664 kg", withinToolBounds(5.664, flange), flange},
      {"2 kg", 2.0, flange},
  };
  for (const EntryRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::printf("-- an entry of %.4f kg at (%g, %g, %g) m, not carried\n", row.mass, row.com.x(), row.com.y(),
                row.com.z());
    JointWatch watch;
    watch.begin(t.q());
    EXPECT_EQ(t.setTool(row.mass, row.com, watch), "Success");
    t.run(3.0, watch);
    watch.print(std::string(row.name) + " entry, 3 s");
    EXPECT_LE(watch.most(), kHandOver);
    EXPECT_TRUE(t.holding());
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE("reset " + std::to_string(n));
      watch.begin(t.q());
      const int end = t.reset(watch);
      t.run(1.0, watch);
      watch.print(std::string(row.name) + " entry, soft reset " + std::to_string(n) + " (ended " + std::to_string(end) +
                  ") and 1 s");
      EXPECT_EQ(end, 92);
      EXPECT_LE(watch.most(), kHandOver);
      EXPECT_TRUE(t.holding()) << "every joint on after the reset";
    }
    watch.begin(t.q());
    EXPECT_EQ(t.setTool(0.0, flange, watch), "Success");
    t.run(2.0, watch);
    watch.print(std::string(row.name) + " entry taken back, 2 s");
    EXPECT_LE(watch.most(), kHandOver);
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
    t.endCase();
  }
}

// ----------------------------------------------------------------------------
// A tool mounted and not entered.

struct PayloadRow {
  const char* name;
  double mass;          ///< kg
  Eigen::Vector3d com;  ///< m, where the simulated arm takes a payload
  bool raised;          ///< held with the forearm raised (kRaised) instead of at the start pose
};

/// The start pose with the forearm raised 60°, deg: joint 3 carries the
/// heaviest tool at the flange there with a tenth of its drive to spare.
constexpr double kRaised[6] = {0.0, 0.0, -30.0, 0.0, -90.0, 0.0};

// A tool mounted on the flange and not entered (`zorv_simctl payload`, the
// tool entry 0) is taken up: the arm sags at most 1° at 10°/s and is back
// within 0.05° of where it is held within 10 s, and stays; taken off, no
// joint goes more than 0.5° past where it was held or faster than 30°/s.
// (A 2 kg gripper 0.1 m off the flange's axis dropped the arm 6.26° at
// 24.6°/s into event 7; 5.9585 kg at the flange 6.73° at 54°/s, the same
// stop.) The heaviest tool the bounds take at the flange, 5.9585 kg, is more
// than joint 3 holds at the start pose with the arm's own weight (41.2 N·m
// of its drive's 35; 20.8 of them the arm's): there the drives hold at most
// 4.1 kg, and 3.5 kg is taken up; 5.9585 kg is taken up with the forearm
// raised 60° (31.5 N·m on joint 3).
TEST(ControlTaskHoldReports, AToolMountedAndNotEnteredIsTakenUpAndLetGo) {
  ReportTask t;
  const Eigen::Vector3d flange = Eigen::Vector3d::Zero();
  const PayloadRow rows[] = {
      {"2 kg 0.1 m off the axis", 2.0, Eigen::Vector3d(0.1, 0.0, 0.0), false},
      {"3.5 kg at the flange", 3.5, flange, false},
      {"5.9585 kg at the flange, forearm raised", withinToolBounds(5.9585, asToolCom(flange)), flange, true},
  };
  for (const PayloadRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::printf("-- a payload of %.4f kg at (%g, %g, %g) m, entry 0\n", row.mass, row.com.x(), row.com.y(),
                row.com.z());
    if (row.raised) t.moveTo(kRaised);
    if (::testing::Test::HasFatalFailure()) return;
    const Vector6d held = t.q();
    JointWatch sag;
    sag.begin(held);
    t.rig.bus().setPayload(row.mass, row.com);
    // Until it stood within 0.05° of where it is held for a second, at most
    // 10 s.
    const double put = t.rig.task().taskTime();
    double inBandSince = -1.0;
    while (t.rig.task().taskTime() < put + kBackWithin) {
      t.rig.tick(1);
      sag.see(t.arm());
      const bool in = ((t.q() - held).cwiseAbs() / kDeg).maxCoeff() <= kBack;
      if (!in) inBandSince = -1.0;
      if (in && inBandSince < 0.0) inBandSince = t.rig.task().taskTime();
      if (in && t.rig.task().taskTime() - inBandSince >= 1.0) break;
    }
    const Vector6d off = (t.q() - held) / kDeg;
    sag.print(std::string(row.name) + ", arrival");
    std::printf("%s: back within %.2f deg after %.2f s; off (%.4f, %.4f, %.4f, %.4f, %.4f, %.4f) deg\n", row.name,
                kBack, inBandSince < 0.0 ? -1.0 : inBandSince - put, off[0], off[1], off[2], off[3], off[4], off[5]);
    EXPECT_LE(sag.most(), kSag);
    EXPECT_LE(sag.fastest(), kSagSpeed);
    EXPECT_LE(off.cwiseAbs().maxCoeff(), kBack) << "within " << kBackWithin << " s";

    JointWatch letGo;
    letGo.begin(held);
    t.rig.bus().setPayload(0.0, Eigen::Vector3d::Zero());
    t.run(3.0, letGo);
    letGo.print(std::string(row.name) + ", taken off, from where it was held");
    EXPECT_LE(letGo.most(), kPastHeld);
    EXPECT_LE(letGo.fastest(), kLetGoSpeed);
    EXPECT_TRUE(t.holding());
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
    t.endCase();
  }
}

// ----------------------------------------------------------------------------
// Direct teaching with a load the model lacks.

struct TeachingRow {
  const char* name;
  double payload;                ///< kg the arm carries, 5 cm below the flange
  double entry;                  ///< kg of the tool entry, there too
  const double* pose = nullptr;  ///< deg; the start pose when null
};

// Direct teaching switched on from the pendant while the arm carries what
// its model lacks (a load below the flange not entered, or an entry for a
// tool not mounted) carries it on: left alone for 3 s no joint moves more
// than 1°, no event; switched off, the hold takes over within 0.1°; at the
// start pose and elsewhere. (0.3 kg not entered: joint 2 fell 64.8° at 51°/s
// and joint 5 moved 80° at 84°/s in 3 s, no event; 1 kg: event 13 after
// 0.65 s with joint 4 moved 32°; an entry of 0.3 kg not carried: joint 4
// 38.4° at 90°/s, event 13.)
TEST(ControlTaskHoldReports, DirectTeachingCarriesWhatTheModelLacks) {
  ReportTask t;
  const Eigen::Vector3d below(0.0, 0.0, 0.05);
  // Away from the start pose, every joint turned.
  static const double kElsewhere[6] = {10.0, 10.0, -100.0, -20.0, -80.0, 30.0};
  const TeachingRow rows[] = {
      {"0.3 kg not entered", 0.3, 0.0},
      {"1 kg not entered", 1.0, 0.0},
      {"1 kg not entered, every joint turned", 1.0, 0.0, kElsewhere},
      {"an entry of 0.3 kg not carried", 0.0, 0.3},
      {"an entry of 0.3 kg not carried, every joint turned", 0.0, 0.3, kElsewhere},
  };
  for (const TeachingRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::printf("-- %s\n", row.name);
    t.moveTo(row.pose ? row.pose : t.start);
    if (::testing::Test::HasFatalFailure()) return;
    JointWatch taken;
    taken.begin(t.q());
    if (row.payload > 0.0) t.rig.bus().setPayload(row.payload, below);
    if (row.entry > 0.0) {
      EXPECT_EQ(t.setTool(row.entry, below, taken), "Success");
    }
    t.run(3.0, taken);
    taken.print(std::string(row.name) + ", taken up in the hold, 3 s");
    ASSERT_TRUE(t.holding());

    JointWatch teaching;
    teaching.begin(t.q());
    EXPECT_EQ(t.teaching(true, teaching), "Success");
    EXPECT_EQ(t.controller().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
    t.run(3.0, teaching);
    teaching.print(std::string(row.name) + ", direct teaching untouched, 3 s");
    EXPECT_LE(teaching.most(), kTeachingStill);
    EXPECT_EQ(t.controller().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));

    JointWatch off;
    off.begin(t.q());
    EXPECT_EQ(t.teaching(false, off), "Success");
    t.run(1.0, off);
    off.print(std::string(row.name) + ", direct teaching off, 1 s");
    EXPECT_LE(off.most(), kHandOver);
    EXPECT_TRUE(t.holding());

    JointWatch gone;
    gone.begin(t.q());
    if (row.payload > 0.0) t.rig.bus().setPayload(0.0, Eigen::Vector3d::Zero());
    if (row.entry > 0.0) {
      EXPECT_EQ(t.setTool(0.0, Eigen::Vector3d::Zero(), gone), "Success");
    }
    t.run(3.0, gone);
    gone.print(std::string(row.name) + ", load or entry taken away, 3 s");
    EXPECT_LE(gone.most(), kPastHeld);
    EXPECT_LE(gone.fastest(), kLetGoSpeed);
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
    t.endCase();
  }
}

// ----------------------------------------------------------------------------
// A reset keeps what the hold carries.

// Joint 5 carries 0.9 N·m its model lacks (`zorv_simctl torque 0 0 0 0 0.9
// 0`) and is held on target; the emergency stop pressed and released, a soft
// reset from the pendant switches the joints on where their brakes held
// them: through "Reset Done" (event 92) and after it no joint moves more
// than 0.1°. (Joint 5 dropped 0.81° at 10°/s after "Reset Done" and stayed
// there.) Loads that came while the arm stood braked (20 N·m on joint 2,
// 0.9 on joint 5, 0.45 on joint 6) are taken up as they come when the
// joints come on, within a load's arrival (1° at 10°/s), and the arm holds
// on without an event. (Joint 2 dropped 2.06° at "Reset Done", joint 5 gave
// way 6.2° and event 7 switched every servo off 1.7 s after the reset said
// it was done.)
TEST(ControlTaskHoldReports, AResetKeepsWhatTheHoldCarries) {
  ReportTask t;
  {
    SCOPED_TRACE("joint 5 carrying 0.9 N·m");
    const Vector6d start = t.q();
    t.pushJoint(4, 0.9);
    JointWatch taken;
    taken.begin(start);
    t.run(4.0, taken);
    taken.print("0.9 N·m on joint 5, taken up, 4 s");
    EXPECT_NEAR((t.q()[4] - start[4]) / kDeg, 0.0, kBack) << "held on target";
    const Vector6d held = t.q();

    JointWatch stop;
    stop.begin(held);
    ASSERT_TRUE(t.pressEmergencyStop());
    EXPECT_EQ(safetyEvents(t.recorder).front().code, TOLMZorv::ZorvControlTask::kEmergencyInput)
        << codes(safetyEvents(t.recorder));
    t.run(0.5, stop);
    ASSERT_TRUE(t.releaseEmergencyStop());
    stop.print("0.9 N·m on joint 5, emergency stop pressed and released");
    t.recorder.clear();

    JointWatch reset;
    reset.begin(held);
    const int end = t.reset(reset);
    JointWatch after;
    after.begin(held);
    t.run(2.0, after);
    reset.print("0.9 N·m on joint 5, soft reset (ended " + std::to_string(end) + "), from where it was held");
    after.print("0.9 N·m on joint 5, 2 s after the reset, from where it was held");
    EXPECT_EQ(end, 92);
    EXPECT_LE(reset.most(), kHandOver);
    EXPECT_LE(after.most(), kHandOver);
    EXPECT_TRUE(t.holding());
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));

    // Let go, so that the next case starts from what its loads bring.
    JointWatch letGo;
    letGo.begin(held);
    t.pushJoint(4, 0.0);
    t.run(3.0, letGo);
    letGo.print("joint 5 let go of 0.9 N·m");
    EXPECT_LE(letGo.most(), kPastHeld);
    EXPECT_LE(letGo.fastest(), kLetGoSpeed);
    t.endCase();
  }
  {
    SCOPED_TRACE("20, 0.9 and 0.45 N·m on joints 2, 5 and 6 put on during the stop");
    t.recorder.clear();
    const Vector6d held = t.q();
    ASSERT_TRUE(t.pressEmergencyStop());
    t.run(0.2);
    Vector6d loads = Vector6d::Zero();
    loads << 0.0, 20.0, 0.0, 0.0, 0.9, 0.45;
    t.rig.bus().setExternalTorque(loads);
    JointWatch braked;
    braked.begin(held);
    t.run(0.5, braked);
    ASSERT_TRUE(t.releaseEmergencyStop());
    braked.print("loads put on the braked arm");
    t.recorder.clear();

    JointWatch reset;
    reset.begin(held);
    const int end = t.reset(reset);
    reset.print("loads put on during the stop, soft reset (ended " + std::to_string(end) + "), from where it was held");
    JointWatch after;
    after.begin(held);
    t.run(2.0, after);
    after.print("loads put on during the stop, 2 s after the reset, from where it was held");
    const std::vector<RecordedEvent> events = safetyEvents(t.recorder);
    std::printf("events within 2 s after the reset: %s\n", codes(events).c_str());
    EXPECT_EQ(end, 92);
    EXPECT_LE(std::max(reset.most(), after.most()), kSag);
    EXPECT_LE(std::max(reset.fastest(), after.fastest()), kSagSpeed);
    EXPECT_TRUE(t.holding());
    EXPECT_EQ(events, std::vector<RecordedEvent>{}) << codes(events);
    JointWatch rest;
    rest.begin(held);
    t.run(3.0, rest);
    const Vector6d off = (t.q() - held) / kDeg;
    std::printf("loads put on during the stop, 5 s after the reset: off (%.4f, %.4f, %.4f, %.4f, %.4f, %.4f) deg\n",
                off[0], off[1], off[2], off[3], off[4], off[5]);
    EXPECT_LE(off.cwiseAbs().maxCoeff(), kBack);
    t.rig.bus().setExternalTorque(Vector6d::Zero());
    t.run(1.0);
  }
}

// ----------------------------------------------------------------------------
// A jog stopped against an obstacle.

// A jog of joint 1 from the pendant at 5°/s (the command repeated every
// 50 ms while the key is held) against a wall 2° ahead: stopped after 1 s,
// the joint is held where it stands, at the wall, not where the jog's plan
// got to; the wall taken away 3 s later, it moves at most 0.5°, at most
// 30°/s. Jogged on for 2.5 s, the jog is stopped as a move is, by the
// tracking error, instead of pressing on, and let go nothing moves. (No
// check covered a jog: after 2.5 s the joint was held 4.3° beyond the wall,
// pressing it with 11.6 N·m, no event, and ran 4.62° on at 21.9°/s when the
// wall went; after a 1.6 s jog, 2.74° at 13.1°/s.)
TEST(ControlTaskHoldReports, AJogStoppedAtAnObstacleHoldsWhereTheJointIs) {
  ReportTask t;
  // The jog's command every 50 ms for `seconds`, then its stop; the first
  // answer that was not "Success", and in `ahead` how far (deg) the jog's
  // plan had got beyond the joint when it was stopped.
  const auto jog = [&](double seconds, JointWatch& watch, double& ahead) {
    std::string refused;
    const double end = t.rig.task().taskTime() + seconds;
    while (t.rig.task().taskTime() < end) {
      const double sent = t.rig.task().taskTime();
      Json::Value p;
      p["vel"] = numbers({5.0, 0.0, 0.0, 0.0, 0.0, 0.0});
      const std::string answer = t.call("moveJoggingJoint", p, watch);
      if (answer != "Success" && refused.empty()) refused = answer;
      t.run(std::max(0.0, sent + 0.05 - t.rig.task().taskTime()), watch);
    }
    ahead = (t.controller().qd[0] - t.controller().robot.q[0]) / kDeg;
    EXPECT_EQ(t.call("stopJogging", Json::Value(Json::objectValue), watch), "Success");
    return refused;
  };
  {
    SCOPED_TRACE("jogged 1 s against the wall");
    const double wall = t.controller().robot.q[0] + 2.0 * kDeg;
    ASSERT_TRUE(t.rig.bus().setWall(1, wall));
    JointWatch watch;
    watch.begin(t.q());
    double ahead = 0.0;
    const std::string refused = jog(1.0, watch, ahead);
    EXPECT_EQ(refused, "");
    t.run(0.5, watch);
    const double joint = t.controller().robot.q[0], heldAt = t.controller().qd[0];
    std::printf(
        "jog 1 s: its plan %.3f deg ahead of joint 1 at the stop; 0.5 s after it the joint stands %.3f deg "
        "from the wall, held %.3f deg from it\n",
        ahead, (joint - wall) / kDeg, (heldAt - wall) / kDeg);
    EXPECT_NEAR((joint - wall) / kDeg, 0.0, 0.05) << "at the wall";
    EXPECT_NEAR((heldAt - joint) / kDeg, 0.0, kHandOver) << "held where it stands";
    EXPECT_TRUE(t.holding());
    t.run(3.0);
    const Vector6d atWall = t.q();
    t.rig.bus().removeWall(1);
    JointWatch freed;
    freed.begin(atWall);
    t.run(3.0, freed);
    freed.print("jog 1 s: wall taken away after 3 s");
    EXPECT_LE(freed.most(), kPastHeld);
    EXPECT_LE(freed.fastest(), kLetGoSpeed);
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
    t.endCase();
  }
  {
    SCOPED_TRACE("jogged 2.5 s against the wall");
    const double wall = t.controller().robot.q[0] + 2.0 * kDeg;
    ASSERT_TRUE(t.rig.bus().setWall(1, wall));
    JointWatch watch;
    watch.begin(t.q());
    double ahead = 0.0;
    jog(2.5, watch, ahead);
    t.run(0.5, watch);
    const std::vector<RecordedEvent> events = safetyEvents(t.recorder);
    bool tracking = false;
    for (const RecordedEvent& e : events)
      tracking = tracking || (e.code == TOLMZorv::ZorvControlTask::kTrackingError && e.sub == 0);
    std::printf("jog 2.5 s: joint 1 at %.3f deg from the wall; events %s\n", (t.controller().robot.q[0] - wall) / kDeg,
                codes(events).c_str());
    EXPECT_TRUE(tracking) << codes(events);
    EXPECT_TRUE(t.rig.allServos(0)) << "braked";
    const Vector6d stopped = t.q();
    t.rig.bus().removeWall(1);
    JointWatch freed;
    freed.begin(stopped);
    t.run(2.0, freed);
    freed.print("jog 2.5 s: wall taken away");
    EXPECT_LT(freed.most(), 0.01);
  }
}

// ----------------------------------------------------------------------------
// A push on one joint while another moves or holds.

struct PushRow {
  const char* name;
  int joint;      ///< 0-based
  double torque;  ///< N·m
};

// A joint pushed from the start of a 20° move of joint 1 (`moveJointRel`)
// and let go 1.5 s after the move finished goes at most 0.5° past where it
// is held, at most 30°/s: the push is carried while it acts and let go as it
// goes, not wound in. (Joint 6 at 1.2 N·m: 0.65° past at 42.5°/s; joint 5 at
// 1.0 N·m: 0.56°.)
TEST(ControlTaskHoldReports, APushDuringAnotherJointsMoveIsLetGoAsItGoes) {
  ReportTask t;
  const PushRow rows[] = {{"joint 6 pushed with 1.2 N·m", 5, 1.2}, {"joint 5 pushed with 1.0 N·m", 4, 1.0}};
  double direction = 1.0;
  for (const PushRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int j = row.joint;
    const double held = t.q()[j];
    JointWatch during;
    during.begin(t.q());
    t.pushJoint(j, row.torque);
    Json::Value move;
    move["qdes"] = numbers({20.0 * direction, 0.0, 0.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(t.call("moveJointRel", move, during), "Success");
    EXPECT_TRUE(t.rig.tickUntil(
        [&] {
          during.see(t.arm());
          return t.controller().moving.load();
        },
        0.1));
    EXPECT_TRUE(t.rig.tickUntil(
        [&] {
          during.see(t.arm());
          return !t.controller().moving.load();
        },
        10.0));
    t.run(1.5, during);
    const double atRelease = t.q()[j];
    t.pushJoint(j, 0.0);
    double past = 0.0, speed = 0.0;
    const double end = t.rig.task().taskTime() + 3.0;
    while (t.rig.task().taskTime() < end) {
      t.rig.tick(1);
      past = std::max(past, -(t.arm().q[j] - held) / kDeg);
      speed = std::max(speed, std::fabs(t.arm().qdot[j]) / kDeg);
    }
    std::printf(
        "%s during a 20 deg move of joint 1: %.3f deg off at most during it, %.3f deg off at the release; "
        "let go %.3f deg past where it is held at %.2f deg/s; %.4f deg off 3 s after\n",
        row.name, during.moved[j], (atRelease - held) / kDeg, past, speed, (t.q()[j] - held) / kDeg);
    EXPECT_LE(past, kPastHeld);
    EXPECT_LE(speed, kLetGoSpeed);
    EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
    t.endCase();
    direction = -direction;
  }
}

// The shoulder pushed with 20 N·m for 10 s (`zorv_simctl torque 0 20 0 0 0
// 0`), within what its hold carries: joints 1, 3 and 5, which nobody
// touches, stay within 0.05° all along. (They stood 1.13°, 1.47° and 0.68°
// off for the whole push.)
TEST(ControlTaskHoldReports, JointsNobodyTouchesStayWhileTheShoulderIsPushed) {
  ReportTask t;
  JointWatch watch;
  watch.begin(t.q());
  t.pushJoint(1, 20.0);
  t.run(10.0, watch);
  watch.print("joint 2 pushed with 20 N·m for 10 s");
  for (const int j : {0, 2, 4}) EXPECT_LE(watch.moved[j], kUntouched) << "joint " << j + 1;
  t.pushJoint(1, 0.0);
  t.run(2.0);
  EXPECT_TRUE(t.holding());
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{}) << codes(safetyEvents(t.recorder));
}

}  // namespace
