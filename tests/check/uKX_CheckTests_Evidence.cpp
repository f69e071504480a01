// What a verdict shows besides its reason: the calls and messages that explain
// it, and the benchmark's count of a round of deliveries.

#include "uKX_Check_Html.h"
#include "uKX_Check_Report.h"
#include "uKX_Check_Round.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kx_check;

// The load case's records, shaped as its process sends them: aLogins logins,
// ten listeners leaving after half of them, and one reply that reached a
// listener after it had left.
std::vector<TRecord> LoadRecords(int aLogins, bool aLastReturns = true)
{
    std::vector<TRecord> out;
    for (int i = 0; i < 21; ++i) {
        out.push_back({"STEP", "main\tRegisterListener(listener " + std::to_string(i + 1) + ")"});
        out.push_back({"RET", "main\tRegisterListener(listener " + std::to_string(i + 1) + ")"});
    }
    for (int i = 0; i < aLogins; ++i) {
        const std::string call =
            "worker " + std::to_string(i % 4 + 1) + "\tDoRequestLogin(\"{" + std::to_string(i) + "}\")";
        out.push_back({"STEP", call});
        if (aLastReturns || i + 1 < aLogins)
            out.push_back({"RET", call});
        if (i == aLogins / 2) {
            for (int l = 12; l <= 21; ++l) {
                out.push_back({"STEP", "worker 5\tUnRegisterListener(listener " + std::to_string(l) + ")"});
                out.push_back({"RET", "worker 5\tUnRegisterListener(listener " + std::to_string(l) + ")"});
            }
        }
        if (i == aLogins / 2 + 3)
            out.push_back({"MSG", "library thread 1\tlate: MsgType=msgLogin<GS>SenderID={x}"});
    }
    out.push_back({"PASS", ""});
    return out;
}

long Count(const std::vector<TEvidenceLine> &aLines)
{
    long count = 0;
    for (const TEvidenceLine &line : aLines)
        count += line.Omitted > 0 ? line.Omitted : 1;
    return count;
}

bool Shows(const std::vector<TEvidenceLine> &aLines, const std::string &aWhat)
{
    for (const TEvidenceLine &line : aLines) {
        if (line.Omitted == 0 && line.What.find(aWhat) != std::string::npos)
            return true;
    }
    return false;
}

struct TEvidenceRow
{
    const char *Name;
    int Logins;
    bool LastReturns;
    long NotReturned; // calls shown as not returned
};

class CheckEvidence : public testing::TestWithParam<TEvidenceRow>
{ };

