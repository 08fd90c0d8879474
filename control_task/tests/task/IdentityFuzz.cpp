/*
 * Feeds arbitrary bytes to one of five identity readers and aborts as soon as a result breaks a
 * rule. Two readers take the bytes as text; for the other three the bytes first become a
 * robot-spec file, which is then read back through its path. Where a refusal is checked for side
 * effects, the record holds known values beforehand, either its defaults or marks set here. The
 * returned bool only tells taken from refused, since a broken rule does not return.
 */
#include "control_task/tests/task/IdentityFuzz.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "control_task/identity/DriveBounds.h"
#include "control_task/identity/IdentityFiles.h"
#include "control_task/identity/RobotIdentityParsers.h"

namespace TH = TOLMHelper;
namespace Files = TOLMHelper::IdentityFiles;

namespace {

/// The bytes as the robot-spec file `name`; its path.
std::string writeSpec(const char* name, const std::string& bytes) {
  const std::string path = Files::path(name);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is tested after the close, so a failed open, write or final flush ends the run here
  // instead of letting a reader judge a file that is not the input.
  if (!out) std::abort();
  return path;
}

/// What every reader's outcome holds: a refusal or a damage says why and
/// names the file.
void checkOutcome(const TH::ParameterFileLoad& load, const std::string& path) {
  if (load.refused && load.reason.compare(0, path.size(), path) != 0) std::abort();
  if (load.damaged && load.damage.empty()) std::abort();
  if (!load.loaded && !load.damaged) std::abort();  // the file is there
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder keeps the selector within 0 to 4: a first byte of 7 picks reader 2, the
  // serial-number file.
  checkIdentityInput(data[0] % 5, reinterpret_cast<const char*>(data + 1), size - 1);
  return 0;
}

bool checkIdentityInput(int reader, const char* data, size_t size) {
  const std::string text(data, size);
  switch (reader) {
    case 0: {
      TH::FirmwareRecord r;
      if (!TH::parseFirmwareText(text, r)) {
        if (r.text != "0.00" || r.revision != 'X') std::abort();  // a refused text changes nothing
        return false;
      }
      if (r.text.find_first_of("\r\n") != std::string::npos || r.major < 0 || r.minor < 0) std::abort();
      // Masking out the 8 makes majors 1 and 9 both give 1 and so 'C'; 2 and 17 stay as they are
      // and give 'B'.
      if (r.revision != (((r.major & ~8) == 1) ? 'C' : 'B')) std::abort();
      return true;
    }
    case 1: {
      TH::EndToolData d;
      if (!TH::parseEndToolOutput(text, d)) return false;
      if (d.status != 1 || d.zeroCount != 6 || d.serialNumber.empty()) std::abort();
      return true;
    }
    case 2: {
      const std::string path = writeSpec(Files::kSerialNumberFile, text);
      TH::SerialNumberRecord s;
      s.value = "before";
      const TH::ParameterFileLoad load = Files::readSerialNumber(path, s);
      checkOutcome(load, path);
      if (load.refused) std::abort();  // nothing of it is bounded
      if (!Files::taken(load) && (s.found || s.value != "before")) std::abort();
      return Files::taken(load) && s.found;
    }
    case 3: {
      const std::string path = writeSpec(Files::kZeroPositionFile, text);
      TH::ZeroPositions z;
      // The marks 7 to 12 differ from each other and from zero, so a partly stored or cleared
      // record is caught below.
      for (int j = 0; j < 6; ++j) z.counts[j] = 7 + j;
      const TH::ParameterFileLoad load = Files::readZeroPositions(path, z);
      checkOutcome(load, path);
      if (!Files::taken(load)) {
        for (int j = 0; j < 6; ++j)
          if (z.counts[j] != 7 + j) std::abort();
        return false;
      }
      // Six set bits, one for each joint: a taken file must have supplied every row.
      if (load.rowMask != 0x3Fu) std::abort();
      for (int j = 0; j < 6; ++j)
        if (TOLMZorv::DriveBounds::checkZeroPosition(j, z.counts[j]).refused()) std::abort();
      return true;
    }
    default: {
      const std::string path = writeSpec(Files::kTorqueConstantFile, text);
      TH::TorqueConstants t;
      const TH::ParameterFileLoad load = Files::readTorqueConstants(path, t);
      checkOutcome(load, path);
      if (!Files::taken(load)) {
        for (const TH::TorqueConstantRecord& r : t.joint)
          if (r.power != -1 || r.revision != 'X' || r.value != 1.0) std::abort();
        return false;
      }
      for (int j = 0; j < 6; ++j) {
        const TH::TorqueConstantRecord& r = t.joint[j];
        if (TOLMZorv::DriveBounds::checkTorqueValue(j, r.value).refused()) std::abort();
        // A taken file may still lack a revision letter for a joint, which is then kept as -1.
        if (r.revision != -1 && !(r.revision >= 'A' && r.revision <= 'Z')) std::abort();
      }
      return true;
    }
  }
}
