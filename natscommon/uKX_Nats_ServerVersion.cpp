// uKX_Nats_ServerVersion.cpp

#include "uKX_Nats_ServerVersion.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kx_nats {

// Learns a broker's version from the greeting it sends over plain TCP, and turns an old version
// into a warning text. UnsafeServerWarning asks ProbeServerVersion, which takes the URL apart,
// tries the resolved addresses in turn and hands the first line received to VersionOfInfo;
// VersionAtLeast then compares the result with the minimum. One deadline, set at the start of the
// probe, is shared by all addresses. A failed probe gives nullopt and so an empty warning.
std::optional<std::string> VersionOfInfo(std::string_view aLine)
{
    if (aLine.rfind("INFO ", 0) != 0)
        return std::nullopt;
    constexpr std::string_view key = "\"version\":";
    const size_t at = aLine.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    // The search for the opening quote starts behind the colon, so blanks before the value do no
    // harm: "version": "2.10.27" gives 2.10.27. An empty value counts as none.
    size_t begin = aLine.find('"', at + key.size());
    if (begin == std::string_view::npos)
        return std::nullopt;
    ++begin;
    const size_t end = aLine.find('"', begin);
    if (end == std::string_view::npos || end == begin)
        return std::nullopt;
    return std::string(aLine.substr(begin, end - begin));
}

bool VersionAtLeast(std::string_view aVersion, std::string_view aMinimum)
{
    // Three numbers each, "2.10.27" or "2.11.0-beta.1": the first three decide.
    const auto numbers = [](std::string_view aText, int(&aOut)[3]) {
        const char *at = aText.data();
        const char *end = aText.data() + aText.size();
        for (int i = 0; i < 3; ++i) {
            // from_chars stops at the first character that is no digit, so "2.11.0-beta.1" gives
            // 2, 11 and 0 and the rest is ignored. "2.11" fails, as no dot follows the 11.
            const auto [next, error] = std::from_chars(at, end, aOut[i]);
            if (error != std::errc())
                return false;
            at = next;
            if (i < 2) {
                if (at == end || *at != '.')
                    return false;
                ++at;
            }
        }
        return true;
    };
    int have[3] = {}, want[3] = {};
    if (!numbers(aVersion, have) || !numbers(aMinimum, want))
        return false;
    for (int i = 0; i < 3; ++i) {
        // The first difference decides, as numbers and not as text: 2.10.27 is later than 2.9.15
        // because 10 is more than 9.
        if (have[i] != want[i])
            return have[i] > want[i];
    }
    return true;
}

namespace {

// A socket that closes itself.
struct TSocket
{
    int Fd = -1;
    ~TSocket()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

// Waits for aEvents on aFd until aUntil; false when the time is up.
bool WaitFor(int aFd, short aEvents, std::chrono::steady_clock::time_point aUntil)
{
    for (;;) {
        // Worked out anew each round, so a poll broken off by a signal does not extend the
        // deadline. Less than a whole millisecond left counts as time up.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(aUntil - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd one{aFd, aEvents, 0};
        const int ready = poll(&one, 1, static_cast<int>(left));
        // poll also reports errors and hang-ups this way, so the caller must still check what
        // happened to the socket.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

std::optional<std::string> ProbeServerVersion(const std::string &aUrl, std::chrono::milliseconds aTimeout)
{
    const auto until = std::chrono::steady_clock::now() + aTimeout;
    std::string hostPort = aUrl;
    if (const size_t scheme = hostPort.find("://"); scheme != std::string::npos)
        hostPort.erase(0, scheme + 3);
    if (const size_t at = hostPort.rfind('@'); at != std::string::npos)
        hostPort.erase(0, at + 1);
    if (const size_t slash = hostPort.find('/'); slash != std::string::npos)
        hostPort.resize(slash);
    const size_t colon = hostPort.rfind(':');
    std::string host = colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? "4222" : hostPort.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return std::nullopt;
    std::optional<std::string> version;
    for (const addrinfo *address = found; address && !version; address = address->ai_next) {
        TSocket socket;
        // Non-blocking, so that only WaitFor waits and the deadline holds for connecting and
        // reading. The leading :: is needed because the local variable hides the function.
        socket.Fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
        if (socket.Fd < 0)
            continue;
        if (connect(socket.Fd, address->ai_addr, address->ai_addrlen) != 0) {
            if (errno != EINPROGRESS || !WaitFor(socket.Fd, POLLOUT, until))
                continue;
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
            int error = 0;
            socklen_t size = sizeof(error);
            if (getsockopt(socket.Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                continue;
        }
        // The INFO line is short; 4 KiB is far more than any server sends.
        std::string line;
        char buffer[1024];
        // The line may arrive in pieces, so reading goes on until a newline, the size limit, the
        // deadline or the end of the stream.
        while (line.find('\n') == std::string::npos && line.size() < 4096 && WaitFor(socket.Fd, POLLIN, until)) {
            const ssize_t got = recv(socket.Fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            line.append(buffer, static_cast<size_t>(got));
        }
        // Without a newline, whatever came is searched as it is; if that gives no version, the
        // loop tries the next address.
        version = VersionOfInfo(line.substr(0, line.find('\n')));
    }
    freeaddrinfo(found);
    return version;
}

std::string UnsafeServerWarning(const std::string &aUrl, std::chrono::milliseconds aTimeout)
{
    const std::optional<std::string> version = ProbeServerVersion(aUrl, aTimeout);
    if (!version || VersionAtLeast(*version, KSafeServerVersion))
        return "";
    return "WARNING: nats-server " + *version + " at " + aUrl + " is older than " + KSafeServerVersion
        + ": any user who can send it one request can stop it (a reply subject with a wildcard makes it overflow "
          "its stack); install nats-server "
        + KSafeServerVersion + " or later (see docs/security.md)";
}

} // namespace kx_nats
