// The refusal lines' numbers: short where the value is short, exact where a
// value lies a hair beyond a bound.
#include "platform/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using TOLMPlatform::NumberText;

// Short does not mean the fewest digits possible: 5e-324 would read back as denorm_min too, yet
// six significant digits are expected. The neighbour of 5000 lies about 9.1e-13 above it and needs
// sixteen digits to stay apart from 5000.
TEST(NumberText, PrintsAsFewDigitsAsReadBackExactly) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5000.001, "5000.001"},
      {5000.0, "5000"},
      {std::nextafter(5000.0, 1e9), "5000.000000000001"},
      {214.5 * 0.017453292519943295 * 57.29577951308232, "214.50000000000003"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e-300, "1e-300"},
      {1e308, "1e+308"},
      {-12.566370614359172, "-12.566370614359172"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::denorm_min(), "4.94066e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_STREQ(NumberText(c.value).text, c.text) << c.text;
  EXPECT_STREQ(NumberText(std::nan("")).text, "nan");
}

TEST(NumberText, EveryFiniteValueReadsBack) {
  // Random bit patterns cover every exponent, subnormals included.
  const unsigned seed = 20240607;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int n = 0; n < 20000; ++n) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // A NaN compares unequal even to itself, so the check below could not hold for it; about 1
    // pattern in 2048 is skipped.
    if (!std::isfinite(v)) continue;
    const NumberText t(v);
    ASSERT_EQ(std::strtod(t.text, nullptr), v) << t.text;
    // The longest text is a sign, 17 digits with a point, and an exponent such as e-308: 1 + 18 +
    // 5 = 24 characters.
    ASSERT_LE(std::strlen(t.text), 24u) << t.text;
  }
}

}  // namespace
