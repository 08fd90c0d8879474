#pragma once
#include <cstddef>
#include <cstdint>

/// Fuzz entry of the event handler's two inputs from outside its own code.
/// Byte 0 chooses: even, the rest is written into the shared-memory command
/// block (requests and arguments) and one pass of the command loop runs; odd,
/// the rest is cut into event records handed to the bus subscriber one after
/// another. After each, the records and the controller are checked against
/// the handler's rules. Aborts on a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/// The same; the command served (its code), -1 when no request was set, or
/// -2 for an event input.
int checkEventHandlerInput(const uint8_t* data, size_t size);
