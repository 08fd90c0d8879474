/*
 * Builds the surroundings of a pendant server under test: shared memory, a simulated arm and
 * drives whose answers a test sets. ServerRig derives from Rig, so these parts exist before the
 * server receives pointers to them and starts. Tests then change drive answers and shared memory
 * through the rig.
 */
#include "PendantRig.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/testing/TestEnvironment.h"

namespace PendantTest {

using namespace TOLMZorv;

FakeDrives::FakeDrives() {
  for (int j = 0; j < 6; ++j) {
    status[j] = 0x0237;
    error[j] = 0;
    // Joint index 0 gives "FW-1.07" and revision 'A'.
    firmware[j] = "FW-" + std::to_string(j + 1) + ".07";
    revision[j] = static_cast<char>('A' + j);
  }
}

bool FakeDrives::takeErrorCodeAndRestart(int busPosition, uint16_t& code) {
  // Counted before the throw, so failing calls count too.
  ++sdoCalls;
  if (sdoThrows) throw std::runtime_error("cannot lock mutex");
  // A held mutex cannot be taken again from here (it is not recursive).
  if (mutex.tryLock()) {
    // A successful tryLock means no thread held the mutex, the caller included.
    ++sdoCallsUnlocked;
    mutex.unlock();
  }
  if (busPosition < 0 || busPosition >= 8) return false;
  Request& r = _requests[busPosition];
  bool done = false;
  if (r.started) {
    ++r.age;
    done = r.delay >= 0 && r.age >= r.delay;
  }
  // Otherwise code keeps the caller's value.
  if (done) code = r.value;
  r.started = true;
  r.age = 0;
  return done;
}

// Takes the mutex itself, so the caller must not hold it; busPosition must be 0 to 7.
void FakeDrives::scriptSdo(int busPosition, int passes, uint16_t value) {
  Poco::FastMutex::ScopedLock lock(mutex);
  _requests[busPosition].delay = passes;
  _requests[busPosition].value = value;
}

Rig::Rig() {
  shm = std::make_unique<TOLMFramework::ShmemManager>(SharedData::kZorvShmBlock, SharedData::kZorvShmSize);
  ZorvSimulation::Vector6d q0;
  q0 << 0.1, -0.3, 0.9, 0.2, 0.5, -0.4;
  arm = std::make_unique<ZorvSimulation::HoldingArm>(q0);
}

Rig::~Rig() = default;

void Rig::setControlStatus(int index, uint8_t value) {
  // Relaxed order keeps the byte whole but orders no other writes.
  __atomic_store_n(shm->data + SharedData::kControlStatusOffset + index, value, __ATOMIC_RELAXED);
}

void Rig::setEmergencyCode(int32_t code) {
  __atomic_store_n(reinterpret_cast<int32_t*>(shm->data + SharedData::kEmergencyOffset), code, __ATOMIC_RELAXED);
}

ServerRig::ServerRig() {
  server = std::make_unique<HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
  server->controller = &controller();
  server->systemInterface = &drives;
  server->setZorvShmem(shm.get());
  server->startServer(0, 0, 0);
  // The port is known only once the server has started.
  port = server->localPort();
}

// Destroys the server while the parts it points to still exist.
ServerRig::~ServerRig() { server.reset(); }

}  // namespace PendantTest