TEST_P(CheckEvidence, KeepsWhatExplainsTheVerdict)
{
    const TEvidenceRow &row = GetParam();
    const TEvidence evidence = MakeEvidence(LoadRecords(row.Logins, row.LastReturns));
    // The counts are right: every call is shown or counted in a gap.
    EXPECT_EQ(evidence.CallCount, 21 + row.Logins + 10);
    EXPECT_EQ(Count(evidence.Calls), evidence.CallCount);
    long notReturned = 0;
    for (const TEvidenceLine &line : evidence.Calls)
        notReturned += line.Omitted == 0 && !line.Returned;
    EXPECT_EQ(notReturned, row.NotReturned);
    // The calls that explain a late reply: every listener leaving, the calls around it.
    for (int l = 12; l <= 21; ++l)
        EXPECT_TRUE(Shows(evidence.Calls, "UnRegisterListener(listener " + std::to_string(l) + ")")) << l;
    EXPECT_TRUE(Shows(evidence.Calls, "{" + std::to_string(row.Logins / 2 + 3) + "}"));
    EXPECT_TRUE(Shows(evidence.Calls, "{" + std::to_string(row.Logins - 1) + "}"));
    ASSERT_EQ(evidence.MessageCount, 1);
    EXPECT_TRUE(evidence.Messages.front().Late);
    EXPECT_LT(evidence.Calls.size(), 120u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckEvidence,
                         testing::Values(
                             // Past the first 400 records every call returned all the same.
                             TEvidenceRow{"ManyCallsAllReturned", 800, true, 0}, TEvidenceRow{"FewCalls", 20, true, 0},
                             // A call still open at the end is shown wherever it is.
                             TEvidenceRow{"LastCallOpen", 800, false, 1}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// The page says what the evidence says: no call that returned is marked as
// open, and the count of calls left out is the real one.
TEST(CheckEvidence, PageCountsWhatItLeavesOut)
{
    const TPromise promise{"P-delivery", "each reply reaches every listener"};
    const TCaseInfo info{"load.many-listeners", "21 listeners", TKind::Promise, &promise, nullptr};
    TChildOutcome outcome;
    outcome.End = TChildOutcome::Exited;
    outcome.Records = LoadRecords(800);
    const TResult result = MakeVerdict(info, outcome, 10, false);
    long omitted = 0, shown = 0;
    for (const TEvidenceLine &line : result.Evidence.Calls)
        line.Omitted > 0 ? omitted += line.Omitted : ++shown;
    char file[] = "/tmp/kx-check-evidence-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    ASSERT_TRUE(WriteHtml(file, "libKX_MsgClient.so", {result}, {}, error)) << error;
    std::ifstream in(file);
    std::stringstream page;
    page << in.rdbuf();
    remove(file);
    EXPECT_EQ(page.str().find("did not return"), std::string::npos);
    EXPECT_NE(page.str().find("(831 in all)"), std::string::npos);
    EXPECT_NE(page.str().find("UnRegisterListener(listener 21)"), std::string::npos);
    const std::string text = page.str();
    const std::string gap = "<span class=\"gap\">... ";
    long counted = 0;
    for (size_t at = text.find(gap); at != std::string::npos; at = text.find(gap, at + 1))
        counted += std::strtol(text.c_str() + at + gap.size(), nullptr, 10);
    EXPECT_EQ(counted, omitted);
    EXPECT_EQ(shown + omitted, 831);
}

// A failed case keeps the library's own words: a run-time's message leads
// even when a long backtrace follows it; the last lines come after it.
struct TOutputRow
{
    const char *Name;
    std::string Output;
    std::vector<std::string> Expected;
};

class CheckLastOutput : public testing::TestWithParam<TOutputRow>
{ };

TEST_P(CheckLastOutput, KeepsTheLibrarysOwnWords)
{
    TChildOutcome outcome;
    outcome.Output = GetParam().Output;
    EXPECT_EQ(outcome.LastLines(3), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckLastOutput,
    testing::Values(
        TOutputRow{"Empty", "", {}}, TOutputRow{"FewLines", "one\n\ntwo\r\n", {"one", "two"}},
        TOutputRow{"LastLinesOnly", "a\nb\nc\nd\ne\n", {"c", "d", "e"}},
        // Rust: the message, then a backtrace longer than the lines kept.
        TOutputRow{
            "RustPanicBeforeBacktrace",
            "thread '<unnamed>' panicked at 'too long', lib.rs:9:5\n"
            "stack backtrace:\n   0: rust_begin_unwind\n   1: core::panicking::panic_fmt\n   2: main\n   3: _start\n",
            {"thread '<unnamed>' panicked at 'too long', lib.rs:9:5", "... (2 lines)",
             "   1: core::panicking::panic_fmt", "   2: main", "   3: _start"}},
        // Go: "panic: ", then goroutines.
        TOutputRow{"GoPanic",
                   "panic: runtime error: index out of range [3] with length 3\n\ngoroutine 17 "
                   "[running]:\nmain.f()\n\t/x.go:9\n"
                   "created by main\n",
                   {"panic: runtime error: index out of range [3] with length 3", "... (1 line)", "main.f()",
                    "<TAB>/x.go:9", "created by main"}},
        // Control characters and bytes that are no UTF-8 are made visible.
        TOutputRow{"Visible", "bad \x1d byte \xff\n", {"bad <GS> byte \\xFF"}}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// The sender never reads the moment of an earlier round: a round trip is never
// negative, however the delivery thread and the waiter interleave.
TEST(CheckRound, NeverGivesATimeBeforeTheRequest)
{
    TRound round;
    std::atomic<long> requested{0};
    std::atomic<bool> stop{false};
    std::thread library([&] {
        long delivered = 0;
        while (!stop.load()) {
            if (requested.load() > delivered) {
                ++delivered;
                round.Delivered(1);
            }
        }
    });
    const auto until = TRound::TClock::now() + std::chrono::seconds(20);
    long negative = 0;
    const long rounds = 20000;
    for (long i = 0; i < rounds; ++i) {
        round.Expect(round.Count() + 1);
        const TRound::TClock::time_point sent = TRound::TClock::now();
        requested.fetch_add(1);
        TRound::TClock::time_point done;
        ASSERT_TRUE(round.Wait(until, done)) << "round " << i;
        negative += done < sent;
    }
    stop = true;
    library.join();
    EXPECT_EQ(negative, 0) << "of " << rounds << " rounds";
}

} // namespace
