// Every setter with a cycle that takes its first bodies and then stops
// ticking (late: a stalled machine, a periodic thread held back behind busy
// ones), so that the body that puts the change in force is withdrawn. After
// every answer, what is in force, what the getter reads and what the file
// holds agree: a setter whose change the cycle did not take refuses, saying
// so, and leaves its file as it was; one whose bodies were all taken applies.
// Each row is run with the cycle stopping after 0, 1, 2, ... bodies until the
// setter applies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClosedLoop.h"
#include "controller/ZorvController.h"
#include "controller/tests/ControllerTestAccess.h"
#include "platform/testing/TestEnvironment.h"

namespace {

using namespace TOLMZorv;
using ZorvSimulation::Vector6d;

Vector6d startPose() {
  Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  return q0;
}

/// One setter: its change on the client thread (true: applied), and what the
/// getters answer and the law runs on, read with the cycle's state on the
/// test's thread.
struct Setter {
  const char* name;
  const char* file;  ///< the file it writes or loads; nullptr: none
  std::function<void(ZorvController&)> prepare;
  std::function<bool(ZorvController&)> set;
  std::function<std::string(ZorvController&)> inForce;
};

std::string numbers(std::initializer_list<double> values) {
  std::ostringstream out;
  out.precision(9);
  for (double v : values) out << v << ' ';
  return out.str();
}

std::string jointGains(ZorvController& c) {
  double kp, kv, inv;
  c.getJointGains(0, kp, kv, inv);
  // The law installs the joint set every cycle it runs.
  return "getter " + numbers({kp, kv, inv}) + "law " + numbers({c.jointControl.kp[0], c.jointControl.kv[0]});
}

std::string taskGains(ZorvController& c) {
  double kp, kv, inv;
  c.getTaskGains(0, kp, kv, inv);
  return "getter " + numbers({kp, kv, inv}) + "task law " + numbers({c.taskGainKp[0], c.taskGainKv[0]});
}

std::string impedance(ZorvController& c) {
  double m, d, k, inv;
  c.getImpedanceGains(0, m, d, k, inv);
  const int x = taskLawAxis(0);
  return "getter " + numbers({m, d, k, inv}) + "in force " + numbers({c.impedanceMass[x], c.impedanceDamping[x]});
}

std::string thresholds(ZorvController& c) {
  double v[8];
  c.getCollisionThreshold(0, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  return "getter " + numbers({v[0], v[1], v[6]}) + "check " + numbers({c.jTorqueBase[0], c.ErrBase[0]});
}

std::string home(ZorvController& c) {
  Vector6d h;
  c.getJointHome(h);
  return "getter " + numbers({h[0], h[1], h[2]}) + "model " + numbers({c.robot.jointHome[0], c.robotSim.jointHome[0]});
}

std::string tool(ZorvController& c) {
  double weight, com[3];
  c.getToolProperty(weight, com);
  return "getter " + numbers({weight, com[2]}) + "model " + numbers({c.robot.toolWeight, c.robotSim.toolWeight});
}

/// A parameter file as it is now: whether there is one, and its bytes.
struct FileState {
  bool existed = false;
  std::string bytes;
  bool operator==(const FileState& o) const { return existed == o.existed && bytes == o.bytes; }
};

std::string pathOf(const char* name) { return ControllerParameterFiles().pathOf(name); }

FileState fileState(const char* name) {
  FileState s;
  if (name == nullptr) return s;
  s.existed = ::access(pathOf(name).c_str(), F_OK) == 0;
  if (s.existed) s.bytes = ZorvTesting::readFile(pathOf(name));
  return s;
}

void putBack(const char* name, const FileState& s) {
  if (s.existed)
    ZorvTesting::writeFile(pathOf(name), s.bytes);
  else
    std::remove(pathOf(name).c_str());
}

GainSet slowerKv(const GainSet& g) {
  GainSet out = g;
  out.kv[0] = g.kv[0] - 2.0;
  return out;
}

std::vector<Setter> setters() {
  return {
      {"updateJointGains", ControllerParameterFiles::kJointGainFile, nullptr,
       [](ZorvController& c) {
         return c.updateJointGains(0, c.jointGainKp[0], c.jointGainKv[0] - 2.0, c.jointGainInvL2sqr[0]);
       },
       jointGains},
      {"setJointGains (the file loaded)", ControllerParameterFiles::kJointGainFile,
       [](ZorvController& c) { ASSERT_TRUE(c.parameterFiles.writeJointGains(slowerKv(c._jointGainSet())).ok); },
       [](ZorvController& c) { return c.setJointGains(); }, jointGains},
      {"resetGains", nullptr,
       [](ZorvController& c) {
         ASSERT_TRUE(c.updateJointGains(0, c.jointGainKp[0], c.jointGainKv[0] - 2.0, c.jointGainInvL2sqr[0]));
       },
       [](ZorvController& c) { return c.resetGains(); }, jointGains},
      {"updateTaskGains", ControllerParameterFiles::kTaskGainFile, nullptr,
       [](ZorvController& c) {
         return c.updateTaskGains(0, c.taskJointGainKp[0], c.taskJointGainKv[0] - 2.0, c.taskJointGainInvL2sqr[0]);
       },
       taskGains},
      {"setTaskGains (the file loaded)", ControllerParameterFiles::kTaskGainFile,
       [](ZorvController& c) { ASSERT_TRUE(c.parameterFiles.writeTaskGains(slowerKv(c._taskJointGainSet())).ok); },
       [](ZorvController& c) { return c.setTaskGains(); }, taskGains},
      {"updateImpedanceGains", ControllerParameterFiles::kImpedanceGainFile, nullptr,
       [](ZorvController& c) {
         double m, d, k, inv;
         c.getImpedanceGains(0, m, d, k, inv);
         return c.updateImpedanceGains(0, m + 1.0, d + 1.0, k, inv);
       },
       impedance},
      {"setTaskImpedanceGains (the file loaded)", ControllerParameterFiles::kImpedanceGainFile,
       [](ZorvController& c) {
         ImpedanceGains g = c._impedanceGains();
         const int x = taskLawAxis(0);
         g.set(0, g.mass[x] + 1.0, g.damping[x] + 1.0, g.stiffness[x], g.invL2sqr[x]);
         ASSERT_TRUE(c.parameterFiles.writeImpedanceGains(g).ok);
       },
       [](ZorvController& c) { return c.setTaskImpedanceGains(); }, impedance},
      {"updateCollisionThreshold", ControllerParameterFiles::kUserCollisionFile, nullptr,
       [](ZorvController& c) { return c.updateCollisionThreshold(0, 40, 10, 40, 10, 40, 10, 0.5, 0.1); }, thresholds},
      {"updateCollisionThresholds", ControllerParameterFiles::kUserCollisionFile, nullptr,
       [](ZorvController& c) {
         double table[6][8];
         for (auto& row : table) {
           const double values[8] = {45, 10, 45, 10, 45, 10, 0.6, 0.1};
           std::copy(values, values + 8, row);
         }
         return c.updateCollisionThresholds(table);
       },
       thresholds},
      {"setCollisionThreshold (the file loaded)", ControllerParameterFiles::kUserCollisionFile,
       [](ZorvController& c) {
         CollisionThresholds t = c._collisionThresholds();
         const double row[8] = {50, 10, 50, 10, 50, 10, 0.7, 0.1};
         t.setRow(0, row);
         ASSERT_TRUE(c.parameterFiles.writeCollisionThresholds(t).ok);
       },
       [](ZorvController& c) { return c.setCollisionThreshold(); }, thresholds},
      {"updateJointHome (given)", ControllerParameterFiles::kHomePositionFile, nullptr,
       [](ZorvController& c) {
         Vector6d h;
         c.getJointHome(h);
         h[0] += 0.1;
         return c.updateJointHome(h);
       },
       home},
      {"updateJointHome (the arm's)", ControllerParameterFiles::kHomePositionFile, nullptr,
       [](ZorvController& c) { return c.updateJointHome(); }, home},
      {"updateToolProperty", ControllerParameterFiles::kToolPropertiesFile, nullptr,
       [](ZorvController& c) {
         double weight, com[3];
         c.getToolProperty(weight, com);
         return c.updateToolProperty(weight + 0.25, com[0], com[1], com[2] + 0.01) == 1;
       },
       tool},
  };
}

/// The held arm whose cycle this thread ticks as the host's periods, late
/// (not ticking) once it has taken `bodies` bodies of the client's setter.
struct LateCycle {
  explicit LateCycle(const Vector6d& q0) : holding(q0), c(*holding.controller), loop(holding.loop) {
    c.periodsBegin();
    // How long a running cycle has to take a body; the rig's cycle is late
    // for good, so the setter's wait ends sooner than on the box.
    c.turnTimeout = 0.05;
    loop.run(0.01);
  }
  ~LateCycle() {
    if (client.joinable()) client.join();
  }

  /// Runs `set` on a client thread; this thread ticks until the cycle has
  /// taken `bodies` of its bodies, then no more until it has answered.
  bool run(const std::function<bool(ZorvController&)>& set, int bodies, std::string& reason) {
    std::atomic<bool> answered{false};
    bool answer = false;
    const uint64_t base = c.turnsTaken.load();
    client = std::thread([&] {
      answer = set(c);
      reason = ZorvController::lastConfigRefusal();
      answered = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered.load() && std::chrono::steady_clock::now() < giveUp) {
      if (c.turnsTaken.load() - base < static_cast<uint64_t>(bodies))
        loop.tick();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    client.join();
    EXPECT_TRUE(answered.load()) << "no answer";
    // On time again: a few periods with the state.
    loop.run(0.005);
    return answer;
  }

  ZorvSimulation::HoldingArm holding;
  ZorvController& c;
  ZorvSimulation::ClosedLoop& loop;
  std::thread client;
};

TEST(ParkedClientSetters, EverySetterAnswersWhatIsInForceWhenTheCycleDoesNotTakeItsChange) {
  const Vector6d q0 = startPose();
  for (const Setter& setter : setters()) {
    SCOPED_TRACE(setter.name);
    // The file as it was, put back after the row.
    const FileState original = fileState(setter.file);
    bool applied = false;
    int refusals = 0;
    for (int bodies = 0; bodies <= 6 && !applied; ++bodies) {
      SCOPED_TRACE(testing::Message() << "the cycle took " << bodies << " bodies");
      LateCycle rig(q0);
      ZorvController& c = rig.c;
      if (setter.prepare) setter.prepare(c);
      if (testing::Test::HasFatalFailure()) return;
      const std::string before = setter.inForce(c);
      const FileState fileBefore = fileState(setter.file);
      std::string reason;
      const bool answer = rig.run(setter.set, bodies, reason);
      const std::string after = setter.inForce(c);
      const bool fileSame = fileState(setter.file) == fileBefore;
      std::printf("[ setters ] %s, the cycle took %d bodies: answered %s%s%s; in force before: %s; after: %s; %s\n",
                  setter.name, bodies, answer ? "applied" : "refused", reason.empty() ? "" : ": ", reason.c_str(),
                  before.c_str(), after.c_str(),
                  setter.file == nullptr ? "no file"
                  : fileSame             ? "the file as it was"
                                         : "the file rewritten");
      if (answer) {
        applied = true;
        EXPECT_NE(after, before) << "applied, but nothing in force changed";
      } else {
        ++refusals;
        EXPECT_NE(reason.find("did not take it"), std::string::npos) << "refused without saying why: " << reason;
        EXPECT_EQ(after, before) << "refused, but something in force changed";
        EXPECT_TRUE(fileSame) << "refused, but the file changed";
      }
    }
    EXPECT_TRUE(applied) << "never applied";
    EXPECT_GE(refusals, 1);
    if (setter.file != nullptr) putBack(setter.file, original);
  }
}

// The mount angle's trial ends with its install: the cycle ticks through the
// trial and stops before it. The angle in force stays, the setter refuses
// saying why, and its file is as it was (here: there was none).
TEST(ParkedClientSetters, AMountAngleWhoseInstallIsNotTakenLeavesItsFileAsItWas) {
  const char* const name = ControllerParameterFiles::kMountAnglesFile;
  const FileState original = fileState(name);
  putBack(name, FileState());

  LateCycle rig(startPose());
  ZorvController& c = rig.c;
  c.mountTrialTime = 0.05;
  double before[2];
  c.getRobotMountAngle(before);
  std::atomic<bool> answered{false};
  bool answer = true;
  std::string reason;
  rig.client = std::thread([&] {
    answer = c.reserveRobotMountAngle(before) && c.applyAndWaitRobotMountAngle();
    reason = ZorvController::lastConfigRefusal();
    answered = true;
  });
  // The cycle ticks for the client's bodies: the reservation, the trial and
  // its samples; the file the trial writes at its end is there before the
  // install is posted, and the install is not taken.
  const std::string path = pathOf(name);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool installPosted = false;
  while (!answered.load() && std::chrono::steady_clock::now() < giveUp) {
    if (installPosted || !ZorvControllerTestAccess::turnPosted(c)) {
      std::this_thread::yield();
      continue;
    }
    installPosted = ::access(path.c_str(), F_OK) == 0;
    if (!installPosted) rig.loop.tick();
  }
  rig.client.join();
  rig.loop.run(0.005);
  double after[2];
  c.getRobotMountAngle(after);
  const FileState file = fileState(name);
  std::printf("[ setters ] mount angle, its install not taken: answered %s: %s; a file %s\n",
              answer ? "applied" : "refused", reason.c_str(), file.existed ? "written" : "still missing");
  EXPECT_FALSE(answer);
  EXPECT_NE(reason.find("did not take it"), std::string::npos) << reason;
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_FALSE(file.existed) << "the file the refused angle wrote stays";
  putBack(name, original);
}

}  // namespace
