#pragma once
// The IO exchange of one real-time cycle as the control task makes it: the IO
// module's input bytes and words into the image, the outputs back into its
// output image and the end-tool board's output byte. Shared by the
// no-allocation test and the benchmark.
#include <cstdint>

#include "io_tools/SmartIOManager.h"

namespace ZorvTesting {

struct IoModuleInputs {
  uint8_t di0to7 = 0;       // 6100:03
  uint8_t di8to15 = 0;      // 6100:04
  uint8_t di16to19 = 0;     // low four bits of 6100:02
  uint16_t ai[2] = {0, 0};  // 6100:05, 6100:06
};

struct IoModuleOutputs {
  uint8_t do0to7 = 0;       // 7100:03
  uint8_t do8to15 = 0;      // 7100:04
  uint8_t do16to19 = 0;     // low four bits of 7100:02
  uint16_t ao[2] = {0, 0};  // 7100:05, 7100:06
  uint8_t endTool = 0;      // end-tool board 7000:02, bits 0..3
};

inline void cycleIoExchange(TOLMZorv::HRI::SmartIOManager& io, const IoModuleInputs& in, IoModuleOutputs& out) {
  io.setSmartDIBits(&in.di0to7, 0, 8);
  io.setSmartDIBits(&in.di8to15, 8, 8);
  io.setSmartDIBits(&in.di16to19, 16, 4);
  io.setSmartAIPtr(in.ai, 0, 2);
  io.getSmartDOBits(&out.do0to7, 0, 8);
  io.getSmartDOBits(&out.do8to15, 8, 8);
  io.getSmartDOBits(&out.do16to19, 16, 4);
  io.getSmartAOPtr(out.ao, 0, 2);
  io.getEndToolDOBits(&out.endTool);
}

}  // namespace ZorvTesting
