#pragma once
// The controller's parameter files in the RobotSpecs folder: one loader and one
// writer per file, with the layouts that the arm model, the simulation task and
// older installations read and write byte for byte. The home, tool and
// mount-angle files are read by the arm model's readers
// (foundation/model/RobotSpecFiles.h), which hold their bounds; the loaders
// here hand them on.
//
// Loading overlays the file onto the record it is given: rows may come in any
// order and number, a row overwrites the entry of its index, entries without a
// row keep their values, a missing file changes nothing. Rows whose index lies
// outside the table are ignored. A file in which a value is missing, not a
// number ("nan", "inf", "1.5kg" included) or outside its bound
// (ParameterBounds.h) is refused whole: the record is left as it was and
// `reason` names the file, the row and the value. (The collision level is
// clamped instead, like every collision level.)
//
// Writing replaces a file whole and atomically: the text goes to a temporary
// file in the same folder, is flushed to the disk and then renamed over the old
// file. A crash or a full disk therefore leaves either the old or the new file,
// never a truncated one that would load as zero gains or zero thresholds. A
// write that fails changes nothing on disk and is reported with its reason.
// Loaders and writers print nothing and publish nothing: the controller's
// operations do that, around one call each:
//   set...Gains / setCollisionThreshold(Lev)  -> load...(record): `rows` and
//       `rowMask` tell what to print, `loaded` whether a file was there;
//   update...(i, values)  -> record.set(i, values) (false: bad index or value,
//       refuse), then write...(record): false means the file still holds the
//       old values, which the caller reports;
//   updateCollisionThresholdLev(level) -> clampCollisionLevel, writeCollisionLevel;
//   updateJointHome / updateToolProperty / the mount-angle trial ->
//       writeHomePosition / writeToolProperties / writeMountAngles before the
//       arm model reloads or takes the new values.
// A writer whose values the control cycle then does not take puts the file
// back as it was: copyOf before the write, restore after the refusal.
#include <string>

#include "controller/ControllerParameters.h"
#include "foundation/model/RobotSpecFiles.h"
#include "platform/Settings.h"

namespace TOLMZorv {

/// Outcome of rewriting one parameter file.
struct ParameterFileWrite {
  bool ok = false;
  std::string path;   // the file (to be) replaced
  std::string error;  // why it failed, "" on success
  explicit operator bool() const { return ok; }
};

/// Replaces the file at `path` with `bytes` through the system's atomic
/// rewrite (platform/AtomicFile.h), creating the folder when missing.
ParameterFileWrite writeFileAtomically(const std::string& path, const std::string& bytes);

/// A parameter file as it was before a rewrite, byte for byte, so that a
/// change the controller could not put in force leaves the file as it was.
struct ParameterFileCopy {
  /// A parameter file holds a few kilobytes; a larger one is not copied.
  static constexpr size_t kLimit = 1 << 20;
  std::string path;
  bool kept = false;     ///< the copy was made: the file's bytes, or that there was none
  bool existed = false;  ///< there was a file
  std::string bytes;
  std::string error;  ///< why no copy was made
};

class ControllerParameterFiles {
 public:
  static constexpr const char* kJointGainFile = "GainTuningZorv7.xml";
  static constexpr const char* kTaskGainFile = "TaskGainTuningZorv7.xml";
  static constexpr const char* kImpedanceGainFile = "TaskGainTuningZorv7-Impedance.xml";
  static constexpr const char* kUserCollisionFile = "CollisionDetectionUserZorv7.xml";
  static constexpr const char* kDefaultCollisionFile = "CollisionDetectionZorv7.xml";
  static constexpr const char* kCollisionLevelFile = "CollisionLevelZorv7.xml";
  static constexpr const char* kHomePositionFile = RobotSpecFiles::kHomePositionFile;
  static constexpr const char* kToolPropertiesFile = RobotSpecFiles::kToolPropertiesFile;
  static constexpr const char* kMountAnglesFile = RobotSpecFiles::kMountAnglesFile;

  /// Files in `directory` (the RobotSpecs folder unless given).
  explicit ControllerParameterFiles(std::string directory = TOLMPlatform::Settings::robotSpecDir());

  const std::string& directory() const { return dir_; }
  /// Full path of one of the files above.
  std::string pathOf(const char* fileName) const;

  // --- Loaders: overlay the file onto the record; see the notes at the top. ---

  /// Joint gain file into `joint` (joint order). An index that is not a number
  /// reads as 0.
  ParameterFileLoad loadJointGains(GainSet& joint) const;
  /// Task gain file: row i into entry i of `taskJoint` (task-mode joint gains)
  /// and entry taskLawAxis(i) of `taskLaw`. Rows whose index does not start
  /// with a digit are ignored. rowMask counts file rows.
  ParameterFileLoad loadTaskGains(GainSet& taskJoint, GainSet& taskLaw) const;
  /// Impedance file; rows are named by the axis letters x, y, z, u, v, w, other
  /// names are ignored. rowMask counts task-law axes (u, v, w, x, y, z).
  ParameterFileLoad loadImpedanceGains(ImpedanceGains& impedance) const;
  /// The user threshold file, or the default file when the user file cannot be
  /// loaded (missing, unreadable, damaged or refused).
  ParameterFileLoad loadCollisionThresholds(CollisionThresholds& thresholds) const;
  /// The default threshold file alone.
  ParameterFileLoad loadDefaultCollisionThresholds(CollisionThresholds& thresholds) const;
  /// Level file: the last row wins; the result (also a value left unchanged by
  /// a missing file) is clamped into 1 to 6.
  ParameterFileLoad loadCollisionLevel(int& level) const;
  /// Home file (degrees) into `home` (rad); an index that is not a whole
  /// number refuses the file, as the arm model skips such a row.
  ParameterFileLoad loadHomePosition(HomePosition& home) const;
  /// Tool file; the last row wins.
  ParameterFileLoad loadToolProperties(ToolProperties& tool) const;
  /// Mount-angle file; the last row wins.
  ParameterFileLoad loadMountAngles(MountAngles& angles) const;

  // --- Writers: replace the file whole; a record holding a value that is not
  // finite is refused and the file left as it was. ---

  /// The file's bytes now (at most ParameterFileCopy::kLimit), for restore.
  ParameterFileCopy copyOf(const char* fileName) const;
  /// Puts `copy` back: the bytes, atomically, or no file when there was none.
  ParameterFileWrite restore(const ParameterFileCopy& copy) const;

  ParameterFileWrite writeJointGains(const GainSet& joint) const;
  /// Written from the task-mode joint gains (one row per file row).
  ParameterFileWrite writeTaskGains(const GainSet& taskJoint) const;
  ParameterFileWrite writeImpedanceGains(const ImpedanceGains& impedance) const;
  /// Always the user file; the controller never writes the default file.
  ParameterFileWrite writeCollisionThresholds(const CollisionThresholds& thresholds) const;
  /// The default file, for a home folder being set up (the box ships one).
  ParameterFileWrite writeDefaultCollisionThresholds(const CollisionThresholds& thresholds) const;
  /// Writes clampCollisionLevel(level).
  ParameterFileWrite writeCollisionLevel(int level) const;
  /// Writes the home position in degrees with three decimals.
  ParameterFileWrite writeHomePosition(const HomePosition& home) const;
  ParameterFileWrite writeToolProperties(const ToolProperties& tool) const;
  ParameterFileWrite writeMountAngles(const MountAngles& angles) const;

 private:
  template <class Record>
  ParameterFileWrite writeRecord(const char* fileName, const Record& record, std::string (*text)(const Record&)) const;

  std::string dir_;
};

}  // namespace TOLMZorv
