#pragma once
// The outside programs the pendant link runs: the Android debug bridge
// ("adb") and the EtherCAT master's command-line tool. Each is started as an
// argument vector found on PATH, never through a shell, with no descriptor of
// the controller open in it (the debug bridge's daemon outlives the call and
// must not keep the pendant's port), standard input from /dev/null and a
// time-out after which it is killed. Results that the pendant link does not
// rely on are not reported.
//
// Threads: any; each call waits for its program.
#include <string>
#include <vector>

namespace TOLMZorv {
namespace HRI {
namespace PendantCommands {

/// Runs argv[0] (looked up on PATH) with argv[1..], waiting at most
/// `timeoutSeconds`. With `output` given, what it prints on standard output is
/// kept there (at most 1 MiB), otherwise it goes to the controller's standard
/// output. The exit status, or -1 when it could not be started or was killed.
int run(const std::vector<std::string>& argv, std::string* output = nullptr, double timeoutSeconds = 10.0);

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
