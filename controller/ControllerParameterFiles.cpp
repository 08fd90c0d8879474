/*
 * Turns the controller's parameter records into XML text and reads them back, with each loader
 * handing its own row function to a shared row reader. A row function checks the index first, then
 * reads the numbers, then tests their bounds, and only then stores the row in the copy it is
 * given; it returns the row number, or -1 when the row is not taken. Writers of records go through
 * one template that checks for finite values, builds the whole text in memory and replaces the
 * file atomically. The object holds nothing but the folder, so files on disk are the only state
 * its methods share, and a caller that may have to undo a write takes the copy before writing.
 */
#include "controller/ControllerParameterFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "controller/ParameterBounds.h"
#include "foundation/model/RobotSpecFiles.h"
#include "platform/AtomicFile.h"
#include "platform/Markup.h"
#include "platform/ParameterFileRows.h"

namespace TOLMZorv {

namespace {

// 180 / pi. Records hold the home position in radians while its file holds degrees.
constexpr double kDegPerRad = 57.29577951308232;

// Axis letters of the impedance file, counted x, y, z, u, v, w.
constexpr char kAxisLetters[] = "xyzuvw";

// ---------------------------------------------------------------------------
// Texts. Headers, row formats and footers are those every reader of these
// files has always seen; keep them byte for byte.

constexpr char kGainHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<GainTuning>\n\n";
constexpr char kGainFooter[] = "</GainTuning>";
constexpr char kCollisionHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<CollisionThreshold>\n\n";
constexpr char kCollisionFooter[] = "</CollisionThreshold>";
constexpr char kHomeHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<HomePosition>\n\n";
constexpr char kHomeFooter[] = "\n</HomePosition>";
constexpr char kToolHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<ToolProperties>\n\n";
constexpr char kToolFooter[] = "</ToolProperties>";
constexpr char kMountHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<MountAngles>\n\n";
constexpr char kMountFooter[] = "</MountAngles>";

// sizeof counts the closing zero byte of a literal, hence the - 1. These checks compare only
// lengths: an edit that keeps the length, such as swapping two letters, still builds.
static_assert(sizeof(kGainHeader) - 1 == 54 && sizeof(kGainFooter) - 1 == 13, "gain file frame");
static_assert(sizeof(kCollisionHeader) - 1 == 62 && sizeof(kCollisionFooter) - 1 == 21, "threshold file frame");
static_assert(sizeof(kHomeHeader) - 1 == 56 && sizeof(kHomeFooter) - 1 == 16, "home file frame");
static_assert(sizeof(kToolHeader) - 1 == 58 && sizeof(kToolFooter) - 1 == 17, "tool file frame");
static_assert(sizeof(kMountHeader) - 1 == 55 && sizeof(kMountFooter) - 1 == 14, "mount file frame");

// Appends printf-style text to `out`. The attribute lets the compiler check the arguments against
// the format, counting `out` as argument 1, so the format is 2 and the values start at 3.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // A formatting error appends nothing, so the text goes on without that row.
  if (n < 0) return;
  // vsnprintf returns the full length without the closing zero. A result of 511 fits the 512-byte
  // buffer, whereas 512 has already lost its last character and takes the long path.
  if (static_cast<size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<size_t>(n));
    return;
  }
  // Only absurdly large (but finite) numbers get here.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it must be started again before the second
  // pass.
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  // Drops the extra byte that was only there for vsnprintf's closing zero; left in, it would end
  // up inside the file.
  big.resize(static_cast<size_t>(n));
  out += big;
}

// Text of both the joint and the task gain file. Six decimals are kept, so a gain of 0.0000004 is
// written as 0.000000.
std::string gainText(const GainSet& g) {
  std::string s = kGainHeader;
  // Rows run from the highest index down to 0. Loaders take rows in any order, but the order is
  // part of the file's fixed layout.
  for (int i = kParameterRows - 1; i >= 0; --i)
    appendf(s,
            "<gain index=\"%d\" kp=\"%.6f\" kv=\"%.6f\" invL2sqr=\"%.6f\">\n"
            "<trajectory mode=\"step\" amplitude=\"0\"/>\n</gain>\n\n",
            i, g.kp[i], g.kv[i], g.invL2sqr[i]);
  return s + kGainFooter;
}

