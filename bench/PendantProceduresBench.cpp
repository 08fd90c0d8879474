// Round trips of the pendant's settings, IO and teaching procedures from a
// pendant on the loopback interface (median and 99th percentile, real time):
// setDOValue, getDIValues, getCollisionThresholds, setCollisionThreshold with
// its file rewrite, getPalletPoints of a 10 x 10 pallet, and checkConstVelMode
// of a 2.5 s move (alone, and a blended move that is checked again at the
// recommended levels).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchPendantDrives.h"
#include "bench/BenchShm.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "pendant/PendantHardware.h"
#include "pendant/TOLMGUISocket.h"
#include "pendant/tests/PendantClient.h"
#include "platform/Settings.h"

using namespace TOLMZorv;

namespace {

constexpr double kDeg = 57.29577951308232;

using Drives = ZorvBench::HealthyDrives;

// One server with its controller, drives and shared memory, working in a temporary home folder.
// The server is declared after the objects it points to and is therefore destroyed before them.
struct Setup {
  Setup() {
    ZorvBench::useOwnSharedMemory("pendantprocbench_");
    // A writable array and not a pointer to a literal, because mkdtemp replaces the trailing X
    // characters in place.
    char folder[] = "/tmp/zorv-pendant-bench-XXXXXX";
    home = mkdtemp(folder) ? folder : "/tmp";
    // Has to come before robotSpecDir() and initController(), so that whatever they resolve
    // through this variable lands in the temporary folder.
    setenv("ZORV_HOME_DIR", home.c_str(), 1);
    std::filesystem::create_directories(TOLMPlatform::Settings::robotSpecDir());
    shm = std::make_unique<TOLMFramework::ShmemManager>(SharedData::kZorvShmBlock, SharedData::kZorvShmSize);
    HRI::SmartIOManager::getInstance()->setShmemManager(shm.get());
    controller = std::make_unique<ZorvController>();
    controller->setPeriod(0.00025);
    controller->initController();
    server = std::make_unique<HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    server->controller = controller.get();
    server->systemInterface = &drives;
    server->setZorvShmem(shm.get());
    server->startServer(0, 0, 0);
  }
  ~Setup() { std::filesystem::remove_all(home); }
  std::string home;
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvController> controller;
  Drives drives;
  std::unique_ptr<HRI::TOLMGUISocket> server;
};

// Built on the first call and destroyed at normal program exit. The benchmarks share it, so
// settings and outputs changed by one are still in place for the next.
Setup& setup() {
  static Setup s;
  return s;
}

// With fewer than 100 samples the 99th percentile is simply the largest one: 40 samples give 39.6,
// so index 39. This matters for the slow procedures, which get few iterations.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Sends one prepared request over a single connection again and again, so the procedure must
// accept being repeated with identical parameters. Building the request text stays outside the
// timing.
void roundTrip(benchmark::State& state, const char* method, const Json::Value& params) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string request = PendantTest::Client::request(PendantTest::Client::requestText(method, params, 1));
  // One call first: its answer must be a success.
  client.sendRaw(request);
  Json::Value answer;
  // The message is compared only here; the timed answers are read but not inspected. This call
  // also keeps first-use costs out of the samples.
  if (!client.readAnswer(answer, 30.0) || answer["result"]["message"].asString() != "Success") {
    state.SkipWithError(("not answered with Success: " + answer.toStyledString()).c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    client.sendRaw(request);
    PendantTest::Frame f;
    client.readFrame(f, 30.0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

Json::Value array(std::initializer_list<double> values) {
  Json::Value a(Json::arrayValue);
  for (double v : values) a.append(v);
  return a;
}

// Elements before firstAngle are copied unchanged, the rest go from radians to degrees. A pose
// uses 3, so {0.4, 0, 0.3, pi, 0, 0} becomes {0.4, 0, 0.3, 180, 0, 0}; joint angles use 0.
Json::Value degrees(const double* v, int n, int firstAngle) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < n; ++i) a.append(i >= firstAngle ? v[i] * kDeg : v[i]);
  return a;
}

/// A move away from the posture the controller tests start from, through the
/// given offsets (m), with one blend radius at the inner waypoints.
Json::Value constVelRequest(const std::vector<Eigen::Vector3d>& offsets, double radius, int vel, int acc) {
  ZorvController& c = *setup().controller;
  ZorvController::Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  ZorvController::TaskPosition start;
  c.jointToTaskPos(q0, start);
  // Eigen returns the angles in the order of the axes asked for: Z, Y, X. The pose below wants X
  // first, hence the reversed indices 2, 1, 0.
  const Eigen::Vector3d wvu = Eigen::Matrix3d(start.R).eulerAngles(2, 1, 0);
  Json::Value p;
  // The unsigned suffix matters: a plain 0 could also convert to a null key pointer, making the
  // JSON index ambiguous.
  p["moveList"][0u]["boundary"]["velLevel"] = vel;
  p["moveList"][0u]["boundary"]["accLevel"] = acc;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Offsets shift the position along the axes of the start pose's reference frame; the
    // orientation stays that of the start for each waypoint.
    const Eigen::Vector3d at = Eigen::Vector3d(start.p) + offsets[i];
    const double pose[6] = {at.x(), at.y(), at.z(), wvu[2], wvu[1], wvu[0]};
    Json::Value w;
    w["id"] = static_cast<int>(i);
    w["p"] = degrees(pose, 6, 3);
    // Only the first waypoint carries joint angles, the very ones its pose was computed from, so
    // the two agree.
    if (i == 0) w["q"] = degrees(q0.data(), 6, 0);
    // The path's ends get no blend. Of three waypoints only the middle one receives the radius; of
    // two, none does.
    w["blendRadius"] = (i == 0 || i + 1 == offsets.size()) ? 0.0 : radius;
    p["wpList"].append(w);
  }
  return p;
}

}  // namespace

