/*
 * Writes the input bytes to the path a pendant file reader uses, lets the process-wide manager
 * load them and compares the outcome with the rules for a taken or refused file. Both entries
 * create the folder, write the file and then load it; a broken rule ends in fail(), which aborts
 * so that the fuzzer records the input. The managers keep their state from one input to the next.
 */
#include "programs/tests/fuzz/PendantFileFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "io_tools/JsonText.h"
#include "io_tools/ToolManager.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"

namespace PendantFileFuzz {

namespace {

using TOLMZorv::HRI::DefaultProgramManager;
using TOLMZorv::HRI::ToolManager;
using TOLMZorv::HRI::RobotProgram::Program;

void fail(const char* rule) {
  std::fprintf(stderr, "PendantFileFuzz: broken rule: %s\n", rule);
  std::abort();
}
// Unlike assert, it stays active in builds with NDEBUG and prints the text of the condition.
#define check(condition) ((condition) ? (void)0 : fail(#condition))

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a failed write shows in the stream state checked next.
  out.close();
  check(static_cast<bool>(out));
}

/// The pendant folder may not be there yet (a fresh home folder; the
/// managers make theirs one level at a time or on a first save).
void makeFolderOf(const std::string& path) {
  // An error is not reported here; if the folder is missing, writeBytes() fails its check.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
}

}  // namespace

bool checkSlotFile(const uint8_t* data, size_t size) {
  constexpr int kSlot = 3;
  DefaultProgramManager& slots = *DefaultProgramManager::getInstance();
  makeFolderOf(slots.slotPath(kSlot));
  writeBytes(slots.slotPath(kSlot), data, size);
  Program* program = nullptr;
  Json::Value json;
  const bool loaded = slots.loadDefaultProgram(kSlot, program, json);
  // The caller owns the loaded program, so it is freed on both return paths.
  std::unique_ptr<Program> owned(program);
  const Json::Value info = slots.getDefaultProgramInfo(kSlot);
  if (!loaded) {
    check(program == nullptr);
    check(info.isNull());
    return false;
  }
  check(program != nullptr);
  check(json.isObject() && !json.isMember("idx"));
  // A slot's info is its "info" as given (even null), else a made-up one.
  if (json.isMember("info"))
    check(info == json["info"]);
  else
    check(info.isObject() && info.isMember("name"));
  return true;
}

bool checkToolsFile(const uint8_t* data, size_t size) {
  ToolManager& tools = *ToolManager::getInstance();
  makeFolderOf(tools.toolsFilePath);
  writeBytes(tools.toolsFilePath, data, size);
  // Holds what earlier inputs left, which a refused file must not change.
  const Json::Value before = tools.getToolsJson();
  const bool taken = tools.loadToolsJson();
  if (!taken) {
    check(tools.getToolsJson() == before);
    return false;
  }
  Json::Value parsed;
  check(TOLMZorv::HRI::parseJsonText(std::string(reinterpret_cast<const char*>(data), size), parsed));
  check(tools.getToolsJson() == parsed);
  return true;
}

}  // namespace PendantFileFuzz