// Unlike the gain and threshold texts, rows run upwards here and are named by letter instead of
// number.
std::string impedanceText(const ImpedanceGains& g) {
  std::string s = kGainHeader;
  for (int i = 0; i < kParameterRows; ++i) {
    // Row i counts axes as x, y, z, u, v, w, while the record's arrays follow the task law's order
    // u, v, w, x, y, z. Row 0 (x) therefore takes its values from entry 3, and row 3 (u) from
    // entry 0. Indexing the arrays with i would swap translation and rotation gains.
    const int a = taskLawAxis(i);
    s += "<impedance index=\"";
    s += kAxisLetters[i];
    s += '"';
    appendf(s, " mass=\"%.6f\" damping=\"%.6f\" stiffness=\"%.6f\" invL2sqr=\"%.6f\">\n</impedance>\n\n", g.mass[a],
            g.damping[a], g.stiffness[a], g.invL2sqr[a]);
  }
  return s + kGainFooter;
}

// The %10.6f fields are padded to ten characters, so 1.5 appears as two spaces and 1.500000 inside
// the quotes.
std::string collisionText(const CollisionThresholds& t) {
  std::string s = kCollisionHeader;
  for (int i = kParameterRows - 1; i >= 0; --i) {
    const CollisionThresholds::Row& r = t.rows[i];
    appendf(s,
            "<threshold index=\"%d\" jTorqueBase=\"%10.6f\" jTorqueTangent=\"%10.6f\" tTorqueBase=\"%10.6f\" "
            "tTorqueTangent=\"%10.6f\" tConstVelTorqueBase=\"%10.6f\" tConstVelTorqueTangent=\"%10.6f\" "
            "ErrBase=\"%10.6f\" ErrTangent=\"%10.6f\"></threshold>\n\n",
            i, r[kJointTorqueBase], r[kJointTorqueTangent], r[kTaskTorqueBase], r[kTaskTorqueTangent],
            r[kTaskConstVelTorqueBase], r[kTaskConstVelTorqueTangent], r[kErrorBase], r[kErrorTangent]);
  }
  return s + kCollisionFooter;
}

// The level file has the same root and row names as the threshold files; only the attribute
// `level` sets its row apart.
std::string levelText(int level) {
  std::string s = kCollisionHeader;
  appendf(s, "<threshold level=\"%d\"></threshold>\n\n", level);
  return s + kCollisionFooter;
}

// Three decimals of a degree are kept, so a position read back can differ from the one in memory
// by up to 0.0005 degrees, about 0.0000087 rad. For example, 1.570796 rad is written as 90.000.
std::string homeText(const HomePosition& h) {
  std::string s = kHomeHeader;
  for (int i = 0; i < kParameterRows; ++i)
    appendf(s, "<homepos index=\"%d\" value=\"%.3f\"/>\n", i, h.jointRad[i] * kDegPerRad);
  return s + kHomeFooter;
}

std::string toolText(const ToolProperties& t) {
  std::string s = kToolHeader;
  appendf(s, "<properties weight=\"%.6f\" xcom=\"%.6f\" ycom=\"%.6f\" zcom=\"%.6f\">\n</properties>\n\n", t.weight,
          t.com[0], t.com[1], t.com[2]);
  return s + kToolFooter;
}

std::string mountText(const MountAngles& m) {
  std::string s = kMountHeader;
  appendf(s, "<angles yRot=\"%.6f\" zRot=\"%.6f\">\n</angles>\n\n", m.yRot, m.zRot);
  return s + kMountFooter;
}