// The value never changes between calls, so the timed ones write an output that was already set by
// the checked first call.
static void BM_PendantSetDOValue(benchmark::State& state) {
  Json::Value p;
  p["idx"] = 7;
  p["value"] = 1;
  roundTrip(state, "setDOValue", p);
}
BENCHMARK(BM_PendantSetDOValue)->UseRealTime();

static void BM_PendantGetDIValues(benchmark::State& state) {
  roundTrip(state, "getDIValues", Json::Value(Json::objectValue));
}
BENCHMARK(BM_PendantGetDIValues)->UseRealTime();

static void BM_PendantGetCollisionThresholds(benchmark::State& state) {
  roundTrip(state, "getCollisionThresholds", Json::Value(Json::objectValue));
}
BENCHMARK(BM_PendantGetCollisionThresholds)->UseRealTime();

static void BM_PendantSetCollisionThreshold(benchmark::State& state) {
  Json::Value p;
  p["jointIdx"] = 2;
  const char* keys[] = {"jTorqueBase", "jTorqueTangent", "tTorqueBase", "tTorqueTangent", "errorBase", "errorTangent"};
  for (const char* k : keys) p[k] = 1.5;  // above every floor: the benchmark writes
  roundTrip(state, "setCollisionThreshold", p);
}
BENCHMARK(BM_PendantSetCollisionThreshold)->UseRealTime()->Unit(benchmark::kMicrosecond);

static void BM_PendantGetPalletPoints10x10(benchmark::State& state) {
  // Corners with the tool pointing down about 0.6 m in front of the arm.
  Json::Value p;
  p["approach"]["direction"] = 0;
  p["approach"]["distance"] = 0.05;
  p["retract"]["direction"] = 0;
  p["retract"]["distance"] = 0.05;
  // A reference into p: what is added through it below becomes part of the request.
  Json::Value& pallet = p["target"]["pallet"];
  ZorvController& c = *setup().controller;
  ZorvController::Vector6d q0;
  q0 << 0.28, -0.62, -1.48, 0.0, -1.05, 0.0;
  ZorvController::TaskPosition corner;
  c.jointToTaskPos(q0, corner);
  const Eigen::Vector3d edges[3] = {{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}};
  for (const Eigen::Vector3d& e : edges) {
    // Each corner is solved from the same posture q0, not from the previous corner's result, which
    // favours one arm configuration for all three. q changes only when the solve succeeds.
    ZorvController::Vector6d start = q0, q = q0;
    const ZorvController::TaskPosition target(corner.R, Eigen::Vector3d(corner.p) + e);
    Zorv7 model(c.robotSim);
    model.q = start;
    // Brings the model's kinematics in line with the q just assigned, before _inverse works on it.
    model.update(true);
    if (c._inverse(model, target)) q = model.q;
    Json::Value point;
    point["q"] = degrees(q.data(), 6, 0);
    pallet["points"].append(point);
  }
  pallet["size"] = array({10, 10});
  pallet["palletizingOrder"] = 0;
  roundTrip(state, "getPalletPoints", p);
}
// The unit applies to the library's own time columns; the p50_us and p99_us counters stay in
// microseconds.
BENCHMARK(BM_PendantGetPalletPoints10x10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two waypoints 0.2 m apart make a single straight segment, so there is no inner waypoint to
// blend.
static void BM_PendantCheckConstVelMode_2_5s(benchmark::State& state) {
  roundTrip(state, "checkConstVelMode", constVelRequest({{0, 0, 0}, {-0.2, 0, 0}}, 0.0, 1, 1));
}
BENCHMARK(BM_PendantCheckConstVelMode_2_5s)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two 0.2 m legs meet at a right angle, and the 0.003 m radius applies at that corner.
static void BM_PendantCheckConstVelModeWithRecheck(benchmark::State& state) {
  // A tight blend at a fast level: status 3, checked again at the
  // recommended levels.
  roundTrip(state, "checkConstVelMode", constVelRequest({{0, 0, 0}, {-0.2, 0, 0}, {-0.2, -0.2, 0}}, 0.003, 6, 9));
}
BENCHMARK(BM_PendantCheckConstVelModeWithRecheck)->UseRealTime()->Unit(benchmark::kMillisecond);
