/*
 * Writes one input's bytes under every parameter-file name, then runs each loader on a record
 * prefilled with known numbers and compares it with a copy taken before the load.
 * checkParameterFiles drives this: writeBytes lays the files down, checkLoad judges each record
 * loader, and the collision level, a plain int, is judged on its own. A broken rule ends the
 * process, so the return value only tells whether a record loader accepted the bytes. The folder
 * is shared state: setFolder has to run first unless the default folder exists, because writeBytes
 * creates no directories.
 */
#include "controller/tests/paramfiles/fuzz/ParameterFileFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controller/ControllerParameterFiles.h"

namespace ParameterFileFuzz {

namespace {

using namespace TOLMZorv;

std::string g_folder = "/tmp/parameter_file_fuzz/";

void fail(const char* rule) {
  std::fprintf(stderr, "ParameterFileFuzz: broken rule: %s\n", rule);
  std::abort();
}
// Stringizes the condition, so the message on stderr names the broken rule; unlike assert it stays
// active when NDEBUG is defined.
#define check(condition) ((condition) ? (void)0 : fail(#condition))

// Joins folder and name without a separator, so g_folder must end in a slash.
void writeBytes(const char* name, const uint8_t* data, size_t size) {
  std::ofstream out(g_folder + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // Tested after close, which flushes: a short write would otherwise leave the loaders reading
  // other bytes than the input.
  check(static_cast<bool>(out));
}

template <class Record>
void fill(Record& r) {
  // Gives every double its own value (7.0, 8.0, 9.0 and so on), so a partly written or shuffled
  // record differs from its copy.
  double* values = reinterpret_cast<double*>(&r);
  for (size_t i = 0; i < sizeof r / sizeof(double); ++i) values[i] = 7.0 + static_cast<double>(i);
}

template <class Record>
bool same(const Record& a, const Record& b) {
  const double* x = reinterpret_cast<const double*>(&a);
  const double* y = reinterpret_cast<const double*>(&b);
  for (size_t i = 0; i < sizeof a / sizeof(double); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

/// One loader on its record: unchanged when the file did not load or was
/// refused, finite values and a mask inside the six rows when it did.
template <class Record, class Load>
bool checkLoad(Load load) {
  static_assert(sizeof(Record) % sizeof(double) == 0, "a record of doubles");
  Record record;
  fill(record);
  const Record before = record;
  const ParameterFileLoad result = load(record);
  if (!result) {
    check(same(record, before));
    check(!result.refused || !result.reason.empty());
    return false;
  }
  check(record.isFinite());
  check(result.rowMask <= 0x3Fu);
  check(result.rows >= 0 && result.ignoredRows >= 0);
  return true;
}

}  // namespace

void setFolder(const std::string& folder) {
  g_folder = folder;
  std::error_code ignored;
  std::filesystem::create_directories(g_folder, ignored);
}

bool checkParameterFiles(const uint8_t* data, size_t size) {
  using Files = ControllerParameterFiles;
  const Files files(g_folder);
  for (const char* name :
       {Files::kJointGainFile, Files::kTaskGainFile, Files::kImpedanceGainFile, Files::kUserCollisionFile,
        Files::kDefaultCollisionFile, Files::kCollisionLevelFile, Files::kHomePositionFile, Files::kToolPropertiesFile,
        Files::kMountAnglesFile, RobotSpecFiles::kJointFrictionFile})
    writeBytes(name, data, size);
  // Uses |= rather than ||, so a loader still runs after an earlier one has succeeded.
  bool any = false;
  any |= checkLoad<GainSet>([&](GainSet& g) { return files.loadJointGains(g); });
  any |= checkLoad<GainSet>([&](GainSet& g) {
    GainSet law;
    // checkLoad sees only g; the second record is filled here so that it must be finite whether or
    // not the file loads.
    fill(law);
    const ParameterFileLoad r = files.loadTaskGains(g, law);
    check(law.isFinite());
    return r;
  });
  any |= checkLoad<ImpedanceGains>([&](ImpedanceGains& g) { return files.loadImpedanceGains(g); });
  any |= checkLoad<CollisionThresholds>([&](CollisionThresholds& t) { return files.loadCollisionThresholds(t); });
  any |=
      checkLoad<CollisionThresholds>([&](CollisionThresholds& t) { return files.loadDefaultCollisionThresholds(t); });
  any |= checkLoad<HomePosition>([&](HomePosition& h) { return files.loadHomePosition(h); });
  any |= checkLoad<ToolProperties>([&](ToolProperties& t) { return files.loadToolProperties(t); });
  any |= checkLoad<MountAngles>([&](MountAngles& m) { return files.loadMountAngles(m); });
  // The friction file: a joint it set holds values within their bounds.
  any |= checkLoad<JointFrictionTable>([&](JointFrictionTable& f) {
    const ParameterFileLoad r = RobotSpecFiles::readJointFriction(files.pathOf(RobotSpecFiles::kJointFrictionFile), f);
    // Only joints whose bit is set are checked, for example 0 and 2 for mask 0b000101; the others
    // may still hold fill's numbers.
    if (r)
      for (int j = 0; j < 6; ++j)
        if (r.rowMask & (1u << j)) check(!RobotSpecBounds::checkJointFriction(j, f.coulomb[j], f.viscous[j]).refused());
    return r;
  });
  // Starts at a valid level, so the range check also holds when the file does not load.
  int level = 3;
  files.loadCollisionLevel(level);
  check(level >= 1 && level <= 6);
  return any;
}

}  // namespace ParameterFileFuzz
