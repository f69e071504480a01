// uKX_Check_Cases.h - the cases: what a library promises, one check each.

#pragma once

#include "uKX_Check_Load.h"

#include <string>
#include <vector>

namespace kx_check {

class TCaseEnv;

// What a failed case means: a broken promise (FAIL), or only that the library
// does not follow a recommendation or does what the header leaves open in its
// own way (SKIP).
enum class TKind { Promise, Recommended, Report };

struct TCaseInfo
{
    const char *Id; // "group.name"
    const char *Title;
    TKind Kind;
    // Returns a note for PASS ("" for none); fails or skips by throwing (see TCaseEnv).
    std::string (*Run)(TCaseEnv &aEnv);
};

const std::vector<TCaseInfo> &AllCases();

// In the case's own process: loads the library, runs the case and sends its
// verdict (PASS/FAIL/SKIP) to the parent. Returns the exit status.
int RunCase(const TCaseInfo &aCase, const std::string &aLibraryPath, double aTimeoutSeconds);

} // namespace kx_check
