// uKX_Check_Cases.h - the registry of cases, one group file each (see
// uKX_Check_Kit.h for how to add one).

#pragma once

#include "uKX_Check_Kit.h"

#include <string>
#include <vector>

namespace kx_check {

// The rows of each group file.
const std::vector<TCaseInfo> &EntryCases();
const std::vector<TCaseInfo> &UnregisterCases();
const std::vector<TCaseInfo> &DeliveryCases();
const std::vector<TCaseInfo> &TextCases();
const std::vector<TCaseInfo> &LoadCases();
const std::vector<TCaseInfo> &ExceptionsCases();
const std::vector<TCaseInfo> &ExitCases();

// Every case, the groups in order.
const std::vector<TCaseInfo> &AllCases();

// In the case's own process: loads the library, runs the case and sends its
// ending (PASS, FAIL, SKIP or ERROR) to the parent. Returns the exit status.
int RunCase(const TCaseInfo &aCase, const std::string &aLibraryPath, double aTimeoutSeconds);

} // namespace kx_check
