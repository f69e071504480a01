// A stranger on the broker, for the attack tests: connects with the settings
// of the environment (KX_MSGCLIENT_SERVERS, credentials, TLS, as the library
// reads them) and does what a program should not be able to do harm with.
//
//   kx_nats_rogue publish SUBJECT TEXT [--reply SUBJECT] [--count N] [--every MS]
//       Publishes TEXT N times (default 1), MS apart (default 0), each "%n" in
//       TEXT replaced by the number of the message. Prints "refused: <the
//       server's error>" when the server refused it, else "published N".
//   kx_nats_rogue subscribe SUBJECT... [--listen MS]
//       Subscribes to each subject; prints "refused SUBJECT" or "subscribed
//       SUBJECT" for each, then "received N": the messages that came on those
//       it got within MS (default 0).
//   kx_nats_rogue request SUBJECT TEXT [--count N] [--wait MS]
//       Sends N requests (TEXT as for publish) with the reply subject
//       kx.reply.[<user>.]rogue and waits up to MS (default 3000) for N
//       replies; prints "sent N" once they are out, "reply <text>" for each
//       reply, U+001D written "|", then "replies N".
//
// Exit 0 whatever the server allowed, 2 on a usage error or when no server
// could be reached.

#include "uKX_Nats_Connect.h"
#include "uKX_Nats_Wire.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> GRefused{false};
std::atomic<int> GReceived{0};
std::mutex GRepliesLock;
std::vector<std::string> GReplies; // guarded by GRepliesLock

void OnError(natsConnection *, natsSubscription *, natsStatus aStatus, void *)
{
    if (aStatus == NATS_NOT_PERMITTED)
        GRefused = true;
}

void OnMessage(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aKeep)
{
    if (aKeep) {
        std::string text(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg)));
        for (char &c : text) {
            if (c == '\x1d')
                c = '|';
            else if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::lock_guard<std::mutex> lock(GRepliesLock);
        GReplies.push_back(std::move(text));
    }
    GReceived.fetch_add(1);
    natsMsg_Destroy(aMsg);
}

