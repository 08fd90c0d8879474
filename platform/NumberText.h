#pragma once
// A number as a refusal line prints it: as %g does, with as many more
// significant digits (17 at most) as it takes to read back as exactly that
// number, so that a value just outside a bound never shows as the bound
// itself ("5000.001", not "5000"), while round values stay short ("0.5",
// "1e+308").
//
// Threads: any; nothing is shared and nothing is allocated.
namespace TOLMPlatform {

struct NumberText {
  explicit NumberText(double value);
  char text[32];
};

}  // namespace TOLMPlatform
