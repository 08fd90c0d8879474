#pragma once
// The outside programs the pendant link runs: the Android debug bridge
// ("adb") and the EtherCAT master's command-line tool. Each is looked up on
// PATH and started through the platform's command runner as an argument
// vector, never through a shell, with a time-out after which it is killed.
// Results that the pendant link does not rely on are not reported.
//
// Threads: any; each call waits for its program.
#include <string>
#include <vector>

namespace TOLMZorv {
namespace HRI {
namespace PendantCommands {

/// The absolute path of the program `name` on PATH ("" when there is none).
std::string findOnPath(const std::string& name);

/// Runs argv[0] (looked up on PATH) with argv[1..], waiting at most
/// `timeoutSeconds`. With `output` given, what it prints on standard output is
/// kept there (at most 1 MiB), otherwise it goes to the controller's standard
/// output. False when it could not be started.
bool run(const std::vector<std::string>& argv, std::string* output = nullptr, double timeoutSeconds = 10.0);

/// "adb devices": false when the tool could not be started; its output.
bool adbDevices(std::string& output);
/// "adb forward tcp:P tcp:P" (local port P to the device's port P); false
/// when the tool could not be started.
bool adbForward(int port);
/// "sudo adb kill-server".
void adbKillServer();
/// "sudo ethercattool download -p<busPosition> -t uint32 0x60fe 0x2 <value>":
/// value "0x0" holds the drive's brake, "0xAAAA" releases it.
void setDriveBrake(int busPosition, bool hold);

}  // namespace PendantCommands
}  // namespace HRI
}  // namespace TOLMZorv
