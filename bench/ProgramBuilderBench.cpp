// The program builder on a large pendant program (1000 items, 200 waypoints,
// 100 moves); the shapes of program that once took the builder seconds to
// minutes (one move through very many waypoints, groups nested by "pId",
// nested loops, long flat programs whose items name their parents), each at a
// size the builder takes and at the size that was sent to it; the memory a
// large program holds while it is current and what stays with the process
// once it is discarded; and a condition on constants as the interpreter
// evaluates it on every pass of a waiting command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "bench/BenchMemory.h"
#include "bench/BenchQuiet.h"
#include "platform/Settings.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace TOLMZorv::HRI::RobotProgram;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;

namespace {

// Shared-memory names of their own, removed at exit.
struct BenchNames {
  BenchNames() { ::setenv("ZORV_SHM_PREFIX", ("bench" + std::to_string(::getpid()) + "_").c_str(), 1); }
  ~BenchNames() { ::shm_unlink(TOLMPlatform::Settings::objectName("/quenVOShm").c_str()); }
} benchNames;

using ZorvBench::Quiet;

Json::Value number6(double a) {
  Json::Value list(Json::arrayValue);
  for (int k = 0; k < 6; ++k) list.append(a + 3.0 * k);
  return list;
}

Json::Value operand(int type, const Json::Value& value) {
  Json::Value o;
  o["type"] = type;
  o["value"] = value;
  return o;
}

/// 200 waypoints, 100 moves of 2 to 4 waypoints each, 1000 items: a
/// declaration, then loops holding moves, conditions with their branches,
/// assignments, outputs, waits and tool commands.
Json::Value largeProgram() {
  Json::Value json;
  Json::Value& wps = json["wpList"];
  for (int i = 0; i < 200; ++i) {
    Json::Value wp;
    wp["id"] = i + 1;
    wp["name"] = "wp" + std::to_string(i);
    wp["q"] = number6(i * 0.1);
    wp["p"] = number6(i * 0.001);
    wp["stopBlend"] = i % 3 != 0;
    wp["blendRadius"] = 0.05;
    wps.append(wp);
  }
  Json::Value& moves = json["moveList"];
  for (int m = 0; m < 100; ++m) {
    Json::Value move;
    move["name"] = "move" + std::to_string(m);
    move["type"] = m % 2 == 0 ? 102 : 103;
    move["tcp"] = number6(0.0);
    for (int k = 0; k < 2 + m % 3; ++k) {
      Json::Value ref;
      ref["id"] = (m * 2 + k) % 200 + 1;
      ref["t"] = 1.5;
      move["wpList"].append(ref);
    }
    move["boundary"]["velLevel"] = 5;
    move["boundary"]["accLevel"] = 5;
    moves.append(move);
  }
  Json::Value& items = json["program"];
  Json::Value declaration;
  declaration["id"] = 1;
  declaration["type"] = 2;
  for (int v = 0; v < 10; ++v) {
    Json::Value var;
    var["type"] = 1;
    var["name"] = "v" + std::to_string(v);
    var["value"] = v;
    declaration["varList"].append(var);
  }
  items.append(declaration);
  int id = 2;
  while (static_cast<int>(items.size()) < 1000) {
    const int loopId = id++;
    Json::Value loop;
    loop["id"] = loopId;
    loop["type"] = 20;
    loop["count"] = 3;
    items.append(loop);
    for (int k = 0; k < 9 && static_cast<int>(items.size()) < 1000; ++k) {
      Json::Value item;
      item["id"] = id++;
      item["pId"] = loopId;
      switch (k) {
        case 0:
        case 1:
          item["type"] = 102 + (id % 2);
          item["name"] = "move" + std::to_string((id / 2) % 100 / 2 * 2 + (id % 2));
          break;
        case 2:
          item["type"] = 24;
          item["cond"]["op"] = 2;
          item["cond"]["left"] = operand(10, "v1");
          item["cond"]["right"] = operand(1, 3);
          break;
        case 3:
          item["type"] = 22;
          item["time"] = 0.5;
          item["pId"] = id - 2;  // inside the IF
          break;
        case 4:
          item["type"] = 25;
          item["cond"]["op"] = 0;
          item["cond"]["left"] = operand(11, 2);
          item["cond"]["right"] = operand(4, 1);
          break;
        case 5: item["type"] = 26; break;
        case 6:
          item["type"] = 3;
          item["varList"].append(declaration["varList"][1]);
          break;
        case 7:
          item["type"] = 4;
          item["doList"][0]["idx"] = 3;
          item["doList"][0]["value"] = 1;
          break;
        default:
          item["type"] = 40;
          item["toolCmd"]["toolId"] = 1;
          item["toolCmd"]["cmdId"] = 2;
          break;
      }
      items.append(item);
    }
  }
  return json;
}

/// `count` waypoints and one joint move through all of them, 0.5 s apart.
Json::Value oneLongMove(int count) {
  Json::Value json;
  Json::Value& wps = json["wpList"];
  Json::Value& move = json["moveList"][0];
  move["name"] = "long";
  move["type"] = 102;
  move["intpl"] = 0;
  for (int i = 0; i < count; ++i) {
    Json::Value wp;
    wp["id"] = i + 1;
    wp["q"] = number6(0.001 * (i % 100));
    wps.append(wp);
    Json::Value ref;
    ref["id"] = i + 1;
    ref["t"] = 0.5;
    move["wpList"].append(ref);
  }
  Json::Value& item = json["program"][0];
  item["id"] = 1;
  item["type"] = 102;
  item["name"] = "long";
  return json;
}

/// `count` commands of `type`, each the child of the one before.
Json::Value nested(int count, int type) {
  Json::Value json;
  Json::Value& items = json["program"];
  for (int i = 0; i < count; ++i) {
    Json::Value item;
    item["id"] = i + 1;
    item["type"] = type;
    if (type == 20) item["count"] = 2;
    if (i > 0) item["pId"] = i;
    items.append(item);
  }
  return json;
}

/// `waypoints` waypoints; moves of 10 of them each; one top-level loop per
/// move holding the move and a wait, the items naming their loop.
Json::Value longFlatProgram(int waypoints) {
  Json::Value json;
  for (int i = 0; i < waypoints; ++i) {
    Json::Value wp;
    wp["id"] = i + 1;
    wp["q"] = number6(0.001 * (i % 100));
    json["wpList"].append(wp);
  }
  int id = 1;
  for (int m = 0; m * 10 < waypoints; ++m) {
    Json::Value move;
    move["name"] = "m" + std::to_string(m);
    move["type"] = 102;
    for (int k = 0; k < 10 && m * 10 + k < waypoints; ++k) {
      Json::Value ref;
      ref["id"] = m * 10 + k + 1;
      move["wpList"].append(ref);
    }
    json["moveList"].append(move);
    const int loopId = id++;
    Json::Value loop;
    loop["id"] = loopId;
    loop["type"] = 20;
    loop["count"] = 1;
    json["program"].append(loop);
    Json::Value command;
    command["id"] = id++;
    command["type"] = 102;
    command["name"] = move["name"];
    command["pId"] = loopId;
    json["program"].append(command);
    Json::Value wait;
    wait["id"] = id++;
    wait["type"] = 22;
    wait["time"] = 0.1;
    wait["pId"] = loopId;
    json["program"].append(wait);
  }
  return json;
}

/// Builds `json` once per iteration; the counter "built" says whether the
/// builder took it (1) or refused it (0).
void buildOnce(benchmark::State& state, const Json::Value& json) {
  std::string error;
  bool built = false;
  Quiet quiet;
  for (auto _ : state) {
    std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
    built = program != nullptr;
    benchmark::DoNotOptimize(program.get());
  }
  state.counters["built"] = built ? 1 : 0;
}

}  // namespace

