#pragma once
#include <cstdint>

namespace TOLMZorv {
namespace Utils {

/// The drive state a CiA 402 status word (0x6041) reports, from its low 7 bits:
///   0 operation enabled (voltage enabled)   1 not ready to switch on
///   2 switch on disabled                    3 ready to switch on
///   4 switched on                           5 operation enabled, no voltage bit
///   6 quick stop active                     7 fault reaction active
///   8 fault (also any other word with bit 0 set)
///  -1 not interpretable
int getMotorStatusWordDesc(uint16_t statusWord);

}  // namespace Utils
}  // namespace TOLMZorv
