#pragma once
// Installation settings: where the robot's files live, how shared objects are
// named and how long the fixed start-up waits are. Defaults are the control
// box's own; the environment overrides them so that tests (and a second
// controller on one machine) run in their own folders and namespaces:
//   ZORV_HOME_DIR      replaces the leading "/home/user" of every fixed path
//   ZORV_SHM_PREFIX    goes in front of every shared-memory, semaphore and
//                      message-queue name
//   ZORV_DELAY_SCALE   multiplies the long fixed waits of start-up and resets
//                      (default 1)
//   ZORV_MODBUS_HOST   host of the local Modbus TCP server (default 127.0.0.1)
//   ZORV_MODBUS_PORT   its TCP port (default 502)
//   ZORV_DCP_PORT      TCP port of the direct-control server (default 6066; 0 any)
//   ZORV_DCP_SERIAL_DEVICE  serial device of its RS-232 variant ("/dev/ttyS4")
//   ZORV_ETHERCAT_VENDOR_ID   EtherCAT vendor id of the arm's boards
//   ZORV_ETHERCAT_TOOL        absolute path of the EtherCAT master's tool
//   ZORV_OVERCURRENT_RESET_TOOL  absolute path of the drives' over-current
//                      reset tool in the system's program folder
//   ZORV_PENDANT_PORT  TCP port of the pendant server (default 6001; 0 any)
//   ZORV_PENDANT_BRIDGE_PORTS  the three loopback ports the pendant is reached
//                      on through the Android debug bridge ("6002,6003,6004")
//   ZORV_CYCLE_ANSWER_MS  how long a fatal signal's handler waits for the
//                      control cycle's emergency stop (default 50 ms)
// Settings are read when asked for, not cached: they are consulted at start-up
// and in command threads, never in the real-time cycle.
#include <string>

namespace TOLMPlatform {
namespace Settings {

/// The fixed home folder of the control box's user.
constexpr const char* kDefaultHomeDir = "/home/user";

/// The home folder in force ("/home/user" unless ZORV_HOME_DIR is set).
std::string homeDir();

/// A fixed path of the system with its leading "/home/user" replaced by homeDir().
/// Paths outside "/home/user" are returned unchanged.
std::string path(const std::string& fixedPath);

/// The prefix of shared-object names ("" unless ZORV_SHM_PREFIX is set).
std::string shmPrefix();

/// A POSIX object name ("/name" or "name") with the prefix put after the
/// leading '/': "/zorvSHM" -> "/<prefix>zorvSHM".
std::string objectName(const std::string& name);

/// A fixed start-up wait in seconds, scaled by ZORV_DELAY_SCALE.
double startupDelay(double seconds);

/// "/home/user/release/RobotSpecs/Zorv7/" under the home folder in force.
std::string robotSpecDir();

/// The box's own Modbus TCP server, which programs and tools reach.
constexpr const char* kDefaultModbusHost = "127.0.0.1";
constexpr int kDefaultModbusPort = 502;
/// Its host in force (ZORV_MODBUS_HOST, else 127.0.0.1).
std::string modbusHost();
/// Its port in force (ZORV_MODBUS_PORT when it is 1..65535, else 502).
int modbusPort();

/// TCP port of the direct-control server (ZORV_DCP_PORT when it is 0..65535,
/// else 6066; 0 lets the system choose a free port, which the server prints).
constexpr int kDefaultDcpPort = 6066;
int dcpPort();
/// Serial device of the direct-control protocol's RS-232 variant
/// (ZORV_DCP_SERIAL_DEVICE when it is an absolute path, else "/dev/ttyS4").
constexpr const char* kDefaultDcpSerialDevice = "/dev/ttyS4";
std::string dcpSerialDevice();
/// Vendor id used until the board maker's registered EtherCAT vendor id is
/// entered (ZORV_ETHERCAT_VENDOR_ID, decimal or 0x-hexadecimal).
constexpr unsigned kDefaultEthercatVendorId = 0x00000A5A;
/// The EtherCAT vendor id of every board of the arm.
unsigned ethercatVendorId();

/// Where the EtherCAT master's command-line tool is installed. Programs are
/// started from absolute paths only: a ZORV_ETHERCAT_TOOL that is not absolute
/// is ignored.
constexpr const char* kDefaultEthercatToolPath = "/usr/bin/ethercattool";
std::string ethercatToolPath();

/// The end-tool data reader,
/// "/home/user/release/TasksDeployment/ZorvReadEndToolData" under the home folder.
std::string endToolReaderPath();

/// The description of the simulated robot that the simulated bus and the
/// stand-in tools share, "/home/user/release/Simulation/SimulatedZorv7.txt"
/// under the home folder (absent on a control box).
std::string simulatedRobotFile();

/// The drives' over-current reset tool where the box installs it
/// (ZORV_OVERCURRENT_RESET_TOOL when it is an absolute path).
constexpr const char* kDefaultOverCurrentResetTool = "/usr/bin/TOLM_Drive_SDO_OverCurrent_RESET";
std::string overCurrentResetToolPath();
/// Its copy in the tool set,
/// "/home/user/release/Zorv7ToolSet/TOLM_Drive_SDO_OverCurrent_RESET" under the home folder.
std::string overCurrentResetToolSetPath();
/// The pendant link: its server port and the debug bridge's forwarded ports.
constexpr int kDefaultPendantPort = 6001;
constexpr int kDefaultPendantBridgePorts[3] = {6002, 6003, 6004};
/// The pendant server's port in force (ZORV_PENDANT_PORT when it is 0..65535).
int pendantPort();
/// Forwarded port i (0..2) in force (the i-th number of
/// ZORV_PENDANT_BRIDGE_PORTS when the text holds three ports 1..65535).
int pendantBridgePort(int i);
/// How long the handler of a fatal signal on another thread waits for the
/// control cycle to send the emergency stop before it sends it itself
/// (ZORV_CYCLE_ANSWER_MS when it is 1..60000), ms.
constexpr int kDefaultCycleAnswerMs = 50;
int cycleAnswerMs();
/// A server's port from `variable` (0..65535; 0 lets the system choose),
/// `fallback` when it is not set; a value that is not a port gives
/// `fallback` and the line "<owner> : VARIABLE="value" is not a port; using
/// N".
int portFromEnvironment(const char* variable, int fallback, const char* owner);

}  // namespace Settings
}  // namespace TOLMPlatform
