/*
 * Holds the user configuration as one JSON document with the parsed mapping lists beside it, and
 * moves it between memory and the file. loadConfig hands what it read to setJsonConfig, which runs
 * the three locked helpers under one hold of configMutex; the public setters go through the same
 * helpers, except the one for the program index. Events are sent while that mutex is still held.
 * saveConfig writes a copy under _saveMutex, which is taken before configMutex where both are
 * needed. A load that finds a regular file it cannot take sets a flag, and the next save then puts
 * that file aside first.
 */
#include "io_tools/UserConfigManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "framework/EventGenerator.h"
#include "io_tools/JsonText.h"
#include "io_tools/PendantFolders.h"
#include "io_tools/UserConfigDocument.h"
#include "platform/AtomicFile.h"
#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

namespace Doc = UserConfigDocument;

namespace {

constexpr const char* kConfigFile = "/home/user/Druxo/Zorv7/UserConfig.json";

void printRefusals(const std::vector<std::string>& refusals) {
  for (const std::string& r : refusals) std::printf("UserConfigManager: %s\n", r.c_str());
}

}  // namespace

UserConfigManager::UserConfigManager() : configFilePath(TOLMPlatform::Settings::path(kConfigFile)) { _makeFolders(); }

// Destroying a std::thread that is still joinable ends the process, so a handler that is still
// there is stopped before the members go.
UserConfigManager::~UserConfigManager() {
  if (dioConfigHandler != nullptr) stopDIOConfigHandler();
}

void UserConfigManager::_makeFolders() const { makePendantFolders(); }

// The callers hold configMutex, so events go out in the order in which the changes were made.
void UserConfigManager::_publish(int subject) {
  Events::_Event e;
  e.type = kConfigEventType;
  e.code = kConfigEventCode;
  e.argInt[0] = subject;
  e.argInt[1] = 0;
  e.argInt[2] = 0;
  e.time = -1.0;
  Events::EventGenerator::getInstance()->publishEvent(e);
}

bool UserConfigManager::loadConfig() {
  std::printf("UserConfigManager: Load Config!\n");
  bool parsed = false;
  bool unreadable = false;  // a file is there that the store could not take
  try {
    Json::Value root;
    const JsonFileRead read = readJsonFile(configFilePath, root);
    if (read.state == JsonFileState::kMissing) {
      std::printf("UserConfigManager: There is no Config File.\n");
    } else if (read.state == JsonFileState::kUnreadable) {
      std::printf("UserConfigManager: %s cannot be read (%s); the default configuration is used.\n",
                  configFilePath.c_str(), read.why.c_str());
      unreadable = read.regularFile;
    } else if (!root.isNull() && !root.isObject()) {
      std::printf("UserConfigManager: %s is not a JSON object; the default configuration is used.\n",
                  configFilePath.c_str());
      // setJsonConfig refuses anything but an object or null and would leave the earlier
      // configuration in force; null makes it apply the defaults.
      root = Json::Value();
      unreadable = read.regularFile;
    } else {
      parsed = true;
    }
    // A reload starts afresh: an "onStart" that cannot be taken gives the
    // default one, not whatever was there before.
    std::string why;
    if (root.isObject() && !Doc::checkOnStart(root["onStart"], &why)) {
      std::printf("UserConfigManager: %s; the default start-up settings are used.\n", why.c_str());
      // Left in place, the bad value would be refused further down and the settings from before
      // the reload would stay. Once removed it reads as null, which is completed with the
      // defaults.
      root.removeMember("onStart");
    }
    setJsonConfig(root);
  } catch (const std::exception& e) {
    // Not expected (every value is checked before it is read); should it
    // happen, the control task still starts, on the defaults.
    std::printf("UserConfigManager: Load Config failed (%s); the default configuration is used.\n", e.what());
    setJsonConfig(Json::Value());
    parsed = false;
  }
  std::fflush(stdout);
  // Taken only now that setJsonConfig has released configMutex: saveConfig locks _saveMutex first
  // and configMutex second, and the opposite nesting here could deadlock. The assignment also
  // clears a flag left by an earlier load.
  std::lock_guard<std::mutex> saving(_saveMutex);
  _keepBeforeSave = unreadable;
  return parsed;
}