static void BM_BuildOneLongMove(benchmark::State& state) {
  buildOnce(state, oneLongMove(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BuildOneLongMove)->Arg(499)->Arg(5000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_BuildNestedGroups(benchmark::State& state) {
  buildOnce(state, nested(static_cast<int>(state.range(0)), 200));
}
BENCHMARK(BM_BuildNestedGroups)->Arg(100)->Arg(5000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_BuildNestedLoops(benchmark::State& state) {
  buildOnce(state, nested(static_cast<int>(state.range(0)), 20));
}
BENCHMARK(BM_BuildNestedLoops)->Arg(100)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

static void BM_BuildLongFlatProgram(benchmark::State& state) {
  const Json::Value json = longFlatProgram(static_cast<int>(state.range(0)));
  buildOnce(state, json);
  state.counters["items"] = static_cast<double>(json["program"].size());
}
BENCHMARK(BM_BuildLongFlatProgram)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

// A large program made current through the program manager and discarded:
// the resident set before, while it is current, and once it is discarded.
static void BM_LoadAndDiscardLargeProgram(benchmark::State& state) {
  ProgramManager& manager = *ProgramManager::getInstance();
  double before = 0, loaded = 0, discarded = 0;
  for (auto _ : state) {
    Quiet quiet;
    before = ZorvBench::residentMiB();
    {
      const Json::Value json = longFlatProgram(static_cast<int>(state.range(0)));
      std::string error;
      ProgramRefRight::Holding holding(manager.refRight());
      if (manager.loadDruxoProgram(json, error) == nullptr) {
        state.SkipWithError(("the program does not build: " + error).c_str());
        break;
      }
    }
    loaded = ZorvBench::residentMiB();
    {
      ProgramRefRight::Holding holding(manager.refRight());
      manager.releaseCurrentProgram();
    }
    discarded = ZorvBench::residentMiB();
  }
  state.counters["rssBeforeMiB"] = before;
  state.counters["rssLoadedMiB"] = loaded;
  state.counters["rssDiscardedMiB"] = discarded;
}
BENCHMARK(BM_LoadAndDiscardLargeProgram)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_BuildProgram1000Items(benchmark::State& state) {
  const Json::Value json = largeProgram();
  std::string error;
  {
    Quiet quiet;
    std::unique_ptr<Program> check(Program::Builder::createProgram(json, error));
    if (!check) {
      state.SkipWithError(("the program does not build: " + error).c_str());
      return;
    }
  }
  Quiet quiet;
  for (auto _ : state) {
    std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
    benchmark::DoNotOptimize(program.get());
  }
  state.counters["items"] = static_cast<double>(json["program"].size());
}
BENCHMARK(BM_BuildProgram1000Items)->Unit(benchmark::kMillisecond);

static void BM_BuildProgram1000ItemsFromText(benchmark::State& state) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, largeProgram());
  std::string error;
  Quiet quiet;
  for (auto _ : state) {
    std::unique_ptr<Program> program(Program::Builder::createProgram(text, error));
    benchmark::DoNotOptimize(program.get());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BuildProgram1000ItemsFromText)->Unit(benchmark::kMillisecond);

static void BM_CheckConditionalConstants(benchmark::State& state) {
  std::unique_ptr<Quiet> quiet = std::make_unique<Quiet>();
  Program program;
  quiet.reset();
  const Operand pairs[][2] = {
      {Operand(OPERAND_INT, "10"), Operand(OPERAND_INT, "9")},
      {Operand(OPERAND_REAL, "0.100000"), Operand(OPERAND_INT, "0")},
      {Operand(OPERAND_TEXT, "abc"), Operand(OPERAND_TEXT, "abd")},
      {Operand(OPERAND_BOOL, "true"), Operand(OPERAND_INT, "2")},
  };
  const auto& pair = pairs[state.range(0)];
  int op = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(program._checkConditional(pair[0], pair[1], op));
    op = (op + 1) % 6;
  }
}
BENCHMARK(BM_CheckConditionalConstants)->DenseRange(0, 3);
