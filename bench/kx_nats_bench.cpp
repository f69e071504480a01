// The NATS library against bare libnats, on the same servers in one run:
//
//   kx_nats_bench --library FILE --program-url URL --service-url URL
//                 [--count N] [--listeners L] [--floor-only|--library-only]
//                 [--throughput-only|--round-trip-only]
//                 [--server-pid PID] [--service-pid PID] [--paired SUBJECT]
//   kx_nats_bench --bare-echo SUBJECT
//
// The library (and its KX_MsgService, started by bench/run on --service-url)
// is measured beside the floor: a bare libnats requester on --program-url and
// a bare libnats echo on --service-url, both sending at once (SendAsap), the
// echo answering with a payload as long as a login reply.
//   round trip: one request at a time, N times: min, p50, p90, p99, max
//   throughput: four threads sending N requests each, at most KInFlight in
//               all awaiting their replies, replies counted as they arrive
//               (at every listener, for the library); alone with
//               --throughput-only; left out with --round-trip-only
//   CPU: over each throughput run, the CPU time this process, the server
//        (--server-pid) and the service (--service-pid) spent, per request:
//        this process is the requester and the echo for the floor, the
//        library and its listeners otherwise
// Under accounts, where the bare pair needs the users' logins, the floor is
// measured beside the library in turns instead, so that a load that swings
// from one second to the next weighs on both alike:
//   --bare-echo SUBJECT: a bare libnats echo on SUBJECT, connected with the
//               settings of the environment (as the library reads them),
//               answering until SIGTERM or SIGINT
//   --paired SUBJECT: each of the library's round trips is followed by one
//               bare libnats request to SUBJECT over a connection with the
//               environment's settings, its replies under the user's reply
//               subjects; floor_round_trip is printed after library_round_trip
// Prints one "name value" line per figure, for bench/run to put side by side.

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_Nats_Connect.h"
#include "uKX_Nats_Wire.h"

#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>

