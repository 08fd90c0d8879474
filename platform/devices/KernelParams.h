#pragma once
// Machine-wide kernel parameters (the control task sets the socket-buffer
// defaults and maxima). The stand-in that every default build uses records
// each setting and prints it, and writes nothing: tests and CI run as root on
// machines whose settings are not ours to change. The build option
// ZORV_WRITE_KERNEL_PARAMS, for the control box, writes the six socket-buffer
// settings to /proc/sys directly (no shell); any other name is refused.
//
// Threads: any; the record is guarded.
#include <string>
#include <vector>

namespace TOLMPlatform {
namespace KernelParams {

struct Setting {
  std::string name;   ///< e.g. "net.core.rmem_default"
  std::string value;  ///< e.g. "262144" or "262144 262144 4194304"
};

/// Sets one parameter: true when it was taken (recorded by the stand-in,
/// written by the procfs writer).
bool set(const std::string& name, const std::string& value);
/// Settings taken so far, in order.
std::vector<Setting> recorded();
void clearRecorded();
/// Whether this build writes to /proc/sys.
bool writesProcfs();

}  // namespace KernelParams
}  // namespace TOLMPlatform
