// The service's queue of one kind: the requesters' accounts take turns, one
// account's flood waits behind itself, and what does not fit is refused at
// the door.

#include "uKX_Nats_Wire.h"
#include "uKX_Service_Fair.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TQueue = kx_service::TFairQueue<std::string>;

std::vector<std::string> Drain(TQueue &aQueue)
{
    std::vector<std::string> out;
    while (const auto item = aQueue.Pop(TQueue::TClock::now()))
        out.push_back(*item);
    return out;
}

bool Push(TQueue &aQueue, const std::string &aOrigin, std::string aItem)
{
    return aQueue.Push(aOrigin, aItem);
}

TEST(ServiceFairQueue, OriginsTakeTurnsAndEachKeepsItsOrder)
{
    TQueue queue(100, 1000);
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(Push(queue, "ALICE", "a" + std::to_string(i)));
    ASSERT_TRUE(Push(queue, "BOB", "b1"));
    ASSERT_TRUE(Push(queue, "", "p1"));
    ASSERT_TRUE(Push(queue, "BOB", "b2"));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"a1", "b1", "p1", "a2", "b2", "a3", "a4", "a5"}));
    // An origin that comes back takes its turn after those waiting.
    ASSERT_TRUE(Push(queue, "ALICE", "a6"));
    ASSERT_TRUE(Push(queue, "ALICE", "a7"));
    ASSERT_TRUE(Push(queue, "BOB", "b3"));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"a6", "b3", "a7"}));
}

TEST(ServiceFairQueue, AFullOriginIsRefusedWhileOthersStillFit)
{
    TQueue queue(3, 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Push(queue, "ALICE", "a"));
    std::string refused = "kept by the caller";
    EXPECT_FALSE(queue.Push("ALICE", refused)) << "past her quota";
    EXPECT_EQ(refused, "kept by the caller");
    EXPECT_TRUE(Push(queue, "BOB", "b"));
    EXPECT_TRUE(Push(queue, "CAROL", "c"));
    EXPECT_FALSE(Push(queue, "DAVE", "d")) << "the whole is full";
    EXPECT_EQ(queue.Size(), 5u);

    TQueue bytes(10, 10, 100);
    std::string big = "big", small = "small";
    EXPECT_TRUE(bytes.Push("ALICE", big, 90));
    EXPECT_FALSE(bytes.Push("BOB", small, 20)) << "past the bound in bytes";
    EXPECT_TRUE(bytes.Push("BOB", small, 10));
    EXPECT_EQ(Drain(bytes), (std::vector<std::string>{"big", "small"}));
    std::string again = "again";
    EXPECT_TRUE(bytes.Push("BOB", again, 100)) << "taken items give their bytes back";
}

TEST(ServiceFairQueue, CloseLetsWorkersTakeWhatIsLeftThenEnds)
{
    TQueue queue(10, 10);
    ASSERT_TRUE(Push(queue, "A", "1"));
    std::vector<std::string> taken;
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
    EXPECT_EQ(kx_nats::RequestOrigin(R"({"acc":"BROKEN)"), "");
}

} // namespace
