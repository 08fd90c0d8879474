#pragma once
// The symbols a shared library exports, read from its dynamic symbol table:
// for the tests that a plug-in exports its manifest functions and nothing else.
#include <string>
#include <vector>

namespace ZorvTesting {

/// Names of the defined global, weak and unique symbols of the library's
/// dynamic symbol table (64-bit ELF), sorted; empty when the file is not one.
std::vector<std::string> exportedSymbols(const std::string& libraryPath);

}  // namespace ZorvTesting
