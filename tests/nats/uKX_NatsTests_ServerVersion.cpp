// Which nats-server a URL leads to: read from its INFO line, compared with the
// first release that one request cannot stop.

#include "uKX_Nats_ServerVersion.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using kx_nats::ProbeServerVersion;
using kx_nats::UnsafeServerWarning;
using kx_nats::VersionAtLeast;
using kx_nats::VersionOfInfo;

// A missing version, an empty one and a line that is not INFO all give nullopt, so a caller has
// one case to handle. A space after the colon is accepted, and a suffix such as -beta.1 is kept.
TEST(NatsServerVersion, InfoLines)
{
    struct TCase
    {
        const char *Line;
        std::optional<std::string> Version;
    } cases[] = {
        {R"(INFO {"server_id":"N","version":"2.9.10","go":"go1.19"})", "2.9.10"},
        {R"(INFO {"version":"2.10.27","proto":1})", "2.10.27"},
        {R"(INFO {"version": "2.11.0-beta.1"})", "2.11.0-beta.1"},
        {R"(INFO {"server_id":"N"})", std::nullopt},
        {R"(INFO {"version":""})", std::nullopt},
        {R"(-ERR 'Authorization Violation')", std::nullopt},
        {"", std::nullopt},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(VersionOfInfo(c.Line), c.Version) << c.Line;
}

// The parts compare as numbers, not as text: 2.10.0 is above 2.9.15, though "1" sorts before "9".
// A suffix does not lower a version, so 2.9.15-RC.1 passes; one with a part missing or not numeric
// fails.
TEST(NatsServerVersion, Comparison)
{
    struct TCase
    {
        const char *Version;
        bool Safe;
    } cases[] = {
        {"2.9.10", false}, {"2.9.14", false},     {"2.9.15", true},   {"2.9.16", true}, {"2.10.0", true},
        {"2.10.27", true}, {"3.0.0", true},       {"1.99.99", false}, {"2.9", false},   {"2.x.1", false},
        {"", false},       {"2.9.15-RC.1", true}, {"10.0.0", true},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(VersionAtLeast(c.Version, kx_nats::KSafeServerVersion), c.Safe) << c.Version;
}

// A listener on a free loopback port that sends aGreeting to the first who
// connects, then hangs up.
class TFakeServer
{
public:
    explicit TFakeServer(std::string aGreeting)
    {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(FFd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(FFd, 1) != 0
            || getsockname(FFd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            ADD_FAILURE() << "no loopback listener";
        FPort = ntohs(address.sin_port);
        // Started once the socket listens and the port is known, so a client may connect as soon
        // as the constructor returns, even before accept runs. The thread owns its copy of the
        // greeting.
        FThread = std::thread([this, greeting = std::move(aGreeting)] {
            const int peer = accept(FFd, nullptr, nullptr);
            if (peer >= 0) {
                // MSG_NOSIGNAL turns a peer that has already hung up into an error return; SIGPIPE
                // would end the whole test program.
                [[maybe_unused]] const ssize_t sent = send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL);
                char byte = 0;
                [[maybe_unused]] const ssize_t got = recv(peer, &byte, 1, 0); // until the probe hangs up
                close(peer);
            }
        });
    }
    ~TFakeServer()
    {
        // On Linux this wakes an accept that is still blocked, so the join returns even if no
        // client came. The descriptor is closed after the join, while no thread can use it any
        // more.
        shutdown(FFd, SHUT_RDWR);
        FThread.join();
        close(FFd);
    }
    std::string Url(const char *aScheme) const
    {
        return std::string(aScheme) + "://127.0.0.1:" + std::to_string(FPort);
    }

private:
    int FFd = -1;
    int FPort = 0;
    std::thread FThread;
};

TEST(NatsServerVersion, ProbeReadsTheInfoLine)
{
    // A NATS server sends INFO in plain text before any TLS handshake, so this fake without TLS
    // can answer a tls URL.
    TFakeServer old("INFO {\"server_id\":\"X\",\"version\":\"2.9.10\",\"tls_required\":true}\r\n");
    const std::string warning = UnsafeServerWarning(old.Url("tls"), std::chrono::milliseconds(2000));
    EXPECT_NE(warning.find("nats-server 2.9.10 at tls://127.0.0.1:"), std::string::npos) << warning;
    EXPECT_NE(warning.find("2.9.15 or later"), std::string::npos) << warning;

    TFakeServer mended("INFO {\"version\":\"2.10.27\"}\r\n");
    EXPECT_EQ(UnsafeServerWarning(mended.Url("nats"), std::chrono::milliseconds(2000)), "");
}

TEST(NatsServerVersion, ProbeGivesUpInTime)
{
    TFakeServer silent(""); // accepts, says nothing
    const auto started = std::chrono::steady_clock::now();
    // The fake keeps the connection open until the probe hangs up, so the probe's own 200 ms limit
    // has to end the wait, not a close from the other side.
    EXPECT_EQ(ProbeServerVersion(silent.Url("nats"), std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // No version read means no warning, although VersionAtLeast puts an empty version below the
    // bound.
    EXPECT_EQ(UnsafeServerWarning("nats://127.0.0.1:1", std::chrono::milliseconds(200)), "");
}

} // namespace
