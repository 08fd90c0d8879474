#pragma once
// The user configuration that the pendant edits: what happens at power-up
// ("onStart": automatic servo-on, the default-program slot and how it is
// loaded), which robot action a pattern of digital inputs triggers
// ("diConfig") and which digital outputs follow which robot state
// ("doConfig"). Held as one JSON document mirrored in
// "/home/user/Druxo/Zorv7/UserConfig.json" (under the settings' home), with
// the two mapping lists parsed for the DI/DO mapping handler. Every change is
// announced on the event bus: type 6, code 120, sub-code 1 ("onStart"), 2
// ("diConfig") or 3 ("doConfig").
//
// The setters change the document in memory only; callers that want the change
// kept call saveConfig, which replaces the file atomically. Loading never
// writes the file. A missing file, and one that cannot be read or parsed
// (empty, damaged, nested beyond the reader's limit, not an object), give the
// default document, whose "autoServoOn" is true; the second kind is reported
// with its reason, and the first save after it keeps the file beside it as
// "UserConfig.json.unreadable" (one copy) before writing, so nothing the user
// had is lost silently.
//
// Input from the file and from the pendant is checked before it is taken: a
// value of a wrong JSON type refuses that mapping entry (or that "onStart", or
// a whole document that is not an object) with a line naming the key; the
// document and the parsed lists always hold the same entries, and no
// exception leaves these operations. An IO index outside 0..31 is kept as
// given (the DI/DO mapping handler skips that element with a line), so a save
// writes back every entry the pendant was told it took.
//
// Threads. The setters run on the start-up thread, the pendant's request
// threads, the direct-control and shared-memory command threads and the DI/DO
// mapping thread; the readers on those and the handler's. `configMutex` (a
// recursive mutex) guards `userConfig`, `diConfigList` and `doConfigList`: every
// setter holds it for its whole change, so a reader holding it, or taking one of
// the copies below, sees a document and lists that agree. Never taken on the
// real-time thread. saveConfig writes outside it (the copy is taken under it)
// and serialises concurrent saves, so the newest copy is the one left on disk.
// The DI/DO mapping handler runs on a thread of its own (the control task's
// system thread starts it, the shutdown stops it) and works on copies of the
// lists.
#include <json/json.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io_tools/DIOConfigInfo.h"
#include "io_tools/ManagerSingleton.h"

namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {

class ZorvController;

namespace HRI {

class UserConfigManager {
 public:
  /// The user-configuration event.
  static constexpr int kConfigEventType = 6;
  static constexpr int kConfigEventCode = 120;
  enum ConfigSubject : int {
    kConfigAll = 0,      ///< the whole configuration (consumers accept it; never published here)
    kConfigOnStart = 1,  ///< "onStart" changed
    kConfigDI = 2,       ///< "diConfig" replaced
    kConfigDO = 3,       ///< "doConfig" replaced
  };

  static void createInstance() { ManagerSingleton<UserConfigManager>::create(); }
  static UserConfigManager* getInstance() { return ManagerSingleton<UserConfigManager>::get(); }
  static void killInstance() { ManagerSingleton<UserConfigManager>::kill(); }

  /// The robot controller; set by the start-up before loadConfig, not owned,
  /// handed on to the DI/DO mapping handler.
  ZorvController* controller = nullptr;
  /// The manager of "zorvSHM"; set by the start-up, not owned, handed on.
  TOLMFramework::ShmemManager* shmemManager = nullptr;
  /// "/home/user/Druxo/Zorv7/UserConfig.json" under the settings' home.
  std::string configFilePath;
  /// The document (null until loadConfig or a setter runs); read it while
  /// holding configMutex, or take getUserConfig().
  Json::Value userConfig;
  /// The entries of "diConfig" and "doConfig", parsed, in document order.
  std::vector<DIConfigInfo> diConfigList;
  std::vector<DOConfigInfo> doConfigList;

  /// The DI/DO mapping handler (io_tools/DIOConfigHandler.h).
  class DIOConfigHandler;
  /// Creates the handler over `controller` and `shmemManager` (set them
  /// first) and starts its thread; a second call while it runs does nothing.
  void startDIOConfigHandler();
  /// Stops the handler after its current pass, joins its thread and
  /// destroys it; nothing (true) without a handler. A thread still in a DI
  /// action after `waitSeconds` is left to end by itself (it then destroys
  /// the handler): false.
  bool stopDIOConfigHandler(double waitSeconds = 5.0);
  /// The running handler, null when none; its thread.
  DIOConfigHandler* dioConfigHandler = nullptr;
  std::thread dioConfigThread;

  /// Guards userConfig, diConfigList and doConfigList.
  mutable std::recursive_mutex configMutex;

  /// Beside the file, the copy of a file that could not be read.
  static constexpr const char* kUnreadableSuffix = ".unreadable";

  /// Reads and applies the file; true when it was read and parsed as a JSON
  /// object. Never writes the file; never throws.
  bool loadConfig();
  /// Writes the document to the file atomically; true when it is on disk.
  /// A failure is printed with its reason and leaves the old file whole.
  bool saveConfig();

  /// Replaces the whole configuration from an object: setOnStartConfig,
  /// setDIConfig and setDOConfig with its three keys (null when missing), in
  /// one step. A value that is neither an object nor null is refused.
  void setJsonConfig(const Json::Value& config);
  /// Replaces "onStart" (completed with the defaults of missing keys).
  void setOnStartConfig(const Json::Value& onStart);
  void setOnStartConfig(bool autoServoOn, int programIdx, int loadType);
  /// Sets "onStart"."defProgConfig"."onStartProgramIdx", creating the two
  /// objects (and nothing else) when missing.
  void setOnStartConfigProgIdx(int programIdx);
  /// setOnStartConfigProgIdx and saveConfig in one: a value that cannot be
  /// saved is not kept in force ("onStart" goes back to what it was, with
  /// its event); true when the file holds it.
  bool saveOnStartConfigProgIdx(int programIdx);
  /// Replaces "diConfig" and diConfigList.
  void setDIConfig(const Json::Value& diConfig);
  /// Replaces "doConfig" and doConfigList.
  void setDOConfig(const Json::Value& doConfig);

  /// Copies taken under the lock.
  Json::Value getUserConfig() const;
  std::vector<DIConfigInfo> getDIConfigList() const;
  std::vector<DOConfigInfo> getDOConfigList() const;
  /// Both lists in one step (the mapping handler's reload).
  void copyConfigLists(std::vector<DIConfigInfo>& di, std::vector<DOConfigInfo>& dout) const;

 private:
  friend class ManagerSingleton<UserConfigManager>;
  UserConfigManager();
  ~UserConfigManager();
  UserConfigManager(const UserConfigManager&) = delete;
  UserConfigManager& operator=(const UserConfigManager&) = delete;

  /// Creates "/home/user/Druxo/" and "/home/user/Druxo/Zorv7/" when missing
  /// (mode 0771, owner "user" when that user exists); failures are silent.
  void _makeFolders() const;
  bool _setOnStartConfigLocked(const Json::Value& onStart);
  void _setDIConfigLocked(const Json::Value& diConfig);
  void _setDOConfigLocked(const Json::Value& doConfig);
  static void _publish(int subject);

  /// Keeps the file that the last load could not take beside it (saveConfig,
  /// under _saveMutex); false when it cannot.
  bool _keepUnreadableFile();

  std::mutex _saveMutex;  // one saveConfig at a time; guards _keepBeforeSave
  /// The last load found a file it could not take: the next save keeps it first.
  bool _keepBeforeSave = false;
};

}  // namespace HRI
}  // namespace TOLMZorv
