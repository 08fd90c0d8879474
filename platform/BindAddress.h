#pragma once
// The address the TCP servers listen on, a setting of the settings module
// (platform/Settings.h, whose other settings it joins; implemented in
// Settings.cpp, the check of the address in BindAddress.cpp):
//   ZORV_BIND_ADDRESS  IPv4 address in dotted form (default: all interfaces)
#include <cstdint>
#include <string>

namespace TOLMPlatform {
namespace Settings {

/// True with the address in `address` (network byte order; 0.0.0.0, all
/// interfaces, when the variable is not set); false for a value that is not a
/// dotted IPv4 address, which no server takes for all interfaces: it does not
/// start.
bool bindAddress(uint32_t& address);
/// The same as text: "0.0.0.0" when not set, else the variable's text.
std::string bindAddressText();
/// Whether a server can listen on that address: true, or false with the
/// reason in `why` ("is not an IPv4 address", "is not an address of this
/// machine", or the system's text for another refusal). Binds a socket to
/// the address on a port the system chooses and closes it: no packet leaves.
bool bindAddressUsable(std::string& why);

}  // namespace Settings
}  // namespace TOLMPlatform
