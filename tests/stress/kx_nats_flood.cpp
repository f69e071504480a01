// Flood through a broker: a publisher on its own NATS connection sends a stream
// of reply texts to this program's reply subject while ten test windows, on the
// NATS library, take them in. Prints the longest stall of the UI thread, the
// messages that never reached a listener, the burst lines left at "Req." and
// the throughput.
//
//   kx_nats_flood --url URL [--messages N] [--windows W] [--hostile | --hold]
//
// --hostile: the stream is what a rogue publisher might send: binary data and
// invalid UTF-8, payloads of the server's maximum size, texts without SenderID
// or with CR LF; every tenth still names a burst line among such bytes. Each
// message must reach the listeners by the library's rule, and those lines
// "done". --hold: the listeners' first call is held until the publisher is
// through, so that replies pile up past KX_MSGCLIENT_PENDING_LIMIT; the
// program then expects losses, which the library must have reported on stderr.
//
// Run with LD_LIBRARY_PATH at the NATS library and KX_MSGCLIENT_SERVERS=URL.
// The publisher learns this program's client id from its presence
// announcement, so no service is needed. Exits non-zero when anything was lost.

#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Testform.h"
#include "uKX_FloodSupport.h"
#include "uKX_MsgClientImpl.h"
#include "uKX_Nats_Wire.h"

#include <QApplication>
#include <QElapsedTimer>

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {


// Counts the flood's messages that the library hands its listeners (replies
// of a service to the windows' own requests are not the flood's), and can
// hold the library's thread at the first one.
class TCounter final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    explicit TCounter(bool aCountAll, bool aHold)
        : FCountAll(aCountAll)
        , FHeld(aHold)
    { }
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        static const std::u16string_view KMark = u"FromServiceID=KX_Flood";
        if (FCountAll
            || std::u16string_view(aMsgText.Data(), aMsgText.Length()).find(KMark) != std::u16string_view::npos)
            FCount.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(FLock);
        FGate.wait(lock, [this] { return !FHeld; });
    }
    long Count() const { return FCount.load(); }
    void Open()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FHeld = false;
        FGate.notify_all();
    }

private:
    const bool FCountAll;
    std::atomic<long> FCount{0};
    std::mutex FLock;
    std::condition_variable FGate;
    bool FHeld;
};

