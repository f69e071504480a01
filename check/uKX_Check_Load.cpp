// uKX_Check_Load.cpp

#include "uKX_Check_Load.h"

#include "uKX_Check_Child.h"
#include "uKX_Check_Platform.h"

namespace kx_check {

namespace {

// In the probe's process: where the library is, or why it does not load.
const TJob KProbe("probe", [](const std::vector<std::string> &aArguments) {
    const platform::TLoaded found = platform::FindLibrary(aArguments.at(0));
    if (found.Error.empty())
        TChannel::Send("OK", found.Path);
    else
        TChannel::Send("ERR", found.Error);
    // Also 0 when the library did not load: LocateLibrary reads the answer from the OK or ERR
    // record, not from the exit status.
    return 0;
});

} // namespace

TLocated LocateLibrary(const std::string &aOption, double aTimeoutSeconds)
{
    TLocated out;
    // The library's constructors run in the child. One that crashes or hangs there sends neither
    // record, and the error is then worded from how the child ended.
    const TChildOutcome outcome = RunInChild(KProbe, {aOption}, aTimeoutSeconds, {});
    if (const TRecord *ok = outcome.Last("OK"))
        out.Path = ok->Text;
    else if (const TRecord *error = outcome.Last("ERR"))
        out.Error = error->Text;
    else
        out.Error = "the library failed while loading: " + outcome.Failure(aTimeoutSeconds);
    return out;
}

// aError is overwritten in either case, so it is empty after a success whatever it held before.
TEntryFunction OpenLibrary(const std::string &aPath, std::string &aError)
{
    const platform::TLoaded loaded = platform::LoadLibraryFile(aPath);
    aError = loaded.Error;
    return loaded.Entry;
}

} // namespace kx_check
