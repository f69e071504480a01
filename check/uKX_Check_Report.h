// uKX_Check_Report.h - the verdicts: made in one place, then written as report
// lines, JUnit XML and an HTML page.

#pragma once

#include "uKX_Check_Child.h"
#include "uKX_Check_Kit.h"

#include <string>
#include <vector>

namespace kx_check {

// One line of a case's evidence: a call into the library, or a message that
// reached a listener; or a gap that stands for Omitted lines left out.
struct TEvidenceLine
{
    std::string Thread;
    std::string What;
    bool Returned = true; // a call: it returned before the case ended
    bool Late = false;    // a message: it came after its listener had left
    long Omitted = 0;     // a gap: how many lines it stands for
};

// What explains a verdict, out of every call and message the case's process
// reported: the first and the last calls, every call that did not return,
// every call that is no request (registering and leaving, which explain a late
// call), the calls around each fault, and the first and every late message.
// Gaps say how many lines they stand for, so the counts stay right.
struct TEvidence
{
    std::vector<TEvidenceLine> Calls;
    std::vector<TEvidenceLine> Messages;
    long CallCount = 0;
    long MessageCount = 0; // as reported: the first ones and the late ones
};
TEvidence MakeEvidence(const std::vector<TRecord> &aRecords);

struct TResult
{
    // Error: a fault of the tool itself, not of the library.
    enum TStatus { Pass, Fail, Skip, Error } Status = Fail;
    std::string Id;
    std::string Title;
    TKind Kind = TKind::Promise;
    const TPromise *Promise = nullptr;
    std::string Text;   // the reason of FAIL, SKIP and ERROR, the note of PASS
    std::string Output; // what the case's process wrote to stdout and stderr
    // Its last lines, made visible: the library's own words (a panic, an
    // assertion, a sanitizer's report), kept with every verdict but PASS.
    std::vector<std::string> LastOutput;
    TEvidence Evidence; // the calls and the messages that explain the verdict
    double Seconds = 0;
};

// The verdict of one case from how its process ended: PASS only with a clean
// exit; a failed case that is no promise (with aStrict: a report) is a SKIP.
TResult MakeVerdict(const TCaseInfo &aCase, const TChildOutcome &aOutcome, double aTimeout, bool aStrict);

// "PASS", "FAIL", "SKIP", "ERROR"
const char *StatusWord(TResult::TStatus aStatus);
// The text after the title: the reason, and for FAIL the promise it breaks.
std::string Reason(const TResult &aResult);
// "P-no-late-call: "Once UnRegisterListener has returned, ...""
std::string Cite(const TPromise &aPromise);
// "PASS id title", "FAIL id title: reason (breaks ...)", ..., and under it the
// case's last output lines, indented.
std::string ReportLine(const TResult &aResult);
// How many of a case's last output lines a report keeps.
constexpr size_t KLastOutputLines = 8;
// "N passed, M failed, K skipped" and ", E errors" when there were any
std::string Summary(const std::vector<TResult> &aResults);
// False with aError set when the file cannot be written.
bool WriteJUnit(const std::string &aFile, const std::string &aLibrary, const std::vector<TResult> &aResults,
                std::string &aError);
// Whether aFile can be written, before any case runs; false with aError set.
bool CanWrite(const std::string &aFile, std::string &aError);

} // namespace kx_check
