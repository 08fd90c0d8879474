#pragma once
// Fuzz entries of the readers of the pendant folder's program and tool files:
// the bytes become the file, which is read the way the system reads it, and
// what the reader left is checked. Abort on a broken rule; an exception that
// leaves a reader aborts as well.
#include <cstddef>
#include <cstdint>

namespace PendantFileFuzz {

/// The bytes as default-program slot 3, loaded as the start-up loads a slot:
/// a refused load leaves no program and an empty slot; a taken one a program,
/// its JSON without "idx" and the slot's info. True when a program was built.
bool checkSlotFile(const uint8_t* data, size_t size);

/// The bytes as "ToolsInfo.json", read by the tool manager: a file that is
/// refused leaves the tool set as it was; one that is taken becomes the kept
/// tool list. True when it was taken.
bool checkToolsFile(const uint8_t* data, size_t size);

}  // namespace PendantFileFuzz
