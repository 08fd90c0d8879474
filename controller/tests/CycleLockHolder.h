#pragma once
// A command thread that claims the controller's state (as a command run on its own thread while no cycle runs does)
// until the test lets go, for the tests that show the real-time side never waits for it (lets go by itself after 5 s,
// as every LockHolder does).
#include "controller/ZorvController.h"
#include "platform/testing/LockHolder.h"

namespace ZorvTesting {

class CycleLockHolder : public LockHolder {
 public:
  explicit CycleLockHolder(TOLMZorv::ZorvController& c) : LockHolder(c.cycleState) {}
};

}  // namespace ZorvTesting
