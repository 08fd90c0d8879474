#pragma once
// The tuner's private state, for tests that set up a situation its operations
// cannot be driven into from outside.
#include <mutex>

#include "services/tuning/CollisionThresholdTuner.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

class CollisionThresholdTunerProbe {
 public:
  /// The lock of the tuner's operations (the tuning run holds it through a
  /// calculation; the real-time cycle must not wait for it).
  static std::mutex& operationLock(CollisionThresholdTuner& tuner) { return tuner._opMutex; }
};

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
