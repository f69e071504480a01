// The one place where a case's verdict is made: from the case's kind, the
// records its process sent and how that process ended.

#include "uKX_Check_Report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace kx_check;

const TPromise KPromise{"promise 4", "each reply reaches every listener"};

struct TRow
{
    const char *Name;
    TKind Kind;
    std::vector<TRecord> Records;
    TChildOutcome::TEnd End;
    int Code;
    bool Strict;
    TResult::TStatus Status;
    const char *TextStart; // what the reason begins with
};

class CheckVerdict : public testing::TestWithParam<TRow>
{ };

TEST_P(CheckVerdict, FromHowTheCaseEnded)
{
    const TRow &row = GetParam();
    const TCaseInfo info{"delivery.login", "a reply for each login request", row.Kind, &KPromise, nullptr};
    TChildOutcome outcome;
    outcome.End = row.End;
    outcome.Code = row.Code;
    outcome.Records = row.Records;
    const TResult result = MakeVerdict(info, outcome, 10, row.Strict);
    EXPECT_EQ(StatusWord(result.Status), std::string(StatusWord(row.Status)));
    EXPECT_EQ(result.Text.rfind(row.TextStart, 0), 0u) << result.Text;
}

const std::vector<TRecord> KPassed = {
    {"STEP", "main\tDoRequestLogin(x)"}, {"RET", "main\tDoRequestLogin(x)"}, {"PASS", "5 of 5 replies"}};
const std::vector<TRecord> KFailed = {{"FAIL", "1 of 5 replies had not arrived"}};

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckVerdict,
    testing::Values(
        TRow{"CleanPass", TKind::Promise, KPassed, TChildOutcome::Exited, 0, false, TResult::Pass, "5 of 5 replies"},
        // A PASS counts only with a clean exit of the case's process.
        TRow{"PassedThenCrashed", TKind::Promise, KPassed, TChildOutcome::Signaled, SIGSEGV, false, TResult::Fail,
             "passed, then crashed with SIGSEGV"},
        TRow{"PassedThenHung", TKind::Promise, KPassed, TChildOutcome::TimedOut, 0, false, TResult::Fail,
             "passed, then no answer in 10 s"},
        TRow{"PromiseFails", TKind::Promise, KFailed, TChildOutcome::Exited, 0, false, TResult::Fail, "1 of 5"},
        // A recommendation that is not kept is a skip, unless --strict.
        TRow{"RecommendedSkips", TKind::Recommended, KFailed, TChildOutcome::Exited, 0, false, TResult::Skip, "1 of 5"},
        TRow{"RecommendedStrict", TKind::Recommended, KFailed, TChildOutcome::Exited, 0, true, TResult::Fail, "1 of 5"},
        TRow{"ReportStrict", TKind::Report, KFailed, TChildOutcome::Exited, 0, true, TResult::Skip, "1 of 5"},
        // A fault of the tool is an error, never the library's failure.
        TRow{"ToolError",
             TKind::Promise,
             {{"ERROR", "cannot make a pipe"}},
             TChildOutcome::Exited,
             0,
             false,
             TResult::Error,
             "cannot make a pipe"},
        // No verdict at all: how the process ended is the reason.
        TRow{"CrashBeforeVerdict",
             TKind::Promise,
             {{"STEP", "main\tDoRequestLogin(x)"}},
             TChildOutcome::Signaled,
             SIGABRT,
             false,
             TResult::Fail,
             "crashed with SIGABRT"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

} // namespace

namespace {

using namespace kx_check;

const TPromise KDelivery{"promise 4", "each reply reaches every listener"};
const TPromise KNoLateCall{"promise 3", "no new call of that listener begins"};

// A case that checks one promise and may find another broken cites the one it
// found broken.
TEST(CheckVerdict, CitesThePromiseTheCaseFoundBroken)
{
    const TCaseInfo info{"load.many-listeners", "21 listeners", TKind::Promise, &KDelivery, nullptr, &KNoLateCall};
    TChildOutcome outcome;
    outcome.End = TChildOutcome::Exited;
    outcome.Records = {{"CITE", "also"}, {"FAIL", "1 call(s) of DoOnMsg of listener 12 began after"}};
    EXPECT_NE(Reason(MakeVerdict(info, outcome, 10, false)).find("(breaks promise 3: "), std::string::npos);
    outcome.Records = {{"FAIL", "2 of 5 replies had not arrived"}};
    EXPECT_NE(Reason(MakeVerdict(info, outcome, 10, false)).find("(breaks promise 4: "), std::string::npos);
}

} // namespace
