// The setters on a held arm, on the drives of a run: the control task in
// lock-step on the simulated bus (the drives' torque steps, the bus's
// one-cycle delay, the joints' friction), driven from a pendant written from
// the wire format. The controller's model is not exact, as no real arm's is:
// it has a tool entry the arm does not carry. Every setter, called again and
// again with the value in force, leaves the held arm where it is; a finished
// move stays held on its target through a frame application. Each row prints
// how far the arm went and how fast.
//
// On a real small file system that is full (a RAM disk of the test's own, in
// a mount namespace of its own), every setter that saves refuses with its
// reason, and the value in force stays the one its file holds.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/tests/task/HeldArmTask.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/ControllerTypes.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::Vector6d;
using ZorvTesting::TaskRig;

namespace {

using ZorvTesting::HeldArmTask;
using ZorvTesting::kDeg;
using ZorvTesting::kTick;
using ZorvTesting::numbers;
using ZorvTesting::removeRobotSpecFiles;
using ZorvTesting::Watch;
using SetterTask = HeldArmTask;

struct SetterRow {
  const char* method;
  Json::Value params;
  int calls;
  /// The change ends after its answer (the mount-angle trial): this
  /// configuration subject's event is waited for before the next call.
  int awaitSubject = -1;
};

/// Every setter of `rows`, each `calls` times 50 ms apart with the value in
/// force, on the arm held with a tool entry of `toolMass` kg that it does
/// not carry; one line per row. Returns the largest excursion (deg).
double runSetters(SetterTask& t, double toolMass, const std::vector<SetterRow>& rows) {
  Watch watch;
  EXPECT_EQ(t.call("setToolProperties",
                   [&] {
                     Json::Value p;
                     p["mass"] = toolMass;
                     p["com"] = numbers({0.0, 0.0, 0.05});
                     return p;
                   }())["message"]
                .asString(),
            "Success");
  // The blend (1 s) and the hold's settling: its integral takes over what
  // the entry asks beyond the arm's load, slowly at the end (seconds).
  double settled = 0.0;
  for (int s = 0; s < 24; ++s) {
    watch.begin(t.q());
    t.run(1.0, watch);
    settled += 1.0;
    if (s >= 2 && watch.moved < 0.003) break;
  }
  std::printf("%.1f kg entry: settled after %.0f s\n", toolMass, settled);
  double worst = 0.0;
  for (const SetterRow& row : rows) {
    SCOPED_TRACE(row.method);
    watch.begin(t.q());
    const uint64_t skippedBefore = t.controller().skippedCycles.load();
    int refused = 0;
    std::string firstRefusal;
    for (int k = 0; k < row.calls; ++k) {
      const double start = t.rig.task().taskTime();
      const size_t before = row.awaitSubject >= 0 ? t.configEvents(row.awaitSubject) : 0;
      const std::string answer = t.call(row.method, row.params, watch)["message"].asString();
      if (answer != "Success" && refused++ == 0) firstRefusal = answer;
      if (row.awaitSubject >= 0) {
        EXPECT_TRUE(t.rig.tickUntilWall(
            [&] {
              watch.see(t.rig.bus().arm());
              return t.configEvents(row.awaitSubject) > before;
            },
            120.0, 10.0));
      }
      while (t.rig.task().taskTime() < start + 0.05 - 0.5 * kTick) {
        t.rig.tick(1);
        watch.see(t.rig.bus().arm());
      }
    }
    t.run(1.0, watch);
    std::printf(
        "%.1f kg entry, %-24s x%-2d: moved %7.3f deg, peak speed %7.2f deg/s, %d refused%s%s, %llu ticks skipped\n",
        toolMass, row.method, row.calls, watch.moved, watch.peakSpeed, refused, refused ? ": " : "",
        firstRefusal.c_str(), static_cast<unsigned long long>(t.controller().skippedCycles.load() - skippedBefore));
    EXPECT_LT(watch.moved, 0.1) << "deg";
    EXPECT_EQ(refused, 0) << firstRefusal;
    worst = std::max(worst, watch.moved);
  }
  return worst;
}

Json::Value gainRow(const Json::Value& got, const char* index, int i) {
  Json::Value p;
  p[index] = i;
  p["kp"] = got["kp"];
  p["kv"] = got["kv"];
  p["ki"] = got["ki"];
  return p;
}

// Every setter, 50 times 50 ms apart with the value in force: no joint of the
// held arm goes more than 0.1°. (A gain change used to carry the arm by
// gravity compensation while it wrote its file and then held it wherever it
// had got to, with the integral cleared: 21° at 48°/s with this 1 kg entry;
// the frame, TCP, threshold and mount setters cleared the integral and held
// the measured position: up to 6°.)
TEST(ControlTaskSetterHold, SettersLeaveTheHeldArmWhereItIs) {
  SetterTask t;
  Json::Value index;
  index["jointIdx"] = 1;
  const Json::Value joint = gainRow(t.call("getJointGain", index), "jointIdx", 1);
  const Json::Value task = gainRow(t.call("getTaskGain", index), "jointIdx", 1);
  Json::Value axis;
  axis["axisIdx"] = 1;
  Json::Value impedance = t.call("getImpedanceGain", axis);
  impedance["axisIdx"] = 1;
  impedance.removeMember("message");
  impedance.removeMember("method");
  Json::Value thresholds;
  thresholds["thresholds"] = t.call("getCollisionThresholds")["thresholds"];
  Json::Value level;
  level["level"] = t.call("getCollisionSensitivity")["level"];
  Json::Value home;
  home["qHome"] = t.call("getHomePos")["qHome"];
  Json::Value mount;
  mount["mounting"] = t.call("getRobotMountAngle")["mounting"];
  Json::Value frame;
  frame["pos"] = numbers({0.1, 0.0, 0.0});
  frame["rot"] = numbers({0.0, 0.0, 0.0});
  Json::Value tcp;
  tcp["pos"] = numbers({0.0, 0.0, 0.1});
  tcp["rot"] = numbers({0.0, 0.0, 0.0});

  const std::vector<SetterRow> rows = {
      {"setJointGain", joint, 50},
      {"setTaskGain", task, 50},
      {"setImpedanceGain", impedance, 50},
      {"setCollisionThresholds", thresholds, 50},
      {"setCollisionSensitivity", level, 50},
      {"setHomePos", home, 50},
      {"setRefFrameDirect", frame, 50},
      {"resetRefFrame", Json::Value(Json::objectValue), 50},
      {"setDefaultTCP", tcp, 50},
      {"setRobotMountAngle", mount, 3, TOLMZorv::CFG_MOUNT_ANGLE},
  };
  // A finished move is held on its target, with the integral that pulls the
  // arm there, through the frame a program applies at its end (and the
  // pendant's resetRefFrame at rest): the arm ends on the target. (Held
  // where the arm stood with the integral cleared, it stayed short.)
  {
    Json::Value down;
    down["pos"] = numbers({0.0, 0.0, -0.01});
    down["rot"] = numbers({0.0, 0.0, 0.0});
    down["tBase"] = 0;
    TOLMZorv::ZorvController& c = t.controller();
    ASSERT_EQ(t.call("moveTaskRel", down)["message"].asString(), "Success");
    ASSERT_TRUE(t.rig.tickUntil([&] { return c.moving.load(); }, 1.0));
    ASSERT_TRUE(t.rig.tickUntil([&] { return !c.moving.load() && c.cmode.load() == 0; }, 10.0));
    Vector6d target;
    for (int j = 0; j < 6; ++j) target[j] = c.qhold[j];
    const double atFinish = (t.q() - target).cwiseAbs().maxCoeff() / kDeg;
    EXPECT_EQ(t.call("resetRefFrame")["message"].asString(), "Success");
    t.run(2.0);
    const double after = (t.q() - target).cwiseAbs().maxCoeff() / kDeg;
    std::printf(
        "a task move 10 mm down, the frame applied at its finish: %.5f deg off its target then, %.5f deg "
        "2 s later\n",
        atFinish, after);
    EXPECT_LT(after, 0.001) << "deg";
  }

  runSetters(t, 1.0, rows);

  runSetters(t, 4.7, {{"setJointGain", joint, 20}});
}

// ----------------------------------------------------------------------------
// Setters on a full file system.

constexpr const char* kDiskEnv = "ZORV_SETTER_TEST_RAM_DISK";

/// Fills the file system of `dir` to the last byte; the filler's path.
std::string fill(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return path;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
  return path;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contentsOf(const std::string& dir) {
  std::string all;
  for (const std::string& name : listing(dir))
    if (name != "filler") all += name + ":" + ZorvTesting::readFile(dir + "/" + name) + "\n";
  return all;
}

// Run by the test below in a process of its own whose robot-spec folder is a
// small RAM disk: skipped in any other run.
TEST(ControlTaskSetterDisk, InnerSettersOnAFullDisk) {
  const char* disk = std::getenv(kDiskEnv);
  if (disk == nullptr) GTEST_SKIP() << "run by ControlTaskSetterDisk.EverySetterOnAFullDisk";
  // The robot-spec folder is the RAM disk: the rig writes the arm's files
  // there, the setters theirs.
  const std::filesystem::path robotFolder = std::filesystem::path(TOLMPlatform::Settings::robotSpecDir()).parent_path();
  std::filesystem::create_directories(robotFolder.parent_path());
  std::filesystem::remove_all(robotFolder);
  std::filesystem::create_directory_symlink(disk, robotFolder);
  SetterTask t(false);
  TOLMZorv::ZorvController& c = t.controller();

  Json::Value index;
  index["jointIdx"] = 1;
  Json::Value axis;
  axis["axisIdx"] = 1;
  Json::Value joint = gainRow(t.call("getJointGain", index), "jointIdx", 1);
  joint["kp"] = 120.0;
  Json::Value task = gainRow(t.call("getTaskGain", index), "jointIdx", 1);
  task["kp"] = 130.0;
  Json::Value impedance = t.call("getImpedanceGain", axis);
  impedance["axisIdx"] = 1;
  impedance.removeMember("message");
  impedance.removeMember("method");
  impedance["mass"] = 2.5;
  Json::Value thresholds;
  thresholds["thresholds"] = t.call("getCollisionThresholds")["thresholds"];
  thresholds["thresholds"][0][0] = 321.0;
  Json::Value level;
  level["level"] = t.call("getCollisionSensitivity")["level"].asInt() == 2 ? 4 : 2;
  Json::Value home;
  home["qHome"] = t.call("getHomePos")["qHome"];
  home["qHome"][0] = home["qHome"][0].asDouble() + 10.0;
  Json::Value tool;
  tool["mass"] = 0.5;
  tool["com"] = numbers({0.0, 0.0, 0.05});
  Json::Value mount;
  mount["mounting"] = t.call("getRobotMountAngle")["mounting"];

  // Each setter, with the getter that shows the value in force.
  const struct {
    const char* setter;
    Json::Value params;
    const char* getter;
    Json::Value getterParams;
  } rows[] = {
      {"setJointGain", joint, "getJointGain", index},
      {"setTaskGain", task, "getTaskGain", index},
      {"setImpedanceGain", impedance, "getImpedanceGain", axis},
      {"setCollisionThresholds", thresholds, "getCollisionThresholds", Json::Value(Json::objectValue)},
      {"setCollisionSensitivity", level, "getCollisionSensitivity", Json::Value(Json::objectValue)},
      {"setHomePos", home, "getHomePos", Json::Value(Json::objectValue)},
      {"setToolProperties", tool, "getToolProperties", Json::Value(Json::objectValue)},
  };
  const auto inForce = [&](const char* getter, const Json::Value& params) {
    Json::Value v = t.call(getter, params);
    v.removeMember("message");
    v.removeMember("method");
    return v;
  };

  const std::string filler = fill(disk);
  const std::vector<std::string> names = listing(disk);
  const std::string files = contentsOf(disk);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setter);
    const Json::Value before = inForce(row.getter, row.getterParams);
    const Json::Value answer = t.call(row.setter, row.params);
    const Json::Value after = inForce(row.getter, row.getterParams);
    std::printf("full disk: %-24s \"%s\" (%s); value in force %s\n", row.setter, answer["message"].asCString(),
                answer["reason"].asString().c_str(), after == before ? "kept" : "CHANGED");
    EXPECT_EQ(answer["message"].asString(), std::string(row.setter) + " failed.");
    EXPECT_NE(answer["reason"].asString().find("No space left on device"), std::string::npos) << answer;
    EXPECT_EQ(after, before);
  }
  // The mount angle (its trial passes on the arm as it stands): refused after
  // the trial, its event says why, the angle in force kept.
  const size_t refusalsBefore = t.recorder.events(TOLMZorv::EVT_TYPE_ROBOT_STATUS, TOLMZorv::EVT_CONFIG_REFUSED).size();
  mount["mounting"][1] = 0.0;
  EXPECT_EQ(t.call("setRobotMountAngle", mount)["message"].asString(), "Success");
  EXPECT_TRUE(t.rig.tickUntilWall([&] { return t.configEvents(TOLMZorv::CFG_MOUNT_ANGLE) > 0; }, 120.0, 10.0));
  const auto refusals = t.recorder.events(TOLMZorv::EVT_TYPE_ROBOT_STATUS, TOLMZorv::EVT_CONFIG_REFUSED);
  ASSERT_GT(refusals.size(), refusalsBefore);
  EXPECT_EQ(refusals.back().sub, TOLMZorv::CFG_MOUNT_ANGLE);
  EXPECT_EQ(refusals.back().value, TOLMZorv::ZorvController::kConfigFileNotWritten);
  std::printf("full disk: %-24s event 102 value %d; angle in force %g\n", "setRobotMountAngle", refusals.back().value,
              c.robot.mountAngles[1]);
  // No file changed, none left behind.
  EXPECT_EQ(listing(disk), names);
  EXPECT_EQ(contentsOf(disk), files);

