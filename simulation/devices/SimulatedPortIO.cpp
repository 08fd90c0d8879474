// The simulated Super-I/O chip as the default port I/O back-end (PortIO.h):
// this process's chip, which follows the emergency-stop button of the shared
// control block. Linked by the executables and plug-ins of every build
// without the real ports, and by the tests.
#include "platform/devices/PortIO.h"
#include "simulation/devices/SimulatedSuperIO.h"

TOLMPlatform::PortIO& TOLMPlatform::defaultPortIO() { return ZorvSimulation::SimulatedSuperIO::instance(); }
