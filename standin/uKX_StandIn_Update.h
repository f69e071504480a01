// uKX_StandIn_Update.h - answers DoRequestUpdate as an update check of the file would.

#pragma once

#include "uKX_StandIn_MsgText.h"

#include <string>

namespace kx_standin {

// Reads (never writes or runs) aReply.FileName and, when aUpdateDir is set, the
// file of the same name there, and fills aReply's Body and entries. Slow for big
// files: call it where the caller may wait.
void CheckUpdate(TReply &aReply, const std::string &aUpdateDir);

} // namespace kx_standin