// ---------------------------------------------------------------------------
// Reading: the rows of platform/ParameterFileRows.h, bounded by
// ParameterBounds.h.

using Refusal = TOLMPlatform::RowRefusal;
using TOLMPlatform::readRows;

bool number(const CMarkup& xml, const char* row, const char* name, double& out, Refusal& refusal) {
  return TOLMPlatform::rowNumber(xml, row, name, out, refusal);
}

/// Refuses the file when `why` holds a bound the row's values broke.
bool inBounds(const CMarkup& xml, const char* row, const ParameterBounds::Reason& why, Refusal& refusal) {
  return TOLMPlatform::rowInBounds(xml, row, why.text, refusal);
}

// Takes no Refusal, so a bad whole number cannot refuse the file by itself; callers must test the
// result.
long integer(const CMarkup& xml, const char* name) { return TOLMPlatform::rowInteger(xml, name); }

// A row of a joint-indexed file: its index, or -1 when outside the table.
int rowIndex(const CMarkup& xml, const char* name = "index") {
  const long i = integer(xml, name);
  // The range is tested on the long, before the cast, so that a huge index cannot be cut down to a
  // valid one.
  return isParameterIndex(i) ? static_cast<int>(i) : -1;
}

// One row of a gain file, bounded as joint `i`'s gains.
bool gainRow(const CMarkup& xml, int i, double& kp, double& kv, double& invL2sqr, Refusal& refusal) {
  // The && chain stops at the first failure, so the bounds are tested only once all three numbers
  // have been read. On false some outputs may be unset and must not be used.
  return number(xml, "gain", "kp", kp, refusal) && number(xml, "gain", "kv", kv, refusal) &&
         number(xml, "gain", "invL2sqr", invL2sqr, refusal) &&
         inBounds(xml, "gain", ParameterBounds::checkJointGains(i, kp, kv, invL2sqr), refusal);
}

ParameterFileLoad readCollisionThresholds(const std::string& path, CollisionThresholds& t) {
  // Column names in the order of the record's column constants. The writer picks values by
  // constant and this reader by position, so a new or moved column must change in both places.
  static constexpr const char* kColumns[kCollisionThresholdColumns] = {
      "jTorqueBase",         "jTorqueTangent",         "tTorqueBase", "tTorqueTangent",
      "tConstVelTorqueBase", "tConstVelTorqueTangent", "ErrBase",     "ErrTangent"};
  return readRows(path, "CollisionThreshold", "threshold", t,
                  [&](const CMarkup& xml, CollisionThresholds& copy, Refusal& refusal) {
                    const int i = rowIndex(xml);
                    // Returns before any value is read, so a bad number in a row outside the table
                    // does not refuse the file.
                    if (i < 0) return -1;
                    // The whole row is gathered and checked here before setRow, so a row that
                    // fails halfway leaves no mixture of old and new columns.
                    double row[kCollisionThresholdColumns];
                    for (int c = 0; c < kCollisionThresholdColumns; ++c)
                      if (!number(xml, "threshold", kColumns[c], row[c], refusal)) return -1;
                    if (!inBounds(xml, "threshold", ParameterBounds::checkCollisionThresholds(row), refusal)) return -1;
                    copy.setRow(i, row);
                    return i;
                  });
}

}  // namespace

ParameterFileWrite writeFileAtomically(const std::string& path, const std::string& bytes) {
  const TOLMPlatform::AtomicWriteResult written =
      TOLMPlatform::writeFileAtomically(path, bytes, TOLMPlatform::MissingFolder::kCreate);
  ParameterFileWrite result;
  result.ok = written.ok;
  result.path = path;
  result.error = written.error;
  return result;
}

