// One participant of the broker mode on a real nats-server: it names the
// servers it cannot reach, says "alive" when it starts and "gone" when it
// stops, ticks in between, and counts the work its stop leaves undone.

#include "uKX_Nats_Node.h"
#include "uKX_Nats_Wire.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that nats-server
// inherits the test's environment, PATH included.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using kx_nats::TNode;

// Polls aDone every 10 ms for at most aLimit; true once it holds.
template <typename F> bool WaitFor(F aDone, std::chrono::milliseconds aLimit = 5000ms)
{
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (!aDone()) {
        // The limit is looked at after the condition has failed, so the condition is tried at
        // least once, and once more after the last sleep.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A nats-server of the test's own on a free loopback port, stopped when the
// test ends, also when it fails.
class TNatsServer
{
public:
    // Port -1 lets nats-server choose a free port, which it writes into a file in the folder
    // given. The constructor reads the URL back from there; if that fails, FUrl stays empty and
    // the fixture's SetUp reports it.
    TNatsServer()
    {
        // A writable array, since mkdtemp replaces the X's in place.
        char dir[] = "/tmp/kx-node-test-XXXXXX";
        FDir = mkdtemp(dir) ? dir : "";
        const char *argv[] = {"nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", FDir.c_str(), nullptr};
        if (FDir.empty()
            || posix_spawnp(&FPid, "nats-server", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            // A failed spawn leaves the pid unspecified; -1 tells the destructor that there is no
            // process to stop.
            FPid = -1;
            return;
        }
        const std::string ports = FDir + "/nats-server_" + std::to_string(FPid) + ".ports";
        // The server writes the file some time after the spawn. Until then the stream yields no
        // text, the search fails and the next poll reads afresh.
        WaitFor([&] {
            std::ifstream in(ports);
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            const size_t at = all.find("nats://127.0.0.1:");
            if (at == std::string::npos)
                return false;
            FUrl = all.substr(at, all.find('"', at) - at);
            return true;
        });
    }
    ~TNatsServer()
    {
        // The check matters: kill with -1 would signal every process the user may signal, and with
        // 0 the test's own process group.
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            int status = 0;
            // Reaps the child, and makes sure it has ended before its folder is removed.
            waitpid(FPid, &status, 0);
        }
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        std::filesystem::remove_all(FDir, ignored);
    }
    // Empty when no server could be started.
    const std::string &Url() const { return FUrl; }

private:
    std::string FDir;
    pid_t FPid = -1;
    std::string FUrl;
};

// A loopback port that nobody listens on.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port is still 0 here, which makes the kernel pick a free one; getsockname then tells
    // which. As listen is not called and the socket is closed, a connection to it is refused.
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// The presence name and ID set here form the entry FromClientID={NODE-TEST} that the tests look
// for in what the node publishes.
TNode::TConfig Config(const std::string &aUrl)
{
    TNode::TConfig config;
    config.Settings.Servers = {aUrl};
    config.Name = "node-test";
    config.PresenceSubject = kx_nats::KClientPresence;
    config.PresenceIDName = u"FromClientID";
    config.ID = u"{NODE-TEST}";
    return config;
}

// What arrives on a subject, collected on libnats's thread.
class TInbox
{
public:
    static void OnMsg(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aSelf)
    {
        auto *self = static_cast<TInbox *>(aSelf);
        std::lock_guard<std::mutex> guard(self->FLock);
        // Copied by length, because a payload need not end in a zero byte and the message is
        // destroyed on the next line. The handler owns the message and has to free it.
        self->FTexts.emplace_back(natsMsg_GetData(aMsg), natsMsg_GetDataLength(aMsg));
        natsMsg_Destroy(aMsg);
    }
    bool Holds(const std::string &aPart)
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (const std::string &text : FTexts)
            if (text.find(aPart) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FTexts;
};

class Node : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(FServer.Url().empty()) << "nats-server could not be started (scripts/install-deps installs it)";
        ASSERT_EQ(natsConnection_ConnectTo(&FObserver, FServer.Url().c_str()), NATS_OK);
    }
    void TearDown() override
    {
        natsSubscription_Destroy(FSub);
        natsConnection_Destroy(FObserver);
    }
    void Observe(const char *aSubject, TInbox &aInbox)
    {
        ASSERT_EQ(natsConnection_Subscribe(&FSub, FObserver, aSubject, &TInbox::OnMsg, &aInbox), NATS_OK);
        // The flush waits for the server's answer, so the subscription is in place before the node
        // starts. Core NATS keeps nothing for late subscribers, and an earlier "alive" would be
        // lost.
        ASSERT_EQ(natsConnection_FlushTimeout(FObserver, 2000), NATS_OK);
    }

    // As a member it starts before SetUp and stops after TearDown, so the observer's connection is
    // closed while the server still runs.
    TNatsServer FServer;
    natsConnection *FObserver = nullptr;
    natsSubscription *FSub = nullptr;
};

TEST(NodeUnreachable, ConnectNamesTheServersAndTheReason)
{
    const std::string url = "nats://127.0.0.1:" + std::to_string(FreePort());
    TNode node(Config(url));
    try {
        node.Connect();
        FAIL() << "connected to " << url;
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        // Position 0 makes this a test of the beginning; the reason after the colon is left open.
        EXPECT_EQ(what.rfind("cannot reach " + url + ": ", 0), 0u) << what;
    }
    EXPECT_EQ(node.Connection(), nullptr);
    EXPECT_EQ(node.Stop(0ms), 0);
}

TEST_F(Node, SaysAliveWhenItStartsTicksAndSaysGoneWhenItStops)
{
    TInbox presence;
    Observe(kx_nats::KClientPresence, presence);
    std::atomic<int> ticks{0};
    TNode::TConfig config = Config(FServer.Url());
    // Runs outside the test's thread, hence the atomic. The counter is declared before the node
    // and so outlives it.
    config.OnTick = [&](TNode::TClock::time_point) { ++ticks; };
    TNode node(std::move(config));
    node.Connect();
    node.Start();
    EXPECT_TRUE(WaitFor([&] { return presence.Holds("FromClientID={NODE-TEST}\x1DState=alive"); }));
    EXPECT_TRUE(WaitFor([&] { return ticks >= 3; }));

    EXPECT_EQ(node.Stop(500ms), 0);
    EXPECT_TRUE(WaitFor([&] { return presence.Holds("FromClientID={NODE-TEST}\x1DState=gone"); }));
    const int after = ticks;
    EXPECT_EQ(node.Stop(500ms), 0) << "a second stop does nothing";
    // Three tick periods are long enough for a ticker that still ran to change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kx_nats::KTickMs));
    EXPECT_EQ(ticks, after) << "the ticker ticked after the stop";
}

// A work subscription whose handler is held at its first message: the stop
// gives up after its drain time and counts the messages still waiting.
TEST_F(Node, StopCountsTheWorkItLeftUndone)
{
    // Two signals under one lock: the handler sets Entered to say that it holds a message, and the
    // test sets Open to let it go on.
    struct TGate
    {
        std::mutex Lock;
        std::condition_variable Wake;
        bool Entered = false;
        bool Open = false;
        std::atomic<int> Handled{0};
    };
    // Shared with libnats's delivery thread, which may outlive the node's stop.
    static auto gate = std::make_shared<TGate>();
    // A lambda without captures converts to the C callback type; it reaches the gate because that
    // is static.
    natsMsgHandler held = [](natsConnection *, natsSubscription *, natsMsg *aMsg, void *) {
        natsMsg_Destroy(aMsg);
        std::unique_lock<std::mutex> lock(gate->Lock);
        gate->Entered = true;
        gate->Wake.notify_all();
        gate->Wake.wait(lock, [] { return gate->Open; });
        ++gate->Handled;
    };

    TNode node(Config(FServer.Url()));
    node.Connect();
    natsSubscription *work = node.Subscribe("kx.test.work", nullptr, held, nullptr, 1000, 1 << 20, {}, true);
    node.Start();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(natsConnection_PublishString(FObserver, "kx.test.work", "job"), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(FObserver, 2000), NATS_OK);
    {
        std::unique_lock<std::mutex> lock(gate->Lock);
        ASSERT_TRUE(gate->Wake.wait_for(lock, 5s, [] { return gate->Entered; }));
    }
    // Of 5 jobs one is in the handler, so 5 - 1 = 4 wait. Stopping before all have arrived from
    // the server could count fewer.
    ASSERT_TRUE(WaitFor([&] {
        int waiting = 0;
        return natsSubscription_GetPending(work, &waiting, nullptr) == NATS_OK && waiting == 4;
    }));

    EXPECT_EQ(node.Stop(200ms), 4);

    // Opened after the count was taken; otherwise the handler could work off jobs during the
    // drain. Without this the delivery thread would wait forever.
    std::lock_guard<std::mutex> guard(gate->Lock);
    gate->Open = true;
    gate->Wake.notify_all();
}

} // namespace
