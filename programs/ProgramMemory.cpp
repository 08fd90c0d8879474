#include "programs/ProgramMemory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