  // With room again, every setter takes its value.
  std::filesystem::remove(filler);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setter);
    const Json::Value before = inForce(row.getter, row.getterParams);
    EXPECT_EQ(t.call(row.setter, row.params)["message"].asString(), "Success");
    EXPECT_NE(inForce(row.getter, row.getterParams), before);
  }
  // (The tool's entry is taken back, for the arm's sake.)
  tool["mass"] = 0.0;
  EXPECT_EQ(t.call("setToolProperties", tool)["message"].asString(), "Success");
}

// Every setter that saves, on a full file system: a RAM disk of this test's
// own (a user and mount namespace; skipped where the system allows none)
// becomes the robot-spec folder of a run in a process of its own.
TEST(ControlTaskSetterDisk, EverySetterOnAFullDisk) {
  if (std::getenv(kDiskEnv) != nullptr) GTEST_SKIP();
  const std::string mountPoint = ZorvTesting::homeDir() + "/ramdisk";
  std::filesystem::create_directories(mountPoint);
  const std::string reportPath = ZorvTesting::homeDir() + "/ramdisk-run.txt";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int out = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    std::string why;
    if (!ZorvTesting::mountOwnRamDisk(mountPoint, 1 << 20, why)) ::_exit(ZorvTesting::kNoNamespaces);
    ::setenv(kDiskEnv, mountPoint.c_str(), 1);
    char filter[] = "--gtest_filter=ControlTaskSetterDisk.InnerSettersOnAFullDisk";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string report = ZorvTesting::readFile(reportPath);
  ASSERT_TRUE(WIFEXITED(status)) << report;
  if (WEXITSTATUS(status) == ZorvTesting::kNoNamespaces) GTEST_SKIP() << "no RAM disk of its own for a test here";
  for (size_t at = report.find("full disk: "); at != std::string::npos; at = report.find("full disk: ", at + 1))
    std::printf("%s\n", report.substr(at, report.find('\n', at) - at).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0) << report.substr(report.size() > 20000 ? report.size() - 20000 : 0);
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
