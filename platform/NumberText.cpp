#include "platform/NumberText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace TOLMPlatform {

NumberText::NumberText(double value) {
  if (!std::isfinite(value)) {
    std::snprintf(text, sizeof text, "%g", value);
    return;
  }
  // From %g's own 6 digits (so that 5000 stays "5000", not "5e+03") up to 17,
  // which always read back exactly.
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) return;
  }
}

}  // namespace TOLMPlatform
