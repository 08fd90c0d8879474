#include <cstdio>

#include "foundation/qpOASESWrapper.h"
#include "framework/Version.h"
#include "platform/Settings.h"

int main() {
  TOLMHelper::Version v("2.3.0");
  TOLMMotion::qpOASESWrapper<2, 19> lp;
  (void)lp;
  std::printf("%d.%d.%d %s\n", v.major, v.minor, v.patch, TOLMPlatform::Settings::robotSpecDir().c_str());
  return v.minor == 3 ? 0 : 1;
}
