// uKX_Check_Cases.cpp - the registry, and a case's own process.

#include "uKX_Check_Cases.h"

namespace kx_check {

const std::vector<TCaseInfo> &AllCases()
{
    // The list is built on the first call and kept, so later calls return the same vector. The
    // rows are copied group after group, which makes the order of the array below the order of the
    // cases.
    static const std::vector<TCaseInfo> cases = [] {
        using TGroup = const std::vector<TCaseInfo> &(*)();
        std::vector<TCaseInfo> out;
        for (const TGroup group :
             {&EntryCases, &UnregisterCases, &DeliveryCases, &TextCases, &LoadCases, &ExceptionsCases, &ExitCases}) {
            const std::vector<TCaseInfo> &rows = group();
            out.insert(out.end(), rows.begin(), rows.end());
        }
        return out;
    }();
    return cases;
}

int RunCase(const TCaseInfo &aCase, const std::string &aLibraryPath, double aTimeoutSeconds)
{
    std::string error;
    const TEntryFunction entry = OpenLibrary(aLibraryPath, error);
    if (!entry) {
        TChannel::Send("ERROR", "the library did not load in the case's process: " + error);
        return 0;
    }
    try {
        TCaseEnv env(entry, aTimeoutSeconds);
        // PASS is sent before EndThroughExit, because exit() does not come back here; it does not
        // unwind the stack either, so env is not destroyed on that path.
        TChannel::Send("PASS", aCase.Run(env));
        if (aCase.EndsThroughExit)
            EndThroughExit(0);
    } catch (const TVerdict &verdict) {
        static const char *const words[] = {"FAIL", "SKIP", "ERROR"};
        // The null test keeps a failure that names no promise from matching a case that has no
        // second one.
        if (verdict.End == TVerdict::Fail && verdict.Broken && verdict.Broken == aCase.AlsoPromise)
            TChannel::Send("CITE", "also");
        TChannel::Send(words[verdict.End], verdict.Reason);
    } catch (...) {
        TChannel::Send("ERROR", "the check itself failed: " + DescribeCurrentException());
    }
    return 0;
}

} // namespace kx_check
