#pragma once

#include <QString>

// Which message-client library the program drives: the file that provided
// KX_MsgClientIntf when the program was loaded. A mistyped LD_LIBRARY_PATH
// silently binds the stand-in instead of the library meant, so the program
// names the file where a user sees it: in --version, on stderr at start and
// in the main window.

// The absolute path of that file, or an empty string where it cannot be told.
QString KX_LoadedLibraryPath();

// "library: <path>", or "library: unknown" where it cannot be told.
QString KX_LoadedLibraryLine();
