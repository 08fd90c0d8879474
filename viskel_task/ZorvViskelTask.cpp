/*
 * Runs one streaming cycle per period: shared memory is copied into local records, the joint state
 * drives the model, and the resulting poses go out as a packet, after which the client's forces
 * are put on the model's bodies. Both servers hold a pointer to that same model. Construction
 * binds the shared blocks, configure() opens the ports, execute() does the periodic work and
 * cleanup() withdraws the ready flag before closing the connections. A stopped control task or a
 * simulation client that is not ready ends a period early, before the model is touched.
 */
#include "viskel_task/ZorvViskelTask.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/model/Zorv7Parameters.h"
#include "platform/Settings.h"

namespace SD = TOLMZorv::SharedData;
using TOLMHelper::SimulationForceRecord;

const int32_t ZorvViskelTask::_bodyIndexArray[7] = {0, 1, 2, 3, 4, 5, 6};

namespace {

// Addresses the single ready byte inside the status record, so that writing it leaves the
// neighbouring status bytes alone.
constexpr uint32_t kReadyByteOffset = SD::kRobotStatusOffset + offsetof(SD::RobotStatusRecord, simulationClientReady);

// "zorvSHM" as the control task made it. Without it the task cannot follow the
// arm: it goes on without the block and stops itself in its first period, so a
// missing block never takes the host down.
std::unique_ptr<TOLMFramework::ShmemManager> bindControlBlock(TOLMFramework::AbstractTask& task) {
  // The task argument is already usable here because the AbstractTask base is constructed before
  // the shm member whose initializer calls this.
  shmem* handle = task.acquireSharedData(SD::kZorvShmBlock, SD::kZorvShmSize);
  if (!handle) return nullptr;
  try {
    return std::make_unique<TOLMFramework::ShmemManager>(handle);
  } catch (const std::exception& e) {
    std::printf("ZorvViskelTask : \"%s\" cannot be used (%s)\n", SD::kZorvShmBlock, e.what());
    return nullptr;
  }
}

}  // namespace

ZorvViskelTask::ZorvViskelTask()
    : ZorvViskelTask(
          TOLMPlatform::Settings::portFromEnvironment(kSimulationPortVariable, kSimulationPort, "ZorvViskelTask"),
          TOLMPlatform::Settings::portFromEnvironment(kGraphicsPortVariable, kGraphicsPort, "ZorvViskelTask")) {}

// Members are initialized in their declared order, which places the model ahead of the two servers
// that take its address.
ZorvViskelTask::ZorvViskelTask(int simulationPort, int graphicsPort)
    : AbstractTask("Zorv7ViskelTask", TOLMHelper::Version("2.3.0"), TOLMHelper::Version("2.3.0"), "TOLM-Zorv7"),
      shm(bindControlBlock(*this)),
      model(TOLMZorv::Zorv7Parameters::streaming()),
      simulationServer(&model),
      graphicsServer(&model),
      simulationPort_(simulationPort),
      graphicsPort_(graphicsPort) {
  // Zeroed copies matter when the block is absent: controlTaskRunning then stays 0, and the first
  // execute() takes the stop branch.
  std::memset(&controlCopy, 0, sizeof(controlCopy));
  std::memset(&statusCopy, 0, sizeof(statusCopy));
  std::memcpy(simulationServer.bodyIndices, _bodyIndexArray, sizeof(_bodyIndexArray));
  std::memset(forces_, 0, sizeof(forces_));
  void* data = nullptr;
  if (acquireSharedDataPtr(SD::kShortCmdBlock, SD::kShortCmdSize, &data)) shortCmd = static_cast<unsigned char*>(data);
}

ZorvViskelTask::~ZorvViskelTask() = default;

void ZorvViskelTask::configure() { configured_ = startServers(); }

bool ZorvViskelTask::startServers() {
  try {
    if (!simulationServer.startServer(0, simulationPort_, 0)) {
      std::printf("ZorvViskelTask : Simulation server cannot be started.\n");
      return false;
    }
    // The port is read back from the socket because simulationPort_ may be 0, in which case the
    // system picks the number.
    std::printf("ZorvViskelTask : Simulation server started at IP of : %s on Port: %d\n",
                simulationServer.listeningAddressText().c_str(),
                static_cast<int>(simulationServer.GetSocket().address().port()));
    simulationServer.waitForConnection(0);
    if (!graphicsServer.startServer(0, graphicsPort_, 0)) {
      std::printf("ZorvViskelTask : Graphics server cannot be started.\n");
      return false;
    }
    std::printf("ZorvViskelTask : Graphics server started at IP of : %s on Port: %d\n",
                graphicsServer.listeningAddressText().c_str(),
                static_cast<int>(graphicsServer.GetSocket().address().port()));
    graphicsServer.waitForConnection(0);
    return true;
  } catch (const Poco::Exception&) {
    // A port in use raises NetException; other refusals of the network layer
    // (a port the user may not bind) end the same way rather than in the host.
    std::printf(
        "ZorvViskelTask : Simulation server or Graphics server cannot be initialized. Please try again after a few "
        "seconds of minutes.\n");
    return false;
  }
}

