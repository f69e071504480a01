// The table of pending requests: found by token, sent once per try, sent
// again after a lost connection only when they left over it.

#include "uKX_Nats_Pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kx_nats::TPendingRequests;

std::vector<std::string> Tokens(const std::vector<TPendingRequests::TSend> &aSends)
{
    std::vector<std::string> out;
    for (const auto &send : aSends)
        out.push_back(send.Token);
    std::sort(out.begin(), out.end());
    return out;
}

class Pending : public testing::Test
{
protected:
    TPendingRequests::TTunables Tunables()
    {
        TPendingRequests::TTunables tunables;
        tunables.Deadline = 10000ms;
        return tunables;
    }
    TPendingRequests::TSend Open(TPendingRequests::TClock::time_point aAt)
    {
        return FTable.Open(msgLogin, "{S}", "kx.req.login", "payload", aAt);
    }
    std::vector<std::string> Tick(std::chrono::milliseconds aAt, bool aConnected = true)
    {
        return Tokens(FTable.Tick(FT0 + aAt, aConnected, FExpired));
    }

    TPendingRequests FTable{Tunables(), "kx.reply.C"};
    const TPendingRequests::TClock::time_point FT0 = TPendingRequests::TClock::now();
    std::vector<TPendingRequests::TExpired> FExpired;
};

TEST_F(Pending, ARequestIsFoundByItsTokenOnce)
{
    const auto first = Open(FT0);
    const auto second = Open(FT0);
    EXPECT_NE(first.Token, second.Token);
    EXPECT_EQ(first.Reply, "kx.reply.C." + first.Token);
    EXPECT_TRUE(FTable.Answered(first.Token));
    EXPECT_FALSE(FTable.Answered(first.Token));
    EXPECT_EQ(FTable.Size(), 1u);
}

TEST_F(Pending, SentAgainWithBackoffUntilItsDeadline)
{
    const auto send = Open(FT0);
    EXPECT_TRUE(Tick(1000ms).empty());
    EXPECT_EQ(Tick(1500ms), std::vector<std::string>{send.Token});
    EXPECT_TRUE(Tick(4000ms).empty()); // 3 s after the first re-send
    EXPECT_EQ(Tick(4500ms), std::vector<std::string>{send.Token});
    EXPECT_TRUE(Tick(9000ms).empty());
    EXPECT_TRUE(FExpired.empty());
    Tick(10000ms);
    ASSERT_EQ(FExpired.size(), 1u);
    EXPECT_FALSE(FExpired[0].NoResponders);
}

// What left over the lost connection goes again once; what was taken while
// disconnected waits in libnats's buffer and must not go twice.
TEST_F(Pending, AfterAReconnectOnlyWhatLeftOverTheLostConnection)
{
    const auto before = Open(FT0);
    FTable.Disconnected();
    const auto during = Open(FT0 + 10ms);
    EXPECT_TRUE(Tick(20ms, false).empty());
    EXPECT_EQ(Tokens(FTable.Reconnected(FT0 + 30ms)), std::vector<std::string>{before.Token});
    EXPECT_TRUE(Tokens(FTable.Reconnected(FT0 + 40ms)).empty());
    (void)during;
}

// libnats may buffer a publish before the loss is heard of (its callback runs
// later): such a request is of the old epoch, yet must not go twice.
TEST_F(Pending, ARequestBufferedBeforeTheLossWasHeardGoesOnce)
{
    const auto buffered = Open(FT0);
    FTable.Buffered(buffered.Token);
    FTable.Disconnected();
    EXPECT_TRUE(Tokens(FTable.Reconnected(FT0 + 30ms)).empty());
    EXPECT_EQ(Tick(1500ms), std::vector<std::string>{buffered.Token}); // its own try comes as usual
}

TEST_F(Pending, AnUnsentRequestGoesOutWhenConnected)
{
    const auto send = Open(FT0);
    FTable.Unsent(send.Token);
    EXPECT_TRUE(Tick(100ms, false).empty());
    EXPECT_EQ(Tick(200ms), std::vector<std::string>{send.Token});
    EXPECT_TRUE(Tick(300ms).empty());
}

// The broker's "no responders" is kept until the deadline, so that the note
// says so: it used to be reset every tick, long before any deadline.
TEST_F(Pending, TheNoServiceNoteSurvivesUntilTheDeadline)
{
    const auto send = Open(FT0);
    FTable.NoResponders(send.Token);
    for (auto at = 100ms; at < 10000ms; at += 100ms)
        Tick(at);
    Tick(10000ms);
    ASSERT_EQ(FExpired.size(), 1u);
    EXPECT_TRUE(FExpired[0].NoResponders);
}

} // namespace
