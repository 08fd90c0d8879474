/*
 * Checks that Version splits a string into three numbers and a trailing text: a part that is
 * missing, not numeric or too large reads as 0, and a fourth number is dropped.
 */
#include "framework/Version.h"

#include <gtest/gtest.h>

using TOLMHelper::Version;

TEST(Version, ParsesNumbersAndText) {
  struct Case {
    const char* text;
    int major, minor, patch;
    const char* rest;
  } cases[] = {
      {"2.3.0", 2, 3, 0, ""},
      {"4.7-beta", 4, 7, 0, "beta"},
      {"1.2.3.4", 1, 2, 3, ""},
      {"x.5.y", 0, 5, 0, ""},
      {"", 0, 0, 0, ""},
      {"7", 7, 0, 0, ""},
      {"1.2-rc-1", 1, 2, 0, "rc-1"},
      {"99999999999.1", 0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    Version v(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.text, c.rest) << c.text;
  }
}
