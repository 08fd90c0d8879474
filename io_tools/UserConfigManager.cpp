#include "io_tools/UserConfigManager.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "framework/EventGenerator.h"
#include "io_tools/UserConfigDocument.h"
#include "platform/AtomicFile.h"
#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

namespace Doc = UserConfigDocument;

namespace {

constexpr const char* kDruxoDir = "/home/user/Druxo/";
constexpr const char* kZorv7Dir = "/home/user/Druxo/Zorv7/";
constexpr const char* kConfigFile = "/home/user/Druxo/Zorv7/UserConfig.json";
constexpr const char* kFolderOwner = "user";
constexpr mode_t kFolderMode = 0771;

void printRefusals(const std::vector<std::string>& refusals) {
  for (const std::string& r : refusals) std::printf("UserConfigManager: %s\n", r.c_str());
}

// The file's text, "" when it cannot be read.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string() : text.str();
}

}  // namespace

UserConfigManager::UserConfigManager() : configFilePath(TOLMPlatform::Settings::path(kConfigFile)) { _makeFolders(); }

UserConfigManager::~UserConfigManager() {
  // A running DI/DO mapping handler is stopped here first, once it exists.
}

void UserConfigManager::_makeFolders() const {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  {
    char buffer[4096];
    passwd pw{};
    passwd* pwResult = nullptr;
    if (getpwnam_r(kFolderOwner, &pw, buffer, sizeof buffer, &pwResult) == 0 && pwResult) uid = pw.pw_uid;
    group gr{};
    group* grResult = nullptr;
    if (getgrnam_r(kFolderOwner, &gr, buffer, sizeof buffer, &grResult) == 0 && grResult) gid = gr.gr_gid;
  }
  for (const char* fixed : {kDruxoDir, kZorv7Dir}) {
    const std::string dir = TOLMPlatform::Settings::path(fixed);
    if (DIR* d = opendir(dir.c_str())) {
      closedir(d);
      continue;
    }
    // As the box has always done it: none of these steps reports a failure
    // (the user "user" may not exist; the owner then stays).
    (void)mkdir(dir.c_str(), kFolderMode);
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) (void)chown(dir.c_str(), uid, gid);
    (void)chmod(dir.c_str(), kFolderMode);
  }
}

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
  try {
    Json::Value root;
    parsed = Doc::parse(readText(configFilePath), root);
    if (!parsed) std::printf("UserConfigManager: There is no Config File.\n");
    if (parsed && !root.isNull() && !root.isObject()) {
      std::printf("UserConfigManager: %s is not a JSON object; the default configuration is used.\n",
                  configFilePath.c_str());
      root = Json::Value();
      parsed = false;
    }
    // A reload starts afresh: an "onStart" that cannot be taken gives the
    // default one, not whatever was there before.
    std::string why;
    if (root.isObject() && !Doc::checkOnStart(root["onStart"], &why)) {
      std::printf("UserConfigManager: %s; the default start-up settings are used.\n", why.c_str());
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
  return parsed;
}

bool UserConfigManager::saveConfig() {
  std::lock_guard<std::mutex> saving(_saveMutex);
  const std::string text = Doc::write(getUserConfig());
  _makeFolders();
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
    if (_setOnStartConfigLocked(config["onStart"])) _publish(kConfigOnStart);
    _setDIConfigLocked(config["diConfig"]);
    _publish(kConfigDI);
    _setDOConfigLocked(config["doConfig"]);
    _publish(kConfigDO);
  }
  std::printf("UserConfigManager: setJsonConfig()!\n");
}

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

void UserConfigManager::_setDIConfigLocked(const Json::Value& diConfig) {
  std::vector<std::string> refusals;
  if (!userConfig.isObject()) userConfig = Json::Value(Json::objectValue);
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

void UserConfigManager::copyConfigLists(std::vector<DIConfigInfo>& di, std::vector<DOConfigInfo>& dout) const {
  std::lock_guard<std::recursive_mutex> lock(configMutex);
  di = diConfigList;
  dout = doConfigList;
}

}  // namespace HRI
}  // namespace TOLMZorv