// A record holding a value that is not a number is refused before the file is
// touched: "nan" in a file would read back as 0.
template <class Record>
ParameterFileWrite ControllerParameterFiles::writeRecord(const char* fileName, const Record& record,
                                                         std::string (*text)(const Record&)) const {
  // `Record` needs an isFinite(), and the pointer type ties the text function to the same record
  // type: passing impedanceText with a GainSet does not compile.
  const std::string path = pathOf(fileName);
  if (record.isFinite()) return writeFileAtomically(path, text(record));
  ParameterFileWrite refused;
  refused.path = path;
  refused.error = "cannot write " + path + ": a value is not a finite number";
  return refused;
}

ControllerParameterFiles::ControllerParameterFiles(std::string directory) : dir_(std::move(directory)) {}

// Reads the file into memory and reports the outcome through `kept`. Callers should check it
// before they write, because restore cannot put back a copy that was not made.
ParameterFileCopy ControllerParameterFiles::copyOf(const char* fileName) const {
  ParameterFileCopy copy;
  copy.path = pathOf(fileName);
  const int fd = ::open(copy.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file is a valid state to go back to, so it counts as kept with `existed` false. Any other
    // failure, such as missing permission, leaves `kept` false.
    copy.kept = errno == ENOENT;
    if (!copy.kept) copy.error = "cannot read " + copy.path + ": " + std::strerror(errno);
    return copy;
  }
  copy.existed = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy.error = "cannot read " + copy.path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) {
      // Only reaching the end of the file marks the copy as kept; both other ways out of the loop
      // leave it false.
      copy.kept = true;
      break;
    }
    // Tested before appending, so `bytes` never grows past the limit. A file of exactly 1048576
    // bytes is still kept; one byte more is not.
    if (copy.bytes.size() + static_cast<size_t>(n) > ParameterFileCopy::kLimit) {
      copy.error = copy.path + " is larger than a parameter file";
      break;
    }
    copy.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops a partial read, so that a cut-off file cannot be mistaken for its full contents.
  if (!copy.kept) copy.bytes.clear();
  return copy;
}

ParameterFileWrite ControllerParameterFiles::restore(const ParameterFileCopy& copy) const {
  // Also catches a ParameterFileCopy that copyOf never filled, since `kept` starts as false. Going
  // on would remove the file, as `existed` starts as false too.
  if (!copy.kept) {
    ParameterFileWrite failed;
    failed.path = copy.path;
    failed.error = "no copy of it was kept (" + copy.error + ")";
    return failed;
  }
  // `existed` decides, not whether `bytes` is empty: a file that was empty is written back empty
  // instead of being removed.
  if (copy.existed) return writeFileAtomically(copy.path, copy.bytes);
  ParameterFileWrite removed;
  removed.path = copy.path;
  // A file that is already gone counts as success, because the wanted state is that there is none.
  removed.ok = ::unlink(copy.path.c_str()) == 0 || errno == ENOENT;
  if (!removed.ok) removed.error = "cannot remove " + copy.path + ": " + std::strerror(errno);
  return removed;
}

// Joins folder and name with exactly one slash added where needed: "specs" and "specs/" give the
// same path. With an empty folder the bare name is returned, which is relative to the working
// directory.
std::string ControllerParameterFiles::pathOf(const char* fileName) const {
  if (dir_.empty()) return fileName;
  return dir_.back() == '/' ? dir_ + fileName : dir_ + "/" + fileName;
}

ParameterFileLoad ControllerParameterFiles::loadJointGains(GainSet& joint) const {
  return readRows(pathOf(kJointGainFile), "GainTuning", "gain", joint,
                  [&](const CMarkup& xml, GainSet& copy, Refusal& refusal) {
                    const int i = rowIndex(xml);
                    // Left unset on purpose: gainRow fills all three whenever it returns true, and
                    // the values are used only then.
                    double kp, kv, invL2sqr;
                    if (i < 0 || !gainRow(xml, i, kp, kv, invL2sqr, refusal)) return -1;
                    copy.set(i, kp, kv, invL2sqr);
                    return i;
                  });
}

