// uKX_Check_Report.h - the verdicts: made in one place, then written as report
// lines, JUnit XML and an HTML page.

#pragma once

#include "uKX_Check_Child.h"
#include "uKX_Check_Kit.h"

#include <string>
#include <vector>

namespace kx_check {

struct TResult
{
    // Error: a fault of the tool itself, not of the library.
    enum TStatus { Pass, Fail, Skip, Error } Status = Fail;
    std::string Id;
    std::string Title;
    TKind Kind = TKind::Promise;
    const TPromise *Promise = nullptr;
    std::string Text;           // the reason of FAIL, SKIP and ERROR, the note of PASS
    std::string Output;         // what the case's process wrote to stdout and stderr
    std::vector<TRecord> Trail; // the calls and the messages seen, in order
    double Seconds = 0;
};

// The verdict of one case from how its process ended: PASS only with a clean
// exit; a failed case that is no promise (with aStrict: a report) is a SKIP.
TResult MakeVerdict(const TCaseInfo &aCase, const TChildOutcome &aOutcome, double aTimeout, bool aStrict);

// "PASS", "FAIL", "SKIP", "ERROR"
const char *StatusWord(TResult::TStatus aStatus);
// The text after the title: the reason, and for FAIL the promise it breaks.
std::string Reason(const TResult &aResult);
// "promise 3: "once UnRegisterListener has returned, ...""
std::string Cite(const TPromise &aPromise);
// "PASS id title", "FAIL id title: reason (breaks ...)", ...
std::string ReportLine(const TResult &aResult);
// "N passed, M failed, K skipped" and ", E errors" when there were any
std::string Summary(const std::vector<TResult> &aResults);
// False with aError set when the file cannot be written.
bool WriteJUnit(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
                std::string &aError);
// Whether aFile can be written, before any case runs; false with aError set.
bool CanWrite(const std::string &aFile, std::string &aError);

} // namespace kx_check
