// The service's queue of one kind: the requesters' accounts take turns, one
// account's flood waits behind itself, and once the queue is full the
// account that holds the most gives way.

#include "uKX_Nats_Wire.h"
#include "uKX_Service_Fair.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TQueue = kx_service::TFairQueue<std::string>;

// Pops with the present moment as the deadline, so an empty queue ends the loop at once instead of
// waiting. The result keeps the order in which the queue served the items.
std::vector<std::string> Drain(TQueue &aQueue)
{
    std::vector<std::string> out;
    while (const auto item = aQueue.Pop(TQueue::TClock::now()))
        out.push_back(*item);
    return out;
}

// Gives the item a size of 0 bytes, so the bound on the count is the one that matters. An item
// pushed out fails the test here, while a refusal is left to the caller to judge.
bool Push(TQueue &aQueue, const std::string &aOrigin, std::string aItem)
{
    std::vector<std::string> pushedOut;
    const bool taken = aQueue.Push(aOrigin, aItem, 0, pushedOut);
    EXPECT_EQ(pushedOut, std::vector<std::string>()) << "nothing gives way while there is room";
    return taken;
}

TEST(ServiceFairQueue, OriginsTakeTurnsAndEachKeepsItsOrder)
{
    TQueue queue(1000);
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(Push(queue, "ALICE", "a" + std::to_string(i)));
    ASSERT_TRUE(Push(queue, "BOB", "b1"));
    ASSERT_TRUE(Push(queue, "", "p1"));
    ASSERT_TRUE(Push(queue, "BOB", "b2"));
    // The origins wait as ALICE, BOB and the empty one, which takes turns like the others. One
    // item each per round gives a1 b1 p1, then a2 b2: b2 joined BOB's place and got no extra turn.
    // ALICE alone is left with a3 to a5.
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"a1", "b1", "p1", "a2", "b2", "a3", "a4", "a5"}));
    // An origin that comes back takes its turn after those waiting.
    ASSERT_TRUE(Push(queue, "ALICE", "a6"));
    ASSERT_TRUE(Push(queue, "ALICE", "a7"));
    ASSERT_TRUE(Push(queue, "BOB", "b3"));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"a6", "b3", "a7"}));
}

TEST(ServiceFairQueue, WhenFullTheOriginHoldingTheMostGivesWay)
{
    TQueue queue(5);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(Push(queue, "ALICE", "a" + std::to_string(i))) << "alone, she may fill it";
    std::vector<std::string> pushedOut;
    std::string refused = "kept by the caller";
    EXPECT_FALSE(queue.Push("ALICE", refused, 0, pushedOut)) << "nobody holds more than she does";
    EXPECT_EQ(refused, "kept by the caller");
    std::string bob = "b1", carol = "c1", bob2 = "b2";
    EXPECT_TRUE(queue.Push("BOB", bob, 0, pushedOut));
    EXPECT_TRUE(queue.Push("CAROL", carol, 0, pushedOut));
    EXPECT_TRUE(queue.Push("BOB", bob2, 0, pushedOut));
    // Each push into the full queue cost ALICE one item: from 5 to 4+1, then 3+1+1, then 2+2+1. A
    // third item for BOB would make 3 against her 2, so b3 is refused below.
    EXPECT_EQ(pushedOut, (std::vector<std::string>{"a5", "a4", "a3"})) << "her newest give way";
    std::string bob3 = "b3";
    EXPECT_FALSE(queue.Push("BOB", bob3, 0, pushedOut)) << "she holds no more than he would";
    EXPECT_EQ(queue.Size(), 5u);
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2"}));

    TQueue bytes(10, 100);
    std::vector<std::string> gone;
    std::string big = "big", big2 = "big2", small = "small", huge = "huge";
    EXPECT_TRUE(bytes.Push("ALICE", big, 45, gone));
    EXPECT_TRUE(bytes.Push("ALICE", big2, 45, gone));
    EXPECT_FALSE(bytes.Push("ALICE", huge, 101, gone)) << "past the bound in bytes on its own";
    // 45 + 45 + 20 = 110 is over 100, so big2 goes and 65 bytes stay, although the count is far
    // below 10.
    EXPECT_TRUE(bytes.Push("BOB", small, 20, gone)) << "the bound in bytes makes her give way too";
    EXPECT_EQ(gone, std::vector<std::string>{"big2"});
    EXPECT_EQ(Drain(bytes), (std::vector<std::string>{"big", "small"}));
    std::string again = "again";
    EXPECT_TRUE(bytes.Push("BOB", again, 100, gone)) << "taken items give their bytes back";
}

TEST(ServiceFairQueue, CloseLetsWorkersTakeWhatIsLeftThenEnds)
{
    TQueue queue(10);
    ASSERT_TRUE(Push(queue, "A", "1"));
    std::vector<std::string> taken;
    // The worker alone writes taken, and the test reads it after the join, so it needs no lock.
    std::thread worker([&] {
        while (!queue.Done()) {
            if (const auto item = queue.Pop(TQueue::TClock::now() + 5s))
                taken.push_back(*item);
        }
    });
    ASSERT_TRUE(Push(queue, "B", "2"));
    queue.Close();
    EXPECT_FALSE(Push(queue, "C", "3")) << "closed";
    worker.join();
    EXPECT_EQ(taken, (std::vector<std::string>{"1", "2"}));
    const auto started = TQueue::TClock::now();
    EXPECT_FALSE(queue.Pop(started + 5s)) << "closed and empty: at once";
    EXPECT_LT(TQueue::TClock::now() - started, 1s);
}

TEST(ServiceFairQueue, TheServerTellsTheRequestersAccount)
{
    EXPECT_EQ(kx_nats::RequestOrigin(R"({"acc":"ALICE","rtt":2425571})"), "ALICE");
    EXPECT_EQ(kx_nats::RequestOrigin(R"({"rtt":1,"acc":"BOB"})"), "BOB");
    EXPECT_EQ(kx_nats::RequestOrigin(R"({"rtt":1})"), "");
    EXPECT_EQ(kx_nats::RequestOrigin(""), "");
    // The closing quote is missing: the result is the empty origin, not the partial name.
    EXPECT_EQ(kx_nats::RequestOrigin(R"({"acc":"BROKEN)"), "");
}

} // namespace
