// Pick-and-place geometry: one free point, one custom pallet point, pallets of
// 10 × 10 positions, of the most positions a pallet may have (100 × 100), and
// of the 400 × 249 positions once sent to the robot, with the memory their
// points take; the build of a program holding one pallet item of those sizes,
// with the time and memory the built program takes; and the pendant's pallet
// preview with its answer written as the link writes it, with the resident
// set before, while the answer exists, once it is freed, and after the next
// preview.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "bench/BenchMemory.h"
#include "controller/ZorvController.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramUtils.h"

namespace {

using TOLMZorv::ZorvController;
namespace RP = TOLMZorv::HRI::RobotProgram;
using Vector6d = ZorvController::Vector6d;

// The controller is built and initialised on the first call, then shared by every benchmark and
// helper here, so its setup cost falls outside the loops that call the geometry. The period is set
// before initController runs.
ZorvController& controller() {
  static std::unique_ptr<ZorvController> c = [] {
    std::unique_ptr<ZorvController> p(new ZorvController);
    p->setPeriod(0.00025);
    p->initController();
    return p;
  }();
  return *c;
}

/// The flange pointing nearly straight down, about 0.6 m out.
Vector6d downJoints() {
  Vector6d q;
  // Joint angles in radians. The JSON requests below carry degrees instead.
  q << 0.28, -0.62, -1.48, 0.0, -1.05, 0.0;
  return q;
}

/// Joints with the flange moved by `offset` (m) from the down posture,
/// orientation kept, reached in 1 cm steps.
Vector6d jointsAt(const Eigen::Vector3d& offset) {
  ZorvController& c = controller();
  Vector6d pose, q = downJoints();
  c.jointToTaskPos(q, pose);
  // The added 1 keeps each step under 1 cm and avoids dividing by zero for a zero offset. For the
  // corner offset (-0.1, -0.15, 0) the norm is about 0.18 m, giving 18 + 1 = 19 steps of about 9.5
  // mm.
  const int steps = static_cast<int>(offset.norm() / 0.01) + 1;
  for (int s = 1; s <= steps; ++s) {
    // Every target starts from the original pose, so errors do not add up from step to step. Only
    // the first three components move; the other three keep the orientation.
    Vector6d target = pose;
    target.head<3>() += offset * (double(s) / steps);
    // q goes in as the previous solution and comes out as the new one, so each solve starts from
    // joints close to its target.
    c.taskToJointPos(q, target, q);
  }
  return q;
}

// The directions and 0.05 distances match those written to JSON by palletProgram and
// previewRequest, so the direct, build and preview figures describe the same strokes.
void setStrokes(RP::PnPBase& base) {
  const double tcp[6] = {0, 0, 0, 0, 0, 0};
  base.setConfig(tcp, 0, nullptr, nullptr, 5, 5);
  base.approach = new RP::ToolMoveInfo(1, 0.05, -1, -1, 0, nullptr, nullptr);
  base.retract = new RP::ToolMoveInfo(0, 0.05, -1, -1, 0, nullptr, nullptr);
}

// Three corners define the pallet, centred on the down posture. Point 0 is shared: point 1 lies
// length1 away from it along x, point 2 length0 away along y. With lengths 0.3 and 0.2 they sit at
// (-0.1, -0.15), (0.1, -0.15) and (-0.1, 0.15).
RP::Pallet makePallet(int size0, int size1, double length0, double length1) {
  RP::Pallet pallet;
  pallet.size[0] = size0;
  pallet.size[1] = size1;
  pallet.palletizingOrder = 2;
  const Vector6d corners[3] = {jointsAt({-length1 / 2, -length0 / 2, 0}), jointsAt({length1 / 2, -length0 / 2, 0}),
                               jointsAt({-length1 / 2, length0 / 2, 0})};
  for (int i = 0; i < 3; ++i) pallet.points[i].setJointPoint(corners[i]);
  return pallet;
}

void BM_CalcPnPPoint_Free(benchmark::State& state) {
  RP::PnPBase base;
  setStrokes(base);
  RP::Point point;
  point.setJointPoint(downJoints());
  RP::PnPPoint out;
  for (auto _ : state) {
    const bool ok = RP::ProgramUtils::calcPnPPoint(controller(), point, &base, out, nullptr);
    if (!ok) state.SkipWithError("calcPnPPoint failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CalcPnPPoint_Free)->Unit(benchmark::kMicrosecond);

void BM_CalcPnPPoint_PalletPoints(benchmark::State& state) {
  RP::PnPBase base;
  setStrokes(base);
  const RP::Pallet pallet = makePallet(10, 10, 0.3, 0.2);
  RP::Point point;
  // Lies inside the pallet outline, which reaches 0.1 m in x and 0.15 m in y from the centre.
  point.setJointPoint(jointsAt({0.03, 0.05, 0.0}));
  RP::PnPPoint out;
  for (auto _ : state) {
    // Passing the pallet's corner points is what sets this case apart from the free point, which
    // passes null.
    const bool ok = RP::ProgramUtils::calcPnPPoint(controller(), point, &base, out, pallet.points);
    if (!ok) state.SkipWithError("calcPnPPoint failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CalcPnPPoint_PalletPoints)->Unit(benchmark::kMicrosecond);

void runPallet(benchmark::State& state, int size0, int size1) {
  RP::PnPBase base;
  setStrokes(base);
  const RP::Pallet pallet = makePallet(size0, size1, 0.3, 0.2);
  double heapBytes = 0;
  int result = -1;
  for (auto _ : state) {
    // Declared inside the loop so each iteration starts with an empty vector and pays for its own
    // allocations.
    std::vector<RP::PnPPoint> points;
    double frame[6];
    // Large blocks that malloc takes straight from mmap are counted in hblkhd, not uordblks, so
    // both are needed to see a big points buffer.
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    const int code = RP::ProgramUtils::calcPalletPoints(controller(), pallet, &base, {}, points, frame);
    // Read while points is still alive. Converting to double before subtracting lets a shrinking
    // heap show as a negative figure instead of wrapping round.
    heapBytes = double(mallinfo2().uordblks + mallinfo2().hblkhd) - double(before);
    result = code;
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["positions"] = size0 * size1;
  state.counters["heapMiB"] = heapBytes / (1024.0 * 1024.0);
  state.counters["code"] = result;
}

void BM_CalcPalletPoints_10x10(benchmark::State& state) { runPallet(state, 10, 10); }
BENCHMARK(BM_CalcPalletPoints_10x10)->Unit(benchmark::kMillisecond);

void BM_CalcPalletPoints_100x100(benchmark::State& state) { runPallet(state, 100, 100); }
BENCHMARK(BM_CalcPalletPoints_100x100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CalcPalletPoints_400x249(benchmark::State& state) { runPallet(state, 400, 249); }
// 99,600 positions, so the iteration count is fixed at one instead of being left to the library to
// choose.
BENCHMARK(BM_CalcPalletPoints_400x249)->Unit(benchmark::kMillisecond)->Iterations(1);

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

/// Program JSON with a gripper and one pallet pick item on a size0 × size1
/// pallet spanning 0.3 m × 0.2 m.
Json::Value palletProgram(int size0, int size1) {
  const RP::Pallet pallet = makePallet(size0, size1, 0.3, 0.2);
  Json::Value json;
  Json::Value& settings = json["program"][0];
  settings["id"] = 1;
  // This item holds the tool and pallet tables; the pick item below refers to them through toolId
  // 1 and palletId 1.
  settings["type"] = 999;
  Json::Value& tool = settings["toolInfo"][0];
  tool["id"] = 1;
  tool["name"] = "gripper";
  tool["appType"] = 1;
  const char* names[2] = {"Hold", "Release"};
  for (int i = 0; i < 2; ++i) {
    Json::Value& command = tool["toolCommand"][i];
    command["id"] = i + 1;
    command["name"] = names[i];
    command["commType"] = 1;
    command["doMap"][0]["idx"] = 0;
    // Hold (i = 0) writes 1 to output 0 and Release (i = 1) writes 0 to the same output.
    command["doMap"][0]["value"] = 1 - i;
  }
  Json::Value& info = settings["palletInfo"][0];
  info["id"] = 1;
  info["size"][0] = size0;
  info["size"][1] = size1;
  info["palletizingOrder"] = 2;
  // Dividing by kDegToRad turns radians into degrees: 1.05 rad becomes about 60.2.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 6; ++i) info["points"][k]["q"][i] = pallet.points[k].q[i] / RP::kDegToRad;
  Json::Value& item = json["program"][1];
  item["id"] = 2;
  item["type"] = 201;
  item["toolId"] = 1;
  item["target"]["type"] = 1;
  item["target"]["pallet"]["palletId"] = 1;
  item["approach"]["direction"] = 1;
  item["approach"]["distance"] = 0.05;
  item["retract"]["direction"] = 0;
  item["retract"]["distance"] = 0.05;
  item["retract"]["waitTime"] = 0.2;
  return json;
}

void runBuild(benchmark::State& state, int size0, int size1) {
  // createProgram receives only the JSON and an error string, so the controller is supplied
  // through the manager. It is a static object, so the pointer outlives this function.
  TOLMZorv::HRI::ProgramManager::getInstance()->controller = &controller();
  const Json::Value json = palletProgram(size0, size1);
  double heapMiB = 0, peakMiB = 0;
  size_t groups = 0;
  bool built = false;
  // The builder prints a line per step (one per disabled position): keep it
  // out of the report.
  std::fflush(stdout);
  // Keeps a second descriptor for the real stdout, so it can be put back after the loop.
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  for (auto _ : state) {
    const size_t before = heapInUse();
    std::string error;
    std::unique_ptr<RP::Program> program(RP::Program::Builder::createProgram(json, error));
    // Only the build is timed; the memory readings and the destruction of the program happen while
    // the clock is stopped.
    state.PauseTiming();
    built = program != nullptr;
    if (!program) {
      state.ResumeTiming();
      continue;
    }
    heapMiB = double(heapInUse() - before) / (1024.0 * 1024.0);
    // The pallet item is commands[0] although it is program[1] in the JSON. A cast to a reference
    // throws std::bad_cast if the command has another type.
    groups = dynamic_cast<const RP::Palletizing&>(*program->commands[0]).groups.size();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux and is the peak of the whole process so far, so it never falls
    // and includes benchmarks that ran earlier.
    peakMiB = usage.ru_maxrss / 1024.0;
    program.reset();
    state.ResumeTiming();
  }
  // Flushes while descriptor 1 still points to /dev/null; otherwise buffered builder output would
  // land in the report.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
  state.counters["built"] = built ? 1 : 0;
  state.counters["groups"] = double(groups);
  state.counters["programMiB"] = heapMiB;
  state.counters["peakRssMiB"] = peakMiB;
}

void BM_BuildPalletProgram_10x10(benchmark::State& state) { runBuild(state, 10, 10); }
BENCHMARK(BM_BuildPalletProgram_10x10)->Unit(benchmark::kMillisecond);

void BM_BuildPalletProgram_100x100(benchmark::State& state) { runBuild(state, 100, 100); }
BENCHMARK(BM_BuildPalletProgram_100x100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildPalletProgram_400x249(benchmark::State& state) { runBuild(state, 400, 249); }
BENCHMARK(BM_BuildPalletProgram_400x249)->Unit(benchmark::kMillisecond)->Iterations(1);

/// The pendant's getPalletPoints request for a size0 × size1 pallet.
Json::Value previewRequest(int size0, int size1) {
  // Unlike palletProgram, the request carries the pallet's size and corners inline in the target,
  // with no id to look up.
  const RP::Pallet pallet = makePallet(size0, size1, 0.3, 0.2);
  Json::Value params;
  Json::Value& settings = params["target"]["pallet"];
  settings["size"][0] = size0;
  settings["size"][1] = size1;
  settings["palletizingOrder"] = 2;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 6; ++i) settings["points"][k]["q"][i] = pallet.points[k].q[i] / RP::kDegToRad;
  params["approach"]["direction"] = 1;
  params["approach"]["distance"] = 0.05;
  params["retract"]["direction"] = 0;
  params["retract"]["distance"] = 0.05;
  return params;
}

void runPreview(benchmark::State& state, int size0, int size1) {
  // Created once and never deleted, so both preview sizes use the same server and whatever it
  // retains shows in the next benchmark's starting figure.
  static TOLMZorv::HRI::TOLMGUISocket* server = [] {
    auto* s = new TOLMZorv::HRI::TOLMGUISocket(jsonrpc::JSONRPC_SERVER_V2);
    s->controller = &controller();
    return s;
  }();
  const Json::Value request = previewRequest(size0, size1);
  const Json::Value small = previewRequest(2, 2);
  double before = 0, answered = 0, freed = 0, next = 0;
  std::string message;
  for (auto _ : state) {
    before = ZorvBench::residentMiB();
    {
      Json::Value result;
      server->getPalletPoints(request, result);
      const std::string text = TOLMZorv::HRI::GUISocketSupport::styledText(result);
      // Taken while both the JSON answer and its text exist, so it covers the two together.
      answered = ZorvBench::residentMiB();
      // Copied out because result is gone by the time the counters are set.
      message = result["message"].asString();
      benchmark::DoNotOptimize(text.data());
    }
    // The inner scope has ended, so the answer and its text are destroyed before this reading.
    freed = ZorvBench::residentMiB();
    state.PauseTiming();
    Json::Value result;
    server->getPalletPoints(small, result);
    // A 2 × 2 preview has just run, untimed, and its small answer is still alive. Comparing this
    // with the freed figure shows whether another request changes what the process holds.
    next = ZorvBench::residentMiB();
    state.ResumeTiming();
  }
  state.counters["success"] = message == "Success" ? 1 : 0;
  state.counters["rssBeforeMiB"] = before;
  state.counters["rssAnsweredMiB"] = answered;
  state.counters["rssFreedMiB"] = freed;
  state.counters["rssAfterNextMiB"] = next;
}

void BM_PalletPreview_100x100(benchmark::State& state) { runPreview(state, 100, 100); }
BENCHMARK(BM_PalletPreview_100x100)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PalletPreview_400x249(benchmark::State& state) { runPreview(state, 400, 249); }
BENCHMARK(BM_PalletPreview_400x249)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
