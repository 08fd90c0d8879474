/*
 * Maps a drive's status word to a small state number through a switch on its low seven bits.
 */
#include "pendant/MotorStatus.h"

namespace TOLMZorv {
namespace Utils {

int getMotorStatusWordDesc(uint16_t statusWord) {
  switch (statusWord & 0x7F) {
    case 55: return 0;
    case 0:
    case 16:
    case 32:
    case 48: return 1;
    case 64:
    case 80:
    case 96:
    case 112: return 2;
    case 33:
    case 49: return 3;
    case 35:
    case 51: return 4;
    case 39: return 5;
    case 7:
    case 23: return 6;
    case 15:
    case 31:
    case 47:
    case 63: return 7;
    case 8:
    case 24:
    case 40:
    case 56: return 8;
    // Bit 0 decides for the values left over: 3 gives 8, 2 gives -1.
    default: return (statusWord & 0x1) ? 8 : -1;
  }
}

}  // namespace Utils
}  // namespace TOLMZorv