ParameterFileLoad ControllerParameterFiles::loadTaskGains(GainSet& taskJoint, GainSet& taskLaw) const {
  // Both sets come from the same rows: read together, taken together.
  struct Sets {
    GainSet joint, law;
  } sets{taskJoint, taskLaw};
  const ParameterFileLoad result = readRows(pathOf(kTaskGainFile), "GainTuning", "gain", sets,
                                            [&](const CMarkup& xml, Sets& copy, Refusal& refusal) {
                                              // A non-numeric index reads as 0, so without this
                                              // test a row named "x" would overwrite the gains of
                                              // entry 0. The cast is needed because isdigit is
                                              // undefined for negative char values.
                                              const std::string index = xml.GetAttrib("index");
                                              if (index.empty() || !std::isdigit(static_cast<unsigned char>(index[0])))
                                                return -1;
                                              const int i = rowIndex(xml);
                                              double kp, kv, invL2sqr;
                                              if (i < 0 || !gainRow(xml, i, kp, kv, invL2sqr, refusal)) return -1;
                                              copy.joint.set(i, kp, kv, invL2sqr);
                                              // The same numbers go into the law set at the axis's
                                              // place in the task law's order: file row 0 lands in
                                              // entry 3 of `law`, but in entry 0 of `joint`.
                                              const int a = taskLawAxis(i);
                                              copy.law.kp[a] = kp;
                                              copy.law.kv[a] = kv;
                                              copy.law.invL2sqr[a] = invL2sqr;
                                              return i;
                                            });
  // Done whatever the outcome. `sets` began as a copy of both records and readRows leaves it alone
  // when the file is missing or refused, so this then writes back the old values.
  taskJoint = sets.joint;
  taskLaw = sets.law;
  return result;
}

ParameterFileLoad ControllerParameterFiles::loadImpedanceGains(ImpedanceGains& impedance) const {
  return readRows(pathOf(kImpedanceGainFile), "GainTuning", "impedance", impedance,
                  [&](const CMarkup& xml, ImpedanceGains& copy, Refusal& refusal) {
                    const std::string letter = xml.GetAttrib("index");
                    // Stays -1 unless the name is exactly one of the six lower-case letters; "X"
                    // or "xy" leaves the row ignored, without refusing the file.
                    int xyzuvw = -1;
                    for (int i = 0; i < kParameterRows; ++i)
                      if (letter.size() == 1 && letter[0] == kAxisLetters[i]) xyzuvw = i;
                    if (xyzuvw < 0) return -1;
                    double mass, damping, stiffness, invL2sqr;
                    if (!number(xml, "impedance", "mass", mass, refusal) ||
                        !number(xml, "impedance", "damping", damping, refusal) ||
                        !number(xml, "impedance", "stiffness", stiffness, refusal) ||
                        !number(xml, "impedance", "invL2sqr", invL2sqr, refusal) ||
                        !inBounds(xml, "impedance",
                                  ParameterBounds::checkImpedanceGains(mass, damping, stiffness, invL2sqr), refusal))
                      return -1;
                    copy.set(xyzuvw, mass, damping, stiffness, invL2sqr);
                    // set takes the file's axis number, but the row is reported by its task-law
                    // axis, so a row "x" shows up as 3 in the row mask.
                    return taskLawAxis(xyzuvw);
                  });
}

ParameterFileLoad ControllerParameterFiles::loadCollisionThresholds(CollisionThresholds& thresholds) const {
  // If this fails, `thresholds` is unchanged, so the default file is laid over the caller's own
  // values and not over half of the user file.
  ParameterFileLoad user = readCollisionThresholds(pathOf(kUserCollisionFile), thresholds);
  if (user) return user;
  ParameterFileLoad fallback = readCollisionThresholds(pathOf(kDefaultCollisionFile), thresholds);
  // Set even when the default file fails as well; it tells which file was tried last, not that
  // loading worked.
  fallback.fallback = true;
  // A refused user file is told even when the default file took its place.
  if (user.refused) fallback.reason = fallback.refused ? user.reason + "; " + fallback.reason : user.reason;
  return fallback;
}

