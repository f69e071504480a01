// The one place where a case's verdict is made: from the case's kind, the
// records its process sent and how that process ended.

#include "uKX_Check_Report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace kx_check;

const TPromise KPromise{"P-delivery", "each reply reaches every listener"};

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

const TPromise KDelivery{"P-delivery", "each reply reaches every listener"};
const TPromise KNoLateCall{"P-no-late-call", "no call of that listener after UnRegisterListener returned"};
const TPromise KInside{"R-unregister-inside", "UnRegisterListener may be called from inside DoOnMsg"};

// A case that checks one promise and may find another broken cites the one it
// found broken.
TEST(CheckVerdict, CitesThePromiseTheCaseFoundBroken)
{
    const TCaseInfo info{"load.many-listeners", "21 listeners", TKind::Promise, &KDelivery, nullptr, &KNoLateCall};
    TChildOutcome outcome;
    outcome.End = TChildOutcome::Exited;
    outcome.Records = {{"CITE", "also"}, {"FAIL", "1 call(s) of DoOnMsg of listener 12 began after"}};
    EXPECT_NE(Reason(MakeVerdict(info, outcome, 10, false)).find("(breaks P-no-late-call: "), std::string::npos);
    outcome.Records = {{"FAIL", "2 of 5 replies had not arrived"}};
    EXPECT_NE(Reason(MakeVerdict(info, outcome, 10, false)).find("(breaks P-delivery: "), std::string::npos);
}

// A recommended case that finds a promise broken on its path fails for it;
// what it recommends itself stays a skip.
TEST(CheckVerdict, APromiseBrokenOnARecommendedPathFails)
{
    const TCaseInfo info{"unregister.from-inside", "from inside", TKind::Recommended, &KInside, nullptr, &KNoLateCall};
    TChildOutcome outcome;
    outcome.End = TChildOutcome::Exited;
    outcome.Records = {{"CITE", "also"}, {"FAIL", "1 call(s) of the listener came after"}};
    const TResult broken = MakeVerdict(info, outcome, 10, false);
    EXPECT_EQ(broken.Status, TResult::Fail);
    EXPECT_NE(Reason(broken).find("(breaks P-no-late-call: "), std::string::npos);
    outcome.Records = {{"FAIL", "UnRegisterListener did not return (a deadlock)"}};
    EXPECT_EQ(MakeVerdict(info, outcome, 10, false).Status, TResult::Skip);
}

// A case whose process ends through exit(): a crash or a hang there is its
// own failure, said as such.
TEST(CheckVerdict, SaysWhatHappenedInExit)
{
    const TCaseInfo info{"exit.clean", "exit", TKind::Promise, &KDelivery, nullptr};
    TChildOutcome outcome;
    outcome.Records = {{"PASS", ""}, {"EXITING", "the main thread"}};
    outcome.End = TChildOutcome::Signaled;
    outcome.Code = SIGABRT;
    EXPECT_EQ(MakeVerdict(info, outcome, 10, false)
                  .Text.rfind("every listener had left and exit() was called; then crashed in exit() with SIGABRT", 0),
              0u);
    outcome.End = TChildOutcome::TimedOut;
    outcome.HungAtExit = true;
    outcome.ExitGrace = 3;
    EXPECT_EQ(MakeVerdict(info, outcome, 10, false).Text,
              "every listener had left and exit() was called; then exit() did not end the process in 3 s: an exit "
              "handler, a static destructor or a thread of the library holds it");
}

} // namespace