// What a rogue publisher sends: the i-th of a mix of hostile payloads. One in
// ten still names aTracked, among bytes that are no text.
std::string Hostile(long aIndex, const std::string &aTracked, int aMaxPayload)
{
    const std::string id = aTracked;
    switch (aIndex % 10) {
    case 0:
        if (aIndex % 20 == 0)
            return std::string("\xFF\xFE\x00\x1D", 4) + "SenderID=" + id + "\x1D\xC0\x80\xED\xA0\x80";
        return "MsgType=msgLogin\r\nSenderID=" + id + "\r\nBody=a\rb";
    case 1: {
        std::string bytes(256, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((aIndex * 31 + long(i) * 7) & 0xFF);
        return bytes;
    }
    case 2:
        return "MsgType=msgLogin\x1DSenderID=\xC3\x28x\x1D"
               "Body=\xED\xA0\x80\xF4\x90\x80\x80";
    case 3:
        return "MsgType=msgLogin\x1D"
               "Body=no sender id";
    case 4:
        if (aIndex % 2000 == 4) // now and then, as much as the server takes
            return std::string(size_t(aMaxPayload), 'x');
        return std::string();
    default:
        return "SenderID={00000000-0000-0000-0000-00000000000" + std::to_string(aIndex % 10) + "}\x1DTimeStamps=x";
    }
}

std::string Reply(const QString &aSenderID)
{
    const QString sep(QChar(0x1D));
    return (QStringLiteral("MsgType=msgLogin") + sep + QStringLiteral("SenderID=") + aSenderID + sep
            + QStringLiteral("FromServiceID=KX_Flood") + sep + QStringLiteral("ToServiceID=Login") + sep
            + QStringLiteral("TimeStamps=2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z") + sep
            + QStringLiteral("Body=Database=KX_Flood;Username=") + aSenderID + sep + QStringLiteral("Status=accepted"))
        .toStdString();
}


// This program's client id, from the first presence announcement it makes.
struct TPresence
{
    std::mutex Lock;
    std::string ClientID;
};

void OnPresence(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aPresence)
{
    auto *presence = static_cast<TPresence *>(aPresence);
    const kx_nats::TPresenceIn in = kx_nats::ReadPresence(
        std::string_view(natsMsg_GetData(aMsg), size_t(natsMsg_GetDataLength(aMsg))), u"FromClientID");
    if (!in.ID.empty()) {
        std::lock_guard<std::mutex> lock(presence->Lock);
        presence->ClientID = TKX_String(in.ID).ToUtf8();
    }
    natsMsg_Destroy(aMsg);
}

long ArgValue(const QStringList &aArgs, const QString &aName, long aDefault)
{
    const qsizetype i = aArgs.indexOf(aName);
    return i >= 0 && i + 1 < aArgs.size() ? aArgs[i + 1].toLong() : aDefault;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const long messages = ArgValue(args, QStringLiteral("--messages"), 1000000);
    const int windowCount = int(ArgValue(args, QStringLiteral("--windows"), 10));
    const qsizetype urlAt = args.indexOf(QStringLiteral("--url"));
    if (urlAt < 0 || urlAt + 1 >= args.size() || messages <= 0 || windowCount <= 0) {
        std::fprintf(stderr, "usage: kx_nats_flood --url URL [--messages N] [--windows W]\n");
        return 2;
    }
    const std::string url = args[urlAt + 1].toStdString();
    const bool hostile = args.contains(QStringLiteral("--hostile"));
    const bool hold = args.contains(QStringLiteral("--hold"));

    natsConnection *publisher = nullptr;
    natsOptions *options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    if (natsConnection_Connect(&publisher, options) != NATS_OK) {
        std::fprintf(stderr, "kx_nats_flood: cannot reach %s\n", url.c_str());
        return 2;
    }
    TPresence presence;
    natsSubscription *presenceSub = nullptr;
    natsConnection_Subscribe(&presenceSub, publisher, kx_nats::KClientPresence, OnPresence, &presence);
    natsConnection_Flush(publisher);

    TCounter counter(hostile, hold);
    {
        const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
        client->RegisterListener(counter.AsIInterface());
    }
    std::vector<std::unique_ptr<TTestform>> forms;
    std::vector<std::string> tracked;
    QStringList trackedIDs;
    for (int w = 0; w < windowCount; ++w) {
        forms.push_back(std::make_unique<TTestform>());
        forms.back()->show();
        forms.back()->Logic().btnMultiLoginClick(nullptr);
        for (const QString &line : MemoLines(forms.back().get())) {
            trackedIDs << line.section(u'=', 0, 0);
            tracked.push_back(Reply(trackedIDs.back()));
        }
    }
    std::vector<std::string> foreign;
    for (int i = 0; i < 1000; ++i)
        foreign.push_back(Reply(TTestformLogic::NewGuidText()));

    std::string clientID;
    QElapsedTimer wait;
    wait.start();
    while (clientID.empty() && wait.elapsed() < 10000) {
        app.processEvents(QEventLoop::AllEvents, 20);
        std::lock_guard<std::mutex> lock(presence.Lock);
        clientID = presence.ClientID;
    }
    if (clientID.empty()) {
        std::fprintf(stderr, "kx_nats_flood: the library never announced itself\n");
        return 1;
    }
    // A token no request of the library's has: every message still reaches the listeners.
    const std::string subject = kx_nats::TReplyInbox(u"", TKX_String::FromUtf8(clientID).ToU16()).Subject("flood");

    auto pulse = std::make_unique<TPulse>();
    QElapsedTimer floodClock;
    floodClock.start();
    std::atomic<bool> sent{false};
    const int maxPayload = int(natsConnection_GetMaxPayload(publisher));
    std::thread flood([&] {
        for (long i = 0; i < messages; ++i) {
            if (hostile) {
                const std::string text =
                    Hostile(i, trackedIDs[int(i / 10) % trackedIDs.size()].toStdString(), maxPayload);
                natsConnection_Publish(publisher, subject.c_str(), text.data(), int(text.size()));
                continue;
            }
            // One in ten names a burst line, the rest are someone else's.
            const std::string &text =
                i % 10 == 0 ? tracked[size_t(i / 10) % tracked.size()] : foreign[size_t(i) % foreign.size()];
            natsConnection_Publish(publisher, subject.c_str(), text.data(), int(text.size()));
        }
        natsConnection_FlushTimeout(publisher, 10000);
        sent = true;
        counter.Open();
    });
    const long expected = messages;
    // Held, the library drops what its listeners cannot take: wait for what is left.
    long seen = -1;
    QElapsedTimer quiet;
    quiet.start();
    while ((!sent || counter.Count() < expected) && floodClock.elapsed() < 300000) {
        app.processEvents(QEventLoop::AllEvents, 5);
        if (counter.Count() != seen) {
            seen = counter.Count();
            quiet.restart();
        } else if (hold && sent && quiet.elapsed() > 2000) {
            break;
        }
    }
    const double floodSeconds = double(floodClock.nsecsElapsed()) / 1e9;
    flood.join();

    // Held, some burst lines' replies may be among the dropped.
    const long namedLines = hold ? 0 : std::min<long>((messages + 9) / 10, long(tracked.size()));
    const auto leftAtReq = [&] { return LinesLeftAtReq(forms, trackedIDs, namedLines); };
    QElapsedTimer settle;
    settle.start();
    while (leftAtReq() > 0 && settle.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 5);
    const double stallMs = pulse->LongestStallMs();
    const auto printLongest = [pulse = std::move(pulse)] { pulse->PrintLongest(); };
    const long lost = expected - counter.Count();
    const long left = leftAtReq();

    std::printf("windows: %d, messages through the broker: %ld\n", windowCount, messages);
    std::printf("longest UI stall: %.1f ms (goal: under 50 ms)\n", stallMs);
    printLongest();
    std::printf("messages that reached no listener: %ld (%s)\n", lost,
                hold ? "held on purpose: the library must report them" : "must be 0");
    std::printf("lines left at Req. whose reply was sent: %ld (must be 0)\n", left);
    std::printf("messages per second: %.0f (%.0f deliveries to windows per second)\n", double(messages) / floodSeconds,
                double(messages) * windowCount / floodSeconds);
    std::fflush(stdout);

    {
        const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
        client->UnRegisterListener(counter.AsIInterface());
    }
    forms.clear();
    natsSubscription_Destroy(presenceSub);
    natsConnection_Destroy(publisher);
    natsOptions_Destroy(options);
    if (hold)
        return lost > 0 ? 0 : 1; // the test reads the library's report of them
    return lost == 0 && left == 0 ? 0 : 1;
}
