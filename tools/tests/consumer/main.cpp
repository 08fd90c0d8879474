// An outside program against the installed system: the chief header of every
// library, and one function of each kept, so that the linker takes code from
// every library and must find all that code needs through find_package(Zorv).
#include <cstddef>
#include <cstdio>
#include <typeinfo>

#include "control_task/ZorvControlTask.h"
#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "foundation/lp/qpOASESWrapper.h"
#include "framework/Version.h"
#include "io_tools/SmartIOManager.h"
#include "logging_task/ZorvLoggingTask.h"
#include "pendant/SystemInterfaceHardware.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/Settings.h"
#include "platform/devices/PortIO.h"
#include "programs/ProgramManager.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tuning/CollisionThresholdTuner.h"
#include "simulation/armsim/ArmSimulator.h"
#include "simulation/armsim/ClosedLoop.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimulatedRobot.h"
#include "viskel_task/ZorvViskelTask.h"

namespace {

// Writes the pointer's bytes where the compiler must assume someone reads
// them: the function (or type record) it points to is linked in.
template <typename T>
void keep(T pointer) {
  static volatile unsigned char sink[sizeof(T)];
  const auto* bytes = reinterpret_cast<const unsigned char*>(&pointer);
  for (std::size_t i = 0; i < sizeof(T); ++i) sink[i] = bytes[i];
}

}  // namespace

int main() {
  // platform/devices, simulation/devices, simulation/simrobot, simulation/armsim, simulation/ethercat
  keep(&TOLMPlatform::portIO);
  keep(&ZorvSimulation::SimulatedSuperIO::instance);
  keep(&ZorvSimulation::SimulatedRobot::toText);
  keep(&ZorvSimulation::ArmSimulator::step);
  keep(&ZorvSimulation::ClosedLoop::tick);
  keep(&ZorvSimulation::SimulatedBus::attachControlBlock);
  // controller, io_tools, programs
  keep(&TOLMZorv::ZorvController::initController);
  keep(&TOLMZorv::HRI::SmartIOManager::printIOState);
  keep(&TOLMZorv::HRI::ProgramManager::releaseCurrentProgram);
  // control_task: the hardware layer, the hardware interface, the task
  keep(&TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7::copyInputs);
  keep(&TOLMHelper::SystemInterfaceZorv7::readFirmwareVersions);
  keep(&TOLMZorv::ZorvControlTask::postDriveMonitorEvent);
  // pendant, with its view of the hardware interface
  keep(&TOLMZorv::HRI::TOLMGUISocket::setZorvShmem);
  keep(&typeid(TOLMZorv::HRI::SystemInterfaceHardware));
  // services: the direct-control server, the collision tuning, the event handler
  keep(&TOLMZorv::Service::DedicatedTCPServer::serveSocket);
  keep(&TOLMZorv::Service::AutoTuning::CollisionThresholdTuner::startTuning);
  keep(&TOLMZorv::Service::ZorvEventHandler::startHandler);
  // logging_task, viskel_task
  keep(&typeid(ZorvLoggingTask));
  keep(&ZorvViskelTask::startServers);

  // framework, foundation, platform: run.
  TOLMHelper::Version v("2.3.0");
  TOLMMotion::qpOASESWrapper<2, 19> lp;
  (void)lp;
  std::printf("%d.%d.%d %s\n", v.major, v.minor, v.patch, TOLMPlatform::Settings::robotSpecDir().c_str());
  return v.minor == 3 ? 0 : 1;
}