ParameterFileLoad ControllerParameterFiles::loadDefaultCollisionThresholds(CollisionThresholds& thresholds) const {
  return readCollisionThresholds(pathOf(kDefaultCollisionFile), thresholds);
}

ParameterFileLoad ControllerParameterFiles::loadCollisionLevel(int& level) const {
  // Starts from the caller's level, so with no file to read that level is what gets clamped below.
  long read = level;
  ParameterFileLoad result = readRows(pathOf(kCollisionLevelFile), "CollisionThreshold", "threshold", read,
                                      [&](const CMarkup& xml, long& copy, Refusal&) {
                                        copy = integer(xml, "level");
                                        // The row has no index, so each one reports itself as row
                                        // 0 and overwrites the one before.
                                        return 0;
                                      });
  // Runs after a failed load too, so the caller ends up with a level in range: 0 becomes 1 and 9
  // becomes 6.
  level = clampCollisionLevel(read);
  return result;
}

// The robot-spec files have their one reader with the arm's model.
ParameterFileLoad ControllerParameterFiles::loadHomePosition(HomePosition& home) const {
  return RobotSpecFiles::readHomePosition(pathOf(kHomePositionFile), home);
}

ParameterFileLoad ControllerParameterFiles::loadToolProperties(ToolProperties& tool) const {
  return RobotSpecFiles::readToolProperties(pathOf(kToolPropertiesFile), tool);
}

ParameterFileLoad ControllerParameterFiles::loadMountAngles(MountAngles& angles) const {
  return RobotSpecFiles::readMountAngles(pathOf(kMountAnglesFile), angles);
}

ParameterFileWrite ControllerParameterFiles::writeJointGains(const GainSet& joint) const {
  return writeRecord(kJointGainFile, joint, gainText);
}

ParameterFileWrite ControllerParameterFiles::writeTaskGains(const GainSet& taskJoint) const {
  // Only the joint set is saved. A task-law set that differs from it is not, and the next
  // loadTaskGains fills both from these rows.
  return writeRecord(kTaskGainFile, taskJoint, gainText);
}

ParameterFileWrite ControllerParameterFiles::writeImpedanceGains(const ImpedanceGains& impedance) const {
  return writeRecord(kImpedanceGainFile, impedance, impedanceText);
}

ParameterFileWrite ControllerParameterFiles::writeCollisionThresholds(const CollisionThresholds& thresholds) const {
  // Once this file exists and loads, loadCollisionThresholds takes it and no longer looks at the
  // default file.
  return writeRecord(kUserCollisionFile, thresholds, collisionText);
}

ParameterFileWrite ControllerParameterFiles::writeDefaultCollisionThresholds(
    const CollisionThresholds& thresholds) const {
  return writeRecord(kDefaultCollisionFile, thresholds, collisionText);
}

ParameterFileWrite ControllerParameterFiles::writeCollisionLevel(int level) const {
  // Does not use writeRecord, since a plain int has no isFinite and cannot be non-finite. Clamping
  // before the write keeps an out-of-range level out of the file.
  return writeFileAtomically(pathOf(kCollisionLevelFile), levelText(clampCollisionLevel(level)));
}

ParameterFileWrite ControllerParameterFiles::writeHomePosition(const HomePosition& home) const {
  return writeRecord(kHomePositionFile, home, homeText);
}

ParameterFileWrite ControllerParameterFiles::writeToolProperties(const ToolProperties& tool) const {
  return writeRecord(kToolPropertiesFile, tool, toolText);
}

ParameterFileWrite ControllerParameterFiles::writeMountAngles(const MountAngles& angles) const {
  return writeRecord(kMountAnglesFile, angles, mountText);
}

}  // namespace TOLMZorv