// The server's -ERR for a refused publish or subscription comes on its own.
bool WaitForRefusal(natsConnection *aConnection)
{
    natsConnection_FlushTimeout(aConnection, 2000);
    for (int i = 0; i < 10 && !GRefused; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return GRefused.exchange(false);
}

std::string LastError(natsConnection *aConnection)
{
    const char *error = nullptr;
    natsConnection_GetLastError(aConnection, &error);
    return error ? error : "not permitted";
}

std::string Numbered(const std::string &aText, int aNumber)
{
    std::string out;
    for (size_t i = 0; i < aText.size(); ++i) {
        if (aText.compare(i, 2, "%n") == 0) {
            out += std::to_string(aNumber);
            ++i;
        } else {
            out += aText[i];
        }
    }
    return out;
}

struct TArgs
{
    std::vector<std::string> Words;
    std::string Reply;
    int Count = 1;
    int EveryMs = 0;
    int WaitMs = 3000;
    int ListenMs = 0;
};

bool Parse(int argc, char **argv, TArgs &aArgs)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--reply" && hasValue)
            aArgs.Reply = argv[++i];
        else if (word == "--count" && hasValue)
            aArgs.Count = std::atoi(argv[++i]);
        else if (word == "--every" && hasValue)
            aArgs.EveryMs = std::atoi(argv[++i]);
        else if (word == "--wait" && hasValue)
            aArgs.WaitMs = std::atoi(argv[++i]);
        else if (word == "--listen" && hasValue)
            aArgs.ListenMs = std::atoi(argv[++i]);
        else if (word.rfind("--", 0) == 0)
            return false;
        else
            aArgs.Words.push_back(word);
    }
    return !aArgs.Words.empty() && aArgs.Count >= 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Each line as it is written: a script waits for "subscribed" before it
    // acts, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TArgs args;
    if (!Parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: kx_nats_rogue publish|subscribe|request ... (see the source)\n");
        return 2;
    }
    const std::string mode = args.Words[0];
    const std::vector<std::string> rest(args.Words.begin() + 1, args.Words.end());
    if ((mode == "publish" || mode == "request") ? rest.size() != 2 : (mode != "subscribe" || rest.empty())) {
        std::fprintf(stderr, "kx_nats_rogue: wrong arguments for %s\n", mode.c_str());
        return 2;
    }
    try {
        const kx_nats::TSettings settings = kx_nats::ReadSettings(kx_nats::FromEnvironment);
        kx_nats::THandlers handlers;
        handlers.Error = OnError;
        const kx_nats::TOptionsPtr options = kx_nats::MakeOptions(settings, "kx_nats_rogue", handlers);
        const kx_nats::TConnectionPtr connection = kx_nats::Connect(settings, options.get());
        natsConnection *nc = connection.get();
        std::vector<natsSubscription *> subscriptions;

        if (mode == "publish") {
            for (int n = 1; n <= args.Count; ++n) {
                const std::string text = Numbered(rest[1], n);
                if (args.Reply.empty())
                    natsConnection_PublishString(nc, rest[0].c_str(), text.c_str());
                else
                    natsConnection_PublishRequestString(nc, rest[0].c_str(), args.Reply.c_str(), text.c_str());
                if (args.EveryMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(args.EveryMs));
            }
            if (WaitForRefusal(nc))
                std::printf("refused: %s\n", LastError(nc).c_str());
            else
                std::printf("published %d\n", args.Count);
        } else if (mode == "subscribe") {
            for (const std::string &subject : rest) {
                natsSubscription *sub = nullptr;
                natsConnection_Subscribe(&sub, nc, subject.c_str(), OnMessage, nullptr);
                if (WaitForRefusal(nc)) {
                    std::printf("refused %s\n", subject.c_str());
                    natsSubscription_Destroy(sub);
                } else {
                    std::printf("subscribed %s\n", subject.c_str());
                    subscriptions.push_back(sub);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(args.ListenMs));
            std::printf("received %d\n", GReceived.load());
        } else {
            // As the library makes its own, under the client id "rogue".
            const std::string reply =
                kx_nats::TReplyInbox(TKX_String::FromUtf8(settings.User).ToU16(), u"rogue").Prefix;
            natsSubscription *sub = nullptr;
            static int keep = 1;
            if (natsConnection_Subscribe(&sub, nc, reply.c_str(), OnMessage, &keep) != NATS_OK || WaitForRefusal(nc)) {
                std::fprintf(stderr, "kx_nats_rogue: cannot subscribe to %s\n", reply.c_str());
                return 2;
            }
            subscriptions.push_back(sub);
            for (int n = 1; n <= args.Count; ++n) {
                const std::string text = Numbered(rest[1], n);
                const natsStatus status =
                    natsConnection_PublishRequestString(nc, rest[0].c_str(), reply.c_str(), text.c_str());
                if (status != NATS_OK)
                    std::printf("not sent: %s\n", kx_nats::StatusText(status).c_str());
            }
            natsConnection_FlushTimeout(nc, 2000);
            std::printf("sent %d\n", args.Count);
            std::fflush(stdout);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.WaitMs);
            while (GReceived < args.Count && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> lock(GRepliesLock);
            for (const std::string &text : GReplies)
                std::printf("reply %s\n", text.c_str());
            std::printf("replies %zu\n", GReplies.size());
        }
        std::fflush(stdout);
        for (natsSubscription *sub : subscriptions)
            natsSubscription_Unsubscribe(sub);
        natsConnection_Close(nc);
        for (natsSubscription *sub : subscriptions)
            natsSubscription_Destroy(sub);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kx_nats_rogue: %s\n", e.what());
        return 2;
    }
    return 0;
}
