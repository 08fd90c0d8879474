/*
 * Moves whole programs as JSON between the slot files and memory, with a build on both ways.
 * Loading parses the file, builds it and hands the program to the caller; saving builds the JSON
 * as a trial, drops the result and then writes the JSON itself. Both finish by storing the slot's
 * info, or a null value when parsing or building fails, and the info getter copies that out later.
 * The paths are set in the constructor and only read afterwards.
 */
#include "programs/DefaultProgramManager.h"

#include <json/writer.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "io_tools/JsonText.h"
#include "io_tools/PendantFolders.h"
#include "platform/AtomicFile.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::Program;

namespace {

// Reals are written with six significant digits: 0.123456789 becomes 0.123457, so a program read
// back may differ from the saved one in its later digits. Null values are written as null, not
// left out.
std::string writeJson(const Json::Value& json) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["dropNullPlaceholders"] = false;
  builder["precision"] = 6;
  return Json::writeString(builder, json);
}

}  // namespace

DefaultProgramManager::DefaultProgramManager() {
  makePendantFolders();
  const std::string folder = pendantFolder();
  _slotPath[0] = folder + "DefaultProgram.json";
  for (int i = 1; i < kSlotCount; ++i) _slotPath[i] = folder + "DefaultProgram" + std::to_string(i) + ".json";
}

// An "info" that is present is returned as it stands, whatever its kind; the made-up one, such as
// "DefaultProgram3" for slot 3, needs the key to be absent. The object test comes first because
// isMember raises an error on an array or a number.
Json::Value DefaultProgramManager::_infoOf(int idx, const Json::Value& json) {
  if (json.isObject() && json.isMember("info")) return json["info"];
  Json::Value info(Json::objectValue);
  info["name"] = "DefaultProgram" + std::to_string(idx);
  info["robotVersion"] = "2.3.0";
  info["druxoVersion"] = "Unknown";
  info["date"] = "Unknown";
  return info;
}

void DefaultProgramManager::_setInfo(int idx, const Json::Value& info) {
  std::lock_guard<std::mutex> lock(_infoMutex);
  _slotInfo[idx] = info;
}

// `program` must come in as null or as a program made with new: it is deleted before even the
// index is looked at.
bool DefaultProgramManager::loadDefaultProgram(int idx, Program*& program, Json::Value& json) {
  delete program;
  program = nullptr;
  json = Json::Value();
  if (!_validIndex(idx)) return false;

  // A slot file that cannot be read or parsed, whatever the reason, is
  // dropped without a message: the slot is empty. So is one that parses to
  // something other than an object ("null" would build an empty program).
  if (readJsonFile(_slotPath[idx], json).state != JsonFileState::kRead || !json.isObject()) {
    json = Json::Value();
    // Clears what an earlier load left, so the info does not outlive a file that has gone or
    // become unreadable.
    _setInfo(idx, Json::Value());
    return false;
  }
  std::string error;
  program = Program::Builder::createProgram(json, error);
  if (program == nullptr) {
    _setInfo(idx, Json::Value());
    std::printf("DefaultProgramManager: There is no Default program [%d] file or JSON Parse failed.\n", idx);
    return false;
  }
  _setInfo(idx, _infoOf(idx, json));
  if (json.isObject()) json.removeMember("idx");
  return true;
}

void DefaultProgramManager::loadDefaultProgramList() {
  for (int idx = 0; idx < kSlotCount; ++idx) {
    Program* program = nullptr;
    Json::Value json;
    loadDefaultProgram(idx, program, json);
    // The program was needed only to see whether the slot builds. After a failed load the pointer
    // is null, and deleting null does nothing.
    delete program;
  }
}

Json::Value DefaultProgramManager::getDefaultProgramInfo(int idx) const {
  if (!_validIndex(idx)) {
    std::printf("DefaultProgramManager: getDefaultProgramInfo() - Invalid Index!\n");
    throw std::runtime_error("Invalid Index");
  }
  // The returned copy is made before the lock is released, so _setInfo cannot change the value
  // halfway through.
  std::lock_guard<std::mutex> lock(_infoMutex);
  return _slotInfo[idx];
}

bool DefaultProgramManager::saveDefaultProgram(int idx, const Json::Value& json) {
  if (!_validIndex(idx)) {
    std::printf("DefaultProgramManager: saveDefaultProgram() - Invalid Index!\n");
    return false;
  }
  std::string error;
  std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
  if (!program) {
    _setInfo(idx, Json::Value());
    std::printf("DefaultProgramManager: Default program [%d] Save Failed. Fail to parse JSON Object.\n", idx);
    return false;
  }
  // The trial build has answered its question, so its memory is given back before the file work.
  program.reset();
  // The slot may be the power-up program: a failed or interrupted write must
  // leave the old file whole, and success is told only once the file is on
  // the disk.
  makePendantFolders();
  const TOLMPlatform::AtomicWriteResult written = TOLMPlatform::writeFileAtomically(_slotPath[idx], writeJson(json));
  if (!written) {
    std::printf("DefaultProgramManager: Default program [%d] Save Failed. %s\n", idx, written.error.c_str());
    return false;
  }
  // Set after the write has succeeded, so new info is not shown for a program that did not reach
  // the disk.
  _setInfo(idx, _infoOf(idx, json));
  std::printf("DefaultProgramManager: Saving Default Program [%d] is successfully finished.\n", idx);
  return true;
}

bool DefaultProgramManager::saveDefaultProgram(int idx, const std::string& text) {
  if (!_validIndex(idx)) {
    std::printf("DefaultProgramManager: saveDefaultProgram() - Invalid Index!\n");
    return false;
  }
  Json::Value json;
  if (!parseJsonText(text, json)) {
    _setInfo(idx, Json::Value());
    std::printf("DefaultProgramManager: Default program [%d] Save Failed. Fail to parse JSON String.\n", idx);
    return false;
  }
  return saveDefaultProgram(idx, json);
}

}  // namespace HRI
}  // namespace TOLMZorv
