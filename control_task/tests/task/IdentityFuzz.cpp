#include "control_task/tests/task/IdentityFuzz.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "control_task/identity/RobotIdentityParsers.h"
#include "platform/Markup.h"

namespace TH = TOLMHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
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
      if (r.revision != (((r.major & ~8) == 1) ? 'C' : 'B')) std::abort();
      return true;
    }
    case 1: {
      TH::EndToolData d;
      if (!TH::parseEndToolOutput(text, d)) return false;
      if (d.status != 1 || d.zeroCount != 6 || d.serialNumber.empty()) std::abort();
      return true;
    }
    default: {
      CMarkup doc;
      const bool loaded = doc.SetDoc(text);
      if (reader == 2) {
        const TH::SerialNumberSpec s = TH::readSerialNumberDoc(doc, loaded);
        if (s.found && !s.root) std::abort();
        return s.found;
      }
      if (reader == 3) {
        const TH::ZeroPositionSpec z = TH::readZeroPositionDoc(doc, loaded);
        if (!z.root && (z.complete() || !z.refused.empty())) std::abort();
        return z.complete();
      }
      const TH::TorqueConstantSpec t = TH::readTorqueConstantDoc(doc, loaded);
      bool valid = t.loaded;
      for (const TH::TorqueConstantEntry& e : t.entries) {
        if (e.valueValid != (e.record.value > 0.0) || !std::isfinite(e.record.value)) std::abort();
        const int32_t rev = e.record.revision;
        if (rev != -1 && !(rev >= 'A' && rev <= 'Z')) std::abort();
        valid = valid && e.indexValid && e.valueValid;
      }
      return valid;
    }
  }
}