void ZorvViskelTask::writeSimulationClientReady(unsigned char value) {
  if (shm && shm->fits(kReadyByteOffset, 1)) __atomic_store_n(shm->data + kReadyByteOffset, value, __ATOMIC_RELAXED);
}

void ZorvViskelTask::execute() {
  if (shm && shm->fits(SD::kRobotControlOffset, sizeof(controlCopy)))
    std::memcpy(&controlCopy, shm->data + SD::kRobotControlOffset, sizeof(controlCopy));
  if (shm && shm->fits(SD::kRobotStatusOffset, sizeof(statusCopy)))
    std::memcpy(&statusCopy, shm->data + SD::kRobotStatusOffset, sizeof(statusCopy));

  if (statusCopy.controlTaskRunning == 0) {
    std::printf("ZorvViskelTask : Control Task was stopped. Stop also this Task.\n");
    stop();
    return;
  }

  // The shared flag is written only on a change of readiness, with readyReported remembering the
  // last value, and not in every period.
  if (!simulationServer.isReady()) {
    if (readyReported) {
      readyReported = false;
      writeSimulationClientReady(0);
    }
    return;
  }
  if (!readyReported) {
    readyReported = true;
    writeSimulationClientReady(1);
  }

  const unsigned char key = simulationServer.takeKey();
  // A key taken just as the client was lost is dropped, not forwarded.
  if (key != 0 && simulationServer.isReady()) {
    std::printf("Sim Key: 0x%x\n", key);
    if (shortCmd) {
      __atomic_store_n(&shortCmd[0], key, __ATOMIC_RELAXED);
      // The release store keeps the key write ahead of the flag, so a reader that loads the flag
      // with acquire and sees 1 also sees this key.
      __atomic_store_n(&shortCmd[1], static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    }
  }

  for (int j = 0; j < TOLMZorv::Zorv7::kDof; ++j) {
    model.q[j] = controlCopy.q[j];
    model.qdot[j] = controlCopy.qdot[j];
  }
  // Must run after the joints are copied and before the poses are packed, since the packet reads
  // the bodies' transforms.
  model.update(true);

  unsigned char* packet = simulationServer.packet;
  // Only the changing bytes are filled in: time at 3 to 6, then 48 bytes per body from 7. Body 2
  // starts at 7 + 96 = 103, and the seventh pose ends at 343, where the four tail bytes follow.
  TOLMHelper::ViskelWire::putFloat(packet + 3, static_cast<float>(controlCopy.time));
  for (int b = 0; b < TOLMZorv::Zorv7::kBodies; ++b)
    TOLMHelper::ViskelWire::putPose(packet + 7 + TOLMHelper::ViskelWire::kPoseBytes * b, model.bodies[b]->transform);
  // The period never waits for the receive thread taking or dropping the
  // client: a packet that meets that instant is left out.
  if (simulationServer.IsOpen()) simulationServer.WriteCommNoWait(packet, SimulationSocketZorv::kPosePacketSize);

  applyClientForces();
}

void ZorvViskelTask::applyClientForces() {
  // While the receive thread is changing the records, last period's copy stands.
  simulationServer.forceRecords(forces_);
  for (const SimulationForceRecord& rec : forces_) {
    if (rec.active == SimulationForceRecord::kNone) continue;
    // The index selects an element of model.bodies below, so a record outside 0 to kBodies - 1 is
    // skipped.
    if (rec.bodyIndex < 0 || rec.bodyIndex >= TOLMZorv::Zorv7::kBodies) continue;
    const Eigen::Vector3d p(rec.point[0], rec.point[1], rec.point[2]);
    const Eigen::Vector3d f(rec.force[0], rec.force[1], rec.force[2]);
    const Eigen::Vector3d m(rec.moment[0], rec.moment[1], rec.moment[2]);
    TOLMFoundation::Body& body = *model.bodies[rec.bodyIndex];
    body.extWrench.f() += f;
    // Moves the force to the body's origin by adding its lever-arm moment. With p = (0, 0, 0.5), f
    // = (10, 0, 0) and m = (0, 0, 2), the sum gains (0, 5, 2). Adding instead of assigning lets
    // several records act on one body.
    body.extWrench.m() += p.cross(f) + m;
    body.useExtWrench = true;
  }
}

void ZorvViskelTask::cleanup() {
  readyReported = false;
  writeSimulationClientReady(0);
  graphicsServer.CloseComm();
  graphicsServer.StopComm();
  simulationServer.CloseComm();
  simulationServer.StopComm();
  std::printf("ZorvViskelTask is cleaned up!\n");
  std::fflush(stdout);
}