namespace {

using TClock = std::chrono::steady_clock;
constexpr int KThreads = 4;
// Requests awaiting their replies in a throughput run, for the floor and the
// library alike: the rate is measured in a steady stream, not a burst. A
// burst larger than a service may hold (KServicePendingMsgs of a kind) is
// partly dropped and sent again after KFirstRetry, and then measures that
// second, not the rate.
constexpr int64_t KInFlight = 10000;
// How long a throughput run waits for room to send, and then for the rest of
// its replies, before what has not arrived counts as lost.
constexpr auto KRunLimit = std::chrono::seconds(60);

// Until fewer than KInFlight of the aSent requests (a count shared by the
// senders, bumped here) await their replies, of which aArrived() have come,
// or aUntil has passed (replies lost: the run counts them). A full window
// holds tens of milliseconds of work: a sender that finds it full sleeps a
// millisecond, rather than wake often and take the CPU that the replies need.
template <class TArrived>
void AwaitRoom(std::atomic<int64_t> &aSent, const TArrived &aArrived, TClock::time_point aUntil)
{
    while (aSent.load() - aArrived() >= KInFlight && TClock::now() < aUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    aSent.fetch_add(1);
}

// As long as the service's reply to a login, so that the floor carries the same bytes.
constexpr size_t KReplyBytes = 330;

struct TArgs
{
    std::string Library;
    std::string ProgramUrl;
    std::string ServiceUrl;
    int Count = 5000;
    int Listeners = 1;
    bool RoundTrip = true;
    bool Throughput = true;
    bool Floor = true;
    bool Lib = true;
    int ServerPid = 0;
    int ServicePid = 0;
    std::string Paired;   // the bare echo's subject, taken in turns with the library
    std::string BareEcho; // the subject to echo on, nothing else
};

// CPU time (user and system) of a process, in microseconds; -1 when unknown.
double ProcessCpuUs(int aPid)
{
    if (aPid == 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    const std::string path = "/proc/" + std::to_string(aPid) + "/stat";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char line[1024] = {};
    const size_t length = std::fread(line, 1, sizeof(line) - 1, file);
    std::fclose(file);
    line[length] = '\0';
    // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
    char *next = std::strrchr(line, ')');
    if (!next || std::strlen(next) < 4)
        return -1;
    next += 3; // ") S"
    unsigned long long utime = 0, stime = 0;
    for (int field = 4; field <= 15; ++field) {
        const unsigned long long value = std::strtoull(next, &next, 10);
        if (field == 14)
            utime = value;
        else if (field == 15)
            stime = value;
    }
    return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// CPU per request of this process, the server and the service over one run.
class TCpuMeter
{
public:
    explicit TCpuMeter(const TArgs &aArgs)
        : FPids{0, aArgs.ServerPid, aArgs.ServicePid}
    {
        for (size_t i = 0; i < FPids.size(); ++i)
            FStart[i] = ProcessCpuUs(FPids[i]);
    }
    // "<name> self X server Y service Z" in microseconds per request.
    void Print(const char *aName, int64_t aRequests) const
    {
        static const char *const KWho[] = {"self", "server", "service"};
        std::printf("%s", aName);
        for (size_t i = 0; i < FPids.size(); ++i) {
            const double now = ProcessCpuUs(FPids[i]);
            const bool known = (i == 0 || FPids[i] != 0) && now >= 0 && FStart[i] >= 0 && aRequests > 0;
            std::printf(" %s %.2f", KWho[i], known ? (now - FStart[i]) / double(aRequests) : -1.0);
        }
        std::printf("\n");
    }

private:
    std::array<int, 3> FPids;
    std::array<double, 3> FStart{};
};

void Must(natsStatus aStatus, const char *aWhat)
{
    if (aStatus != NATS_OK)
        throw std::runtime_error(std::string(aWhat) + ": " + natsStatus_GetText(aStatus));
}

natsConnection *Connect(const std::string &aUrl)
{
    natsOptions *options = nullptr;
    Must(natsOptions_Create(&options), "options");
    Must(natsOptions_SetURL(options, aUrl.c_str()), "url");
    Must(natsOptions_SetSendAsap(options, true), "SendAsap");
    natsConnection *connection = nullptr;
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    Must(status, "connect");
    return connection;
}

void PrintLatencies(const char *aName, std::vector<double> &aUs)
{
    std::sort(aUs.begin(), aUs.end());
    const auto at = [&](double aQ) { return aUs[std::min(aUs.size() - 1, size_t(aQ * double(aUs.size())))]; };
    std::printf("%s_us min %.1f p50 %.1f p90 %.1f p99 %.1f max %.1f\n", aName, aUs.front(), at(0.5), at(0.9), at(0.99),
                aUs.back());
}

// ---- the floor: bare libnats

void OnEcho(natsConnection *aConnection, natsSubscription *, natsMsg *aMsg, void *)
{
    static const std::string reply(KReplyBytes, 'r');
    if (const char *to = natsMsg_GetReply(aMsg))
        natsConnection_Publish(aConnection, to, reply.data(), static_cast<int>(reply.size()));
    natsMsg_Destroy(aMsg);
}

// A connection with the settings of the environment, as the library makes
// its own; aInbox: the prefix of the subjects natsConnection_Request uses.
kx_nats::TConnectionPtr ConnectAsUser(const std::string &aInbox)
{
    const kx_nats::TSettings settings = kx_nats::ReadSettings(kx_nats::FromEnvironment);
    const kx_nats::TOptionsPtr options = kx_nats::MakeOptions(settings, "kx_nats_bench", kx_nats::THandlers());
    if (!aInbox.empty())
        Must(natsOptions_SetCustomInboxPrefix(options.get(), aInbox.c_str()), "inbox prefix");
    return kx_nats::Connect(settings, options.get());
}

void BareEcho(const std::string &aSubject)
{
    // Stopped by SIGTERM or SIGINT, taken here. libnats starts threads of its
    // own before main, which do not block them: one taken there ends the
    // process at once, which does as well for an echo.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const kx_nats::TConnectionPtr echo = ConnectAsUser("");
    natsSubscription *sub = nullptr;
    Must(natsConnection_Subscribe(&sub, echo.get(), aSubject.c_str(), OnEcho, nullptr), "echo");
    Must(natsConnection_Flush(echo.get()), "flush");
    std::printf("echoing %s\n", aSubject.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    natsSubscription_Destroy(sub);
}

struct TCounter
{
    std::atomic<int64_t> Count{0};
};

void OnCount(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aCounter)
{
    static_cast<TCounter *>(aCounter)->Count.fetch_add(1, std::memory_order_relaxed);
    natsMsg_Destroy(aMsg);
}

void Floor(const TArgs &aArgs)
{
    natsConnection *echo = Connect(aArgs.ServiceUrl);
    natsSubscription *echoSub = nullptr;
    Must(natsConnection_Subscribe(&echoSub, echo, "kxbench.echo", OnEcho, nullptr), "echo");
    Must(natsConnection_Flush(echo), "flush");
    natsConnection *requester = Connect(aArgs.ProgramUrl);
    const std::string request(120, 'q');
    // Interest must have crossed the cluster before the first request.
    for (int i = 0; i < 100; ++i) {
        natsMsg *reply = nullptr;
        if (natsConnection_Request(&reply, requester, "kxbench.echo", request.data(), int(request.size()), 200)
            == NATS_OK) {
            natsMsg_Destroy(reply);
            break;
        }
    }

    std::vector<double> us;
    for (int i = 0; aArgs.RoundTrip && i < aArgs.Count; ++i) {
        natsMsg *reply = nullptr;
        const auto start = TClock::now();
        Must(natsConnection_Request(&reply, requester, "kxbench.echo", request.data(), int(request.size()), 5000),
             "request");
        us.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
        natsMsg_Destroy(reply);
    }
    if (aArgs.RoundTrip)
        PrintLatencies("floor_round_trip", us);

    TCounter counter;
    natsSubscription *inbox = nullptr;
    Must(natsConnection_Subscribe(&inbox, requester, "kxbench.inbox", OnCount, &counter), "inbox");
    Must(natsSubscription_SetPendingLimits(inbox, -1, -1), "limits");
    Must(natsConnection_Flush(requester), "flush");
    const int64_t total = int64_t(KThreads) * aArgs.Count;
    TArgs floorPids = aArgs;
    floorPids.ServicePid = 0; // the echo is this process
    const TCpuMeter cpu(floorPids);
    const auto start = TClock::now();
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < KThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < aArgs.Count; ++i) {
                AwaitRoom(
                    sent, [&] { return counter.Count.load(); }, start + KRunLimit);
                natsConnection_PublishRequest(requester, "kxbench.echo", "kxbench.inbox", request.data(),
                                              int(request.size()));
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    const auto deadline = TClock::now() + KRunLimit;
    while (counter.Count.load() < total && TClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    std::printf("floor_throughput_per_s %.0f lost %lld\n", double(counter.Count.load()) / seconds,
                static_cast<long long>(total - counter.Count.load()));
    cpu.Print("floor_cpu_us_per_request", counter.Count.load());

    natsSubscription_Destroy(inbox);
    natsSubscription_Destroy(echoSub);
    natsConnection_Destroy(requester);
    natsConnection_Destroy(echo);
}

// ---- the library

class TListener final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        const int64_t count = FCount.fetch_add(1, std::memory_order_relaxed) + 1;
        if (FWatch.load(std::memory_order_acquire) == nullptr)
            return;
        // One request at a time: the reply that names the awaited id wakes the waiter.
        const std::u16string text(aMsgText.Data(), aMsgText.Length());
        std::lock_guard<std::mutex> lock(FLock);
        if (FWatch && text.find(*FWatch) != std::u16string::npos) {
            FWatch = nullptr;
            FArrived.notify_all();
        }
        (void)count;
    }
    void Watch(const std::u16string *aID)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FWatch = aID;
    }
    bool WaitArrived()
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FArrived.wait_for(lock, std::chrono::seconds(10), [&] { return FWatch.load() == nullptr; });
    }
    int64_t Count() const { return FCount.load(); }

private:
    std::atomic<int64_t> FCount{0};
    std::atomic<const std::u16string *> FWatch{nullptr};
    std::mutex FLock;
    std::condition_variable FArrived;
};

void Library(const TArgs &aArgs)
{
    setenv("KX_MSGCLIENT_SERVERS", aArgs.ProgramUrl.c_str(), 1);
    void *handle = dlopen(aArgs.Library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
    using TEntry = IKX_MsgClient *(KX_CALL *)();
    const auto entry = reinterpret_cast<TEntry>(dlsym(handle, "KX_MsgClientIntf"));
    if (!entry)
        throw std::runtime_error("no KX_MsgClientIntf");
    const TKX_Ptr<IKX_MsgClient> client = TKX_Ptr<IKX_MsgClient>::Adopt(entry());

    std::vector<TListener> listeners(size_t(aArgs.Listeners));
    for (TListener &listener : listeners)
        client->RegisterListener(listener.AsIInterface());
    TListener &first = listeners.front();

    // Until a service answers across the cluster.
    for (int i = 0; i < 100; ++i) {
        const std::u16string id =
            u"warm-" + std::u16string(1, char16_t(u'a' + i % 26)) + u"-" + std::u16string(1, char16_t(u'0' + i % 10));
        first.Watch(&id);
        client->DoRequestLogin(TKX_String(id));
        if (first.WaitArrived())
            break;
    }

    // The bare pair beside it, answered by a --bare-echo on aArgs.Paired.
    kx_nats::TConnectionPtr bare;
    const std::string request(120, 'q');
    const auto bareRoundTrip = [&](int aTimeoutMs) {
        natsMsg *reply = nullptr;
        const natsStatus status = natsConnection_Request(&reply, bare.get(), aArgs.Paired.c_str(), request.data(),
                                                         int(request.size()), aTimeoutMs);
        natsMsg_Destroy(reply);
        return status;
    };
    if (!aArgs.Paired.empty()) {
        const kx_nats::TSettings settings = kx_nats::ReadSettings(kx_nats::FromEnvironment);
        bare = ConnectAsUser(kx_nats::TReplyInbox(kx_msglib::Utf16(settings.User), u"bench").Prefix);
        // Until the echo answers.
        for (int i = 0; i < 100; ++i) {
            if (bareRoundTrip(200) == NATS_OK)
                break;
        }
    }

    std::vector<double> us;
    std::vector<double> floorUs;
    std::vector<std::u16string> ids;
    for (int i = 0; i < aArgs.Count; ++i) {
        const std::string id = "{RTT-" + std::to_string(i) + "}";
        ids.emplace_back(id.begin(), id.end());
    }
    for (const std::u16string &id : aArgs.RoundTrip ? ids : std::vector<std::u16string>()) {
        const std::u16string needle = u"SenderID=" + id;
        first.Watch(&needle);
        const auto start = TClock::now();
        client->DoRequestLogin(TKX_String(id));
        if (!first.WaitArrived())
            throw std::runtime_error("a round trip took longer than 10 s");
        us.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
        if (bare) {
            const auto bareStart = TClock::now();
            Must(bareRoundTrip(10000), "a bare round trip");
            floorUs.push_back(std::chrono::duration<double, std::micro>(TClock::now() - bareStart).count());
        }
    }
    if (aArgs.RoundTrip)
        PrintLatencies("library_round_trip", us);
    if (!floorUs.empty())
        PrintLatencies("floor_round_trip", floorUs);
    if (!aArgs.Throughput) {
        for (TListener &listener : listeners)
            client->UnRegisterListener(listener.AsIInterface());
        return;
    }

    const int64_t before = first.Count();
    const int64_t total = int64_t(KThreads) * aArgs.Count;
    const TCpuMeter cpu(aArgs);
    const auto start = TClock::now();
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < KThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < aArgs.Count; ++i) {
                AwaitRoom(
                    sent, [&] { return listeners.back().Count() - before; }, start + KRunLimit);
                client->DoRequestLogin(TKX_String(u"{T" + std::u16string(1, char16_t(u'0' + t)) + u"}"));
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    const auto deadline = TClock::now() + KRunLimit;
    int64_t arrived = 0;
    while ((arrived = listeners.back().Count() - before) < total && TClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    std::printf("library_throughput_per_s %.0f listeners %d deliveries_per_s %.0f lost %lld\n",
                double(arrived) / seconds, aArgs.Listeners, double(arrived) * aArgs.Listeners / seconds,
                static_cast<long long>(total - arrived));
    cpu.Print("library_cpu_us_per_request", arrived);

    for (TListener &listener : listeners)
        client->UnRegisterListener(listener.AsIInterface());
}

TArgs Parse(int aCount, char **aArgs)
{
    TArgs args;
    for (int i = 1; i < aCount; ++i) {
        const std::string arg = aArgs[i];
        const auto value = [&] {
            if (i + 1 >= aCount)
                throw std::invalid_argument(arg + " needs a value");
            return std::string(aArgs[++i]);
        };
        if (arg == "--library")
            args.Library = value();
        else if (arg == "--program-url")
            args.ProgramUrl = value();
        else if (arg == "--service-url")
            args.ServiceUrl = value();
        else if (arg == "--count")
            args.Count = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--listeners")
            args.Listeners = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--server-pid")
            args.ServerPid = std::atoi(value().c_str());
        else if (arg == "--service-pid")
            args.ServicePid = std::atoi(value().c_str());
        else if (arg == "--throughput-only")
            args.RoundTrip = false;
        else if (arg == "--round-trip-only")
            args.Throughput = false;
        else if (arg == "--floor-only")
            args.Lib = false;
        else if (arg == "--library-only")
            args.Floor = false;
        else if (arg == "--paired")
            args.Paired = value();
        else if (arg == "--bare-echo")
            args.BareEcho = value();
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    if (!args.BareEcho.empty())
        return args;
    if (args.ProgramUrl.empty() || args.ServiceUrl.empty() || (args.Lib && args.Library.empty()))
        throw std::invalid_argument("--program-url, --service-url and --library are needed");
    return args;
}

} // namespace

int main(int aCount, char **aArgs)
{
    try {
        const TArgs args = Parse(aCount, aArgs);
        if (!args.BareEcho.empty()) {
            BareEcho(args.BareEcho);
            return 0;
        }
        if (args.Floor)
            Floor(args);
        if (args.Lib)
            Library(args);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kx_nats_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
