#pragma once
// The ten default-program slots: slot files "DefaultProgram.json" (slot 0)
// and "DefaultProgram1.json" .. "DefaultProgram9.json" in the pendant folder
// ("/home/user/Druxo/Zorv7/" under the home folder in force). A slot file is
// a whole program JSON ("wpList", "moveList", "program") with an optional
// top-level "idx" and an optional "info" object that the pendant lists; a
// slot without "info" gets a made-up one.
//
// The manager loads a slot into a built program, saves a program JSON into a
// slot once it builds, and keeps each slot's info. Registering a loaded
// program as the default and running it belong to the program manager.
//
// Slot files are rewritten atomically (temporary file, sync, rename) and the
// write is checked before success is reported; the slot index is checked
// before any path is built. A slot file that cannot be read or parsed, for
// whatever reason (damaged, truncated, nested beyond the reader's limit), is
// an empty slot: start-up goes on without it.
//
// Threads. The start-up thread, the pendant's, direct-control and
// shared-memory command threads and the DI/DO mapping thread call it. One
// mutex guards the slot infos; building and file work run outside it.
#include <json/value.h>

#include <mutex>
#include <string>

#include "io_tools/ManagerSingleton.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {
class Program;
}

class DefaultProgramManager {
 public:
  static constexpr int kSlotCount = 10;

  static void createInstance() { ManagerSingleton<DefaultProgramManager>::create(); }
  static DefaultProgramManager* getInstance() { return ManagerSingleton<DefaultProgramManager>::get(); }
  static void killInstance() { ManagerSingleton<DefaultProgramManager>::kill(); }

  /// Loads slot `idx`: on success `program` is a new program the caller owns
  /// and `json` the file's object without a top-level "idx". An earlier
  /// program in `program` is deleted first, also when the load fails; a
  /// failed load leaves `program` null and `json` null or what was parsed.
  bool loadDefaultProgram(int idx, RobotProgram::Program*& program, Json::Value& json);
  /// Loads the ten slots only to fill their infos.
  void loadDefaultProgramList();
  /// The slot's info (null when the slot is not loaded or its last load or
  /// save failed); throws std::runtime_error "Invalid Index" outside 0..9.
  /// A copy: another thread may load or save the slot meanwhile.
  Json::Value getDefaultProgramInfo(int idx) const;
  /// Checks that `json` builds and writes it whole to slot `idx`.
  bool saveDefaultProgram(int idx, const Json::Value& json);
  /// Parses `text`, then as the JSON form.
  bool saveDefaultProgram(int idx, const std::string& text);

  /// The file of slot `idx` (0..9).
  const std::string& slotPath(int idx) const { return _slotPath[idx]; }

 private:
  friend class ManagerSingleton<DefaultProgramManager>;
  DefaultProgramManager();
  ~DefaultProgramManager() = default;
  DefaultProgramManager(const DefaultProgramManager&) = delete;
  DefaultProgramManager& operator=(const DefaultProgramManager&) = delete;

  static bool _validIndex(int idx) { return static_cast<unsigned>(idx) < static_cast<unsigned>(kSlotCount); }
  /// The slot's "info", or the made-up one when the JSON has none.
  static Json::Value _infoOf(int idx, const Json::Value& json);
  void _setInfo(int idx, const Json::Value& info);

  std::string _slotPath[kSlotCount];
  mutable std::mutex _infoMutex;
  Json::Value _slotInfo[kSlotCount];
};

}  // namespace HRI
}  // namespace TOLMZorv