// Call with _saveMutex held.
bool UserConfigManager::_keepUnreadableFile() {
  // The first save after a load that could not take the file would replace
  // what the user had with the defaults: the file is kept beside it first
  // (one copy, the newest), as a second name of the same file where the file
  // system allows it, else by renaming it.
  const std::string kept = configFilePath + kUnreadableSuffix;
  // link fails when the new name already exists, so an older copy has to go first; having none
  // (ENOENT) is fine.
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
    std::printf("UserConfigManager: Saving Configuration failed: cannot replace %s: %s\n", kept.c_str(),
                std::strerror(errno));
    return false;
  }
  // After link the original name stays in place until the new text replaces it, while rename takes
  // it away at once. The errno tested below is the one rename set.
  if (::link(configFilePath.c_str(), kept.c_str()) != 0 && ::rename(configFilePath.c_str(), kept.c_str()) != 0) {
    if (errno == ENOENT) return true;  // removed meanwhile: nothing left to keep
    std::printf(
        "UserConfigManager: Saving Configuration failed: the file that could not be read cannot be kept "
        "as %s: %s\n",
        kept.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("UserConfigManager: the file that could not be read is kept as %s\n", kept.c_str());
  return true;
}

bool UserConfigManager::saveConfig() {
  std::lock_guard<std::mutex> saving(_saveMutex);
  // The copy is taken after _saveMutex is locked. Otherwise one thread could copy, a second could
  // copy a newer document and write it, and the first would then overwrite it with the older one.
  const std::string text = Doc::write(getUserConfig());
  _makeFolders();
  if (_keepBeforeSave) {
    // Nothing is written on this path and the flag stays set, so the next save tries again to keep
    // the file.
    if (!_keepUnreadableFile()) return false;
    // Cleared before the write, whatever its outcome. A second pass would begin by unlinking the
    // kept copy, and after the rename fallback there would be no original left to make another
    // from.
    _keepBeforeSave = false;
  }
  const TOLMPlatform::AtomicWriteResult written = TOLMPlatform::writeFileAtomically(configFilePath, text);
  if (!written) {
    std::printf("UserConfigManager: Saving Configuration failed: %s\n", written.error.c_str());
    return false;
  }
  std::printf("UserConfigManager: Saving Configuration is successfully finished.\n");
  return true;
}

void UserConfigManager::setJsonConfig(const Json::Value& config) {
  if (!config.isNull() && !config.isObject()) {
    std::printf("UserConfigManager: setJsonConfig() refused: the configuration is not a JSON object.\n");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(configMutex);
    // Only an accepted "onStart" is announced, because a refused one changes nothing. The mapping
    // arrays are replaced in any case, if need be by empty ones, so their events are sent
    // unconditionally.
    if (_setOnStartConfigLocked(config["onStart"])) _publish(kConfigOnStart);
    _setDIConfigLocked(config["diConfig"]);
    _publish(kConfigDI);
    _setDOConfigLocked(config["doConfig"]);
    _publish(kConfigDO);
  }
  std::printf("UserConfigManager: setJsonConfig()!\n");
}

// Call with configMutex held. False means that the document is untouched and the caller must not
// publish.
bool UserConfigManager::_setOnStartConfigLocked(const Json::Value& onStart) {
  std::string why;
  if (!Doc::checkOnStart(onStart, &why)) {
    std::printf("UserConfigManager: %s; the start-up settings are not changed.\n", why.c_str());
    return false;
  }
  if (!userConfig.isObject()) userConfig = Json::Value(Json::objectValue);
  userConfig["onStart"] = Doc::completeOnStart(onStart);
  return true;
}

void UserConfigManager::setOnStartConfig(const Json::Value& onStart) {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  if (_setOnStartConfigLocked(onStart)) _publish(kConfigOnStart);
}

void UserConfigManager::setOnStartConfig(bool autoServoOn, int programIdx, int loadType) {
  // Built from nothing, so any further keys that "onStart" held before are dropped.
  Json::Value onStart(Json::objectValue);
  onStart["autoServoOn"] = autoServoOn;
  onStart["defProgConfig"]["onStartProgramIdx"] = programIdx;
  onStart["defProgConfig"]["onStartLoadType"] = loadType;
  setOnStartConfig(onStart);
}

void UserConfigManager::setOnStartConfigProgIdx(int programIdx) {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  // "onStart" and "defProgConfig" are objects or missing (null) here: every
  // setter checks them, and indexing a missing one creates an empty object.
  if (!userConfig.isObject()) userConfig = Json::Value(Json::objectValue);
  userConfig["onStart"]["defProgConfig"]["onStartProgramIdx"] = programIdx;
  _publish(kConfigOnStart);
}

// If slot 3 is in force and saving slot 5 fails, slot 3 comes back and listeners get two events,
// one for each change. configMutex is released before saveConfig runs, to respect the lock order.
bool UserConfigManager::saveOnStartConfigProgIdx(int programIdx) {
  Json::Value kept;
  {
    std::lock_guard<std::recursive_mutex> lock(configMutex);
    if (userConfig.isObject()) kept = userConfig["onStart"];
  }
  setOnStartConfigProgIdx(programIdx);
  if (saveConfig()) return true;
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  // Null means there was no "onStart" before; the member is removed again rather than stored as
  // null.
  if (kept.isNull()) {
    if (userConfig.isObject()) userConfig.removeMember("onStart");
  } else {
    userConfig["onStart"] = kept;
  }
  _publish(kConfigOnStart);
  return false;
}

void UserConfigManager::_setDIConfigLocked(const Json::Value& diConfig) {
  std::vector<std::string> refusals;
  if (!userConfig.isObject()) userConfig = Json::Value(Json::objectValue);
  // The list is filled in place while the array is returned, so the caller's lock must span both
  // for them to agree.
  userConfig["diConfig"] = Doc::takeDIConfig(diConfig, diConfigList, refusals);
  printRefusals(refusals);
}

void UserConfigManager::_setDOConfigLocked(const Json::Value& doConfig) {
  std::vector<std::string> refusals;
  if (!userConfig.isObject()) userConfig = Json::Value(Json::objectValue);
  userConfig["doConfig"] = Doc::takeDOConfig(doConfig, doConfigList, refusals);
  printRefusals(refusals);
}

void UserConfigManager::setDIConfig(const Json::Value& diConfig) {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  _setDIConfigLocked(diConfig);
  _publish(kConfigDI);
}

void UserConfigManager::setDOConfig(const Json::Value& doConfig) {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  _setDOConfigLocked(doConfig);
  _publish(kConfigDO);
}

Json::Value UserConfigManager::getUserConfig() const {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  // The returned copy is made before the lock is released.
  return userConfig;
}

std::vector<DIConfigInfo> UserConfigManager::getDIConfigList() const {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  return diConfigList;
}

std::vector<DOConfigInfo> UserConfigManager::getDOConfigList() const {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  return doConfigList;
}

// Calling the two getters in turn would let a setter in between them: going from 2 DI and 1 DO
// entries to 5 and 3, a reader could get 2 DI with 3 DO.
void UserConfigManager::copyConfigLists(std::vector<DIConfigInfo>& di, std::vector<DOConfigInfo>& dout) const {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  di = diConfigList;
  dout = doConfigList;
}

}  // namespace HRI
}  // namespace TOLMZorv
