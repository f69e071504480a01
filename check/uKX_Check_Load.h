// uKX_Check_Load.h - finding and loading the library under test, and saying
// plainly why it cannot be loaded.

#pragma once

#include "uKX_Check_Platform.h"

#include <string>

namespace kx_check {

using platform::TEntryFunction;

struct TLocated
{
    std::string Path;  // absolute path of the file that loaded, when Error is empty
    std::string Error; // "not found: ...", "no such symbol: ...", "wrong architecture: ...", "missing dependency: ..."
};

// Loads the library in a throw-away child process (its constructors may crash
// or hang) and reports where it is. aOption is --library's value, or empty for
// the program's own search (LD_LIBRARY_PATH, then beside this executable, on
// Windows beside this executable, then PATH).
TLocated LocateLibrary(const std::string &aOption, double aTimeoutSeconds);

// In a case's process: load aPath and take the entry function. Null with aError set on failure.
TEntryFunction OpenLibrary(const std::string &aPath, std::string &aError);

} // namespace kx_check
