// uKX_Check_Bench.h - login round trips and throughput through the library,
// beside the same hand-off between two bare threads.

#pragma once

#include "uKX_Check_Load.h"

namespace kx_check {

// In a process of its own: prints the figures to stdout. Returns the exit status
// (1 when replies went missing).
int RunBench(TEntryFunction aEntry, long aCount, double aReplyWaitSeconds);

} // namespace kx_check
