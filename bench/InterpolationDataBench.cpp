// Reading and writing a full sampled trajectory (480000 six-joint samples,
// 69 MB) in the binary form, and reading the text form.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchQuiet.h"
#include "foundation/sampled/InterpolationDataReader.h"
#include "foundation/sampled/InterpolationDataWriter.h"

using TOLMMotion::AbstractInterpolationData;
using TOLMMotion::JointInterpolationData;
using TOLMZorv::HRI::InterpolationDataReader;
using TOLMZorv::HRI::InterpolationDataWriter;

namespace {

// Builds the shared input: MAX_SAMPLES rows of six values. One array is passed for all three
// sample arguments, so they hold equal numbers; with 480000 rows the values run from 0 to
// 2.879999.
std::unique_ptr<JointInterpolationData<6>> fullTrajectory() {
  auto d = std::make_unique<JointInterpolationData<6>>();
  const int n = AbstractInterpolationData::MAX_SAMPLES;
  std::vector<double> q(static_cast<size_t>(n) * 6);
  for (size_t i = 0; i < q.size(); ++i) q[i] = 1e-6 * static_cast<double>(i);
  d->setData(4000, q.data(), q.data(), q.data(), n);
  return d;
}

// The process id keeps two runs at the same time from overwriting each other's files.
std::string tempPath(const char* name) { return "/tmp/zorv-bench-" + std::to_string(getpid()) + name; }

using ZorvBench::Quiet;

}  // namespace

static void BM_TrajectoryFileWrite(benchmark::State& state) {
  auto d = fullTrajectory();
  const std::string path = tempPath(".bin");
  for (auto _ : state) {
    // Built and destroyed inside the loop, so its cost counts in each timed pass.
    Quiet q;
    benchmark::DoNotOptimize(InterpolationDataWriter::writeToFile(d.get(), path.c_str()));
  }
  // A 20-byte header of five 4-byte integers, then 144 bytes per sample (3 x 6 doubles of 8
  // bytes): 69,120,020 bytes per pass. The literal 480000 has to agree with MAX_SAMPLES.
  state.SetBytesProcessed(state.iterations() * (20 + 480000LL * 144));
  std::remove(path.c_str());
}
BENCHMARK(BM_TrajectoryFileWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_TrajectoryFileRead(benchmark::State& state) {
  const std::string path = tempPath(".bin");
  {
    // Writes its own input, untimed, so this benchmark also works when filtered to run alone.
    auto d = fullTrajectory();
    Quiet q;
    InterpolationDataWriter::writeToFile(d.get(), path.c_str());
  }
  for (auto _ : state) {
    Quiet q;
    // The pointer owns the result, so freeing the trajectory is timed too and passes do not pile
    // up memory.
    std::unique_ptr<AbstractInterpolationData> r(InterpolationDataReader::readFile(path.c_str()));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetBytesProcessed(state.iterations() * (20 + 480000LL * 144));
  std::remove(path.c_str());
}
BENCHMARK(BM_TrajectoryFileRead)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_TrajectoryBufferRead(benchmark::State& state) {
  auto d = fullTrajectory();
  // Must hold the header and every sample that fullTrajectory() makes.
  std::vector<char> buf(20 + 480000ULL * 144);
  {
    Quiet q;
    InterpolationDataWriter::writeToBuffer(d.get(), buf.data(), static_cast<int>(buf.size()));
  }
  for (auto _ : state) {
    Quiet q;
    std::unique_ptr<AbstractInterpolationData> r(
        InterpolationDataReader::readBuffer(buf.data(), static_cast<int>(buf.size())));
    benchmark::DoNotOptimize(r.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(buf.size()));
}
BENCHMARK(BM_TrajectoryBufferRead)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_TrajectoryTextFileRead(benchmark::State& state) {
  const std::string path = tempPath(".txt");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "1 4000 3 6 480000\n");
    for (int i = 0; i < 480000; ++i) {
      // Eighteen values per row, matching 3 x 6 in the header line; row 2, column 5 gives 41,
      // written as 4.1e-05.
      for (int k = 0; k < 18; ++k) std::fprintf(f, "%.9g ", 1e-6 * (i * 18 + k));
      std::fputc('\n', f);
    }
    // Closing flushes the buffered tail; the reader opens the file by path and would otherwise
    // find it cut short.
    std::fclose(f);
  }
  for (auto _ : state) {
    Quiet q;
    std::unique_ptr<AbstractInterpolationData> r(InterpolationDataReader::readFormattedTextFile(path.c_str()));
    benchmark::DoNotOptimize(r.get());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_TrajectoryTextFileRead)->Unit(benchmark::kMillisecond)->Iterations(2);
