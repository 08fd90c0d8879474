#pragma once
#include <cstdint>
#include <string>

namespace TOLMHelper {

/// A version "major.minor.patch[-text]".
struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  std::string text;  ///< what follows the first '-', empty when there is none

  Version() = default;
  /// Parses a version text; pieces that are not numbers read as 0.
  explicit Version(const std::string& versionText);
};

}  // namespace TOLMHelper
