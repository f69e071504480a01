// uKX_FaultyLib.cpp - a small message-client library, built from the contract
// header alone, that keeps the contract unless one KX_FAULT_... macro makes it
// break exactly one rule. KX_MsgClient_Check must fail the cases about that
// rule and no others.
//
// Replies come on one delivery thread of the library's own. Listeners are
// called under a recursive lock, so that UnRegisterListener waits for a
// delivery on another thread and works from inside DoOnMsg on the same one.
//
// Some libraries keep every promise and only do what the header leaves open
// in an unusual way (slow replies, ids in other letter case, a trailing
// separator, ...): those must pass.

#include "uKX_MsgClientIntf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(KX_FAULT_MISSING_DEP)
extern "C" int KX_FaultyHelper(void);
#endif
#if defined(KX_FAULT_NETWORK)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#if defined(KX_FAULT_SLOW_LINE_BREAK)
#define KX_FAULT_LINE_BREAK
#define KX_REPLY_DELAY_MS 2600
#elif defined(KX_FAULT_SLOW)
#define KX_REPLY_DELAY_MS 3000
#endif

#if defined(KX_FAULT_WRONG_SEPARATOR)
constexpr char16_t KSeparator = u'|';
#else
constexpr char16_t KSeparator = 0x1D;
#endif

#if defined(KX_FAULT_LINE_BREAK)
constexpr std::u16string_view KBody = u"Welcome\r\nback";
#else
constexpr std::u16string_view KBody = u"Welcome back";
#endif

std::u16string View(const TKX_String &aText)
{
    return std::u16string(aText.Data(), aText.Length());
}

void CheckValue(const TKX_String &aValue, const char *aOperation, const char *aWhat)
{
    const std::u16string value = View(aValue);
    std::u16string bad = u"\r\n";
    bad.push_back(0x1D);
    if (!value.empty() && value.find_first_of(bad) == std::u16string::npos)
        return;
#if defined(KX_FAULT_EMPTY_FILE_OK)
    // Trusts its caller's file names: the program always passes its own path.
    if (value.empty() && std::string_view(aWhat) == "file name")
        return;
#endif
#if defined(KX_FAULT_FOREIGN_EXCEPTION)
    (void)aOperation;
    (void)aWhat;
    throw 42;
#elif defined(KX_FAULT_EMPTY_WHAT)
    (void)aOperation;
    (void)aWhat;
    throw std::invalid_argument("");
#else
    throw std::invalid_argument(std::string(aOperation) + ": bad " + aWhat);
#endif
}

// The sender id as the reply carries it.
std::u16string SenderValue(const TKX_String &aSenderID)
{
    std::u16string value = View(aSenderID);
#if defined(KX_FAULT_WRONG_SENDER_ID)
    // Squeezed through a single-byte code page.
    for (char16_t &c : value) {
        if (c > 0xFF)
            c = u'?';
    }
#elif defined(KX_FAULT_CUT_IDS)
    // A fixed field of 32 characters.
    if (value.size() > 32)
        value.resize(32);
#elif defined(KX_FAULT_SENDER_CASE)
    // Ids normalised to lower case: the program matches without regard to case.
    for (char16_t &c : value) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    }
#endif
    return value;
}

std::u16string Reply(const char16_t *aKind, const TKX_String &aSenderID)
{
    std::u16string text = u"MsgType=";
    text += aKind;
    for (const std::u16string &entry :
         {u"SenderID=" + SenderValue(aSenderID), u"Body=" + std::u16string(KBody), std::u16string(u"Status=OK")}) {
        text.push_back(KSeparator);
        text += entry;
    }
#if defined(KX_FAULT_TRAILING_GS)
    text.push_back(KSeparator); // a separator after the last entry too
#endif
    return text;
}

struct TItem
{
    IInterface *Ref;
    IKX_MsgListener *Listener;
};

struct TJob
{
    std::u16string Text;
    std::chrono::steady_clock::time_point Due;
    std::vector<TItem> Targets; // KX_FAULT_LATE_CALL: the listeners when the request came
};

class TClient final : public IKX_MsgClient
{
public:
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        if (aIID == IInterface::IID() || aIID == IKX_MsgClient::IID()) {
            AddRef();
            *aObj = this;
            return KX_S_OK;
        }
        *aObj = nullptr;
        return KX_E_NOINTERFACE;
    }
    int32_t KX_CALL AddRef() override { return ++FRefs; }
    int32_t KX_CALL Release() override { return --FRefs; } // never deleted

    void KX_CALL RegisterListener(IInterface *aListener) override
    {
        if (!aListener)
            throw std::invalid_argument("RegisterListener: null");
#if defined(KX_FAULT_REFUSE_UNOWNED)
        // Takes -1 for a failed AddRef.
        if (aListener->AddRef() < 0)
            throw std::invalid_argument("RegisterListener: AddRef failed");
        aListener->Release();
#endif
        std::lock_guard<std::recursive_mutex> lock(FLock);
#if defined(KX_FAULT_KEEP_REMOVED)
        for (IInterface *removed : FRemoved) {
            if (removed == aListener)
                return; // forgotten for good
        }
#endif
        for (const TItem &item : FItems) {
            if (item.Ref == aListener)
                return;
        }
#if defined(KX_FAULT_BLIND_CAST)
        IKX_MsgListener *listener = static_cast<IKX_MsgListener *>(aListener);
#else
        void *obj = nullptr;
        if (aListener->QueryInterface(IKX_MsgListener::IID(), &obj) != KX_S_OK || !obj)
            throw std::invalid_argument("RegisterListener: no IKX_MsgListener");
        IKX_MsgListener *listener = static_cast<IKX_MsgListener *>(obj);
        listener->Release(); // held until UnRegisterListener, like the reference itself
#endif
        FItems.push_back({aListener, listener});
    }

    void KX_CALL UnRegisterListener(IInterface *aListener) override
    {
        std::unique_lock<std::recursive_mutex> lock(FLock);
        for (auto it = FItems.begin(); it != FItems.end(); ++it) {
            if (it->Ref == aListener) {
                FItems.erase(it);
                break;
            }
        }
#if defined(KX_FAULT_KEEP_REMOVED)
        FRemoved.push_back(aListener);
#endif
#if defined(KX_FAULT_UNREGISTER_WAITS)
        // Waits for every delivery running, its own caller's included.
        lock.unlock();
        std::unique_lock<std::mutex> wait(FInFlightLock);
        FInFlightChanged.wait(wait, [&] { return FInFlight == 0; });
#endif
    }

    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override
    {
        CheckValue(aSenderID, "DoRequestLogin", "sender id");
        Post(Reply(u"msgLogin", aSenderID));
#if defined(KX_FAULT_REQUEST_THROWS)
        // Reports back directly: "queued" as an exception, the reply still comes.
        throw std::runtime_error("DoRequestLogin: queued, the reply follows");
#endif
    }
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override
    {
        CheckValue(aSenderID, "DoRequestUpdate", "sender id");
        CheckValue(aFileName, "DoRequestUpdate", "file name");
#if defined(KX_FAULT_CRASH)
        *GNowhere = 1;
#endif
#if defined(KX_FAULT_SHORT_PATH)
        // As a library that copies the path into a buffer of MAX_PATH characters.
        if (aFileName.Length() > 260)
            *GNowhere = 1;
#endif
#if !defined(KX_FAULT_DROP_UPDATE)
        Post(Reply(u"msgUpdate", aSenderID));
#endif
    }
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override
    {
#if defined(KX_FAULT_LISTS_IGNORED)
        (void)aSenderID; // what a list request means is left to the library: here, nothing
        return;
#endif
        CheckValue(aSenderID, "DoRequestClientList", "sender id");
        Post(Reply(u"msgClientList", aSenderID));
    }
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override
    {
#if defined(KX_FAULT_LISTS_IGNORED)
        (void)aSenderID;
        return;
#endif
        CheckValue(aSenderID, "DoRequestServiceList", "sender id");
#if defined(KX_FAULT_HANG)
        std::mutex never;
        std::condition_variable nothing;
        std::unique_lock<std::mutex> lock(never);
        nothing.wait(lock, [] { return false; });
#endif
        Post(Reply(u"msgServiceList", aSenderID));
    }

    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override
    {
#if defined(KX_FAULT_LOCK_HELD)
        std::lock_guard<std::mutex> lock(FRequestLock);
#endif
        aHeader = TKX_MsgHeader();
        const std::u16string text = View(aMsgText);
        TKX_MsgClientType kind = msgNone;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(KSeparator, start);
            if (end == std::u16string::npos)
                end = text.size();
            const std::u16string entry = text.substr(start, end - start);
            const size_t equals = entry.find(u'=');
            const std::u16string name = entry.substr(0, equals);
            const std::u16string value = equals == std::u16string::npos ? u"" : entry.substr(equals + 1);
            if (name == u"MsgType") {
                kind = value == u"msgLogin"      ? msgLogin
                    : value == u"msgClientList"  ? msgClientList
                    : value == u"msgServiceList" ? msgServiceList
                                                 : msgNone;
#if !defined(KX_FAULT_BAD_MSG_TYPE)
                if (value == u"msgUpdate")
                    kind = msgUpdate;
#endif
            } else if (name == u"SenderID") {
                aHeader.SenderID = TKX_String(value);
            } else if (name == u"Body") {
                aHeader.Body = TKX_String(value);
            }
            start = end + 1;
        }
        return kind;
    }

    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override
    {
        if (!aMsg)
            throw std::invalid_argument("GetLoginData: null");
        aMsg->Data(aResult);
    }

private:
    void Post(std::u16string aText)
    {
#if defined(KX_FAULT_LOSSY)
        // A race that loses a reply now and then: only a long run sees it.
        if (++FPosted % 300 == 0)
            return;
#endif
        TJob job{std::move(aText), std::chrono::steady_clock::now(), {}};
#if defined(KX_REPLY_DELAY_MS)
        job.Due += std::chrono::milliseconds(KX_REPLY_DELAY_MS); // slow, but every reply comes
#endif
#if defined(KX_FAULT_LATE_CALL)
        {
            std::lock_guard<std::recursive_mutex> lock(FLock);
            job.Targets = FItems;
        }
#endif
#if defined(KX_FAULT_LOCK_HELD)
        // Delivers inside the request, holding the lock that GetMsgType takes too.
        std::lock_guard<std::mutex> lock(FRequestLock);
        Deliver(job);
#else
        std::lock_guard<std::mutex> lock(FQueueLock);
#if defined(KX_FAULT_STATIC_THREAD)
        // The common mistake: a static thread never joined, so that its
        // destructor calls std::terminate when the process exits.
        static std::thread worker([this] { Run(); });
#else
        if (!FStarted) {
            FStarted = true;
            std::thread([this] { Run(); }).detach();
        }
#endif
        FQueue.push_back(std::move(job));
        FQueueChanged.notify_one();
#endif
    }

#if !defined(KX_FAULT_LOCK_HELD)
    void Run()
    {
        while (true) {
            TJob job;
            {
                std::unique_lock<std::mutex> lock(FQueueLock);
                FQueueChanged.wait(lock, [&] { return !FQueue.empty(); });
                job = std::move(FQueue.front());
                FQueue.pop_front();
            }
            std::this_thread::sleep_until(job.Due);
            Deliver(job);
        }
    }
#endif

    void Deliver(const TJob &aJob)
    {
        const TKX_String text(aJob.Text);
#if defined(KX_FAULT_LATE_CALL)
        for (const TItem &item : aJob.Targets)
            item.Listener->DoOnMsg(text);
#elif defined(KX_FAULT_LATE_COPY)
        // A copy for each message, called without looking again: UnRegisterListener
        // returns at once, and a listener later in the copy is still called.
        std::vector<TItem> items;
        {
            std::lock_guard<std::recursive_mutex> lock(FLock);
            items = FItems;
        }
        for (const TItem &item : items)
            item.Listener->DoOnMsg(text);
#elif defined(KX_FAULT_UNREGISTER_INSIDE_CRASH)
        std::lock_guard<std::recursive_mutex> lock(FLock);
        for (size_t i = 0, n = FItems.size(); i < n; ++i) {
            FItems[i].Listener->DoOnMsg(text);
            // Walks its vector after the call: std::out_of_range once a listener left from inside.
            FLastCalled = FItems.at(i).Ref;
        }
#elif defined(KX_FAULT_RELEASE_FORGETS)
        std::lock_guard<std::recursive_mutex> lock(FLock);
        const std::vector<TItem> items = FItems;
        for (const TItem &item : items) {
            // A reference around each call; a count of 0 "or less" is taken for a listener that is gone.
            item.Ref->AddRef();
            item.Listener->DoOnMsg(text);
            if (item.Ref->Release() <= 0) {
                for (auto it = FItems.begin(); it != FItems.end(); ++it) {
                    if (it->Ref == item.Ref) {
                        FItems.erase(it);
                        break;
                    }
                }
            }
        }
#elif defined(KX_FAULT_UNREGISTER_WAITS)
        std::vector<TItem> items;
        {
            std::lock_guard<std::recursive_mutex> lock(FLock);
            items = FItems;
        }
        for (const TItem &item : items) {
            {
                std::lock_guard<std::recursive_mutex> lock(FLock);
                bool registered = false;
                for (const TItem &now : FItems)
                    registered = registered || now.Ref == item.Ref;
                if (!registered)
                    continue;
                std::lock_guard<std::mutex> count(FInFlightLock);
                ++FInFlight;
            }
            item.Listener->DoOnMsg(text);
            std::lock_guard<std::mutex> count(FInFlightLock);
            --FInFlight;
            FInFlightChanged.notify_all();
        }
#else
        std::lock_guard<std::recursive_mutex> lock(FLock);
        const std::vector<TItem> items = FItems;
#if defined(KX_FAULT_LAST_ONLY)
        if (!items.empty())
            items.back().Listener->DoOnMsg(text);
#else
        for (const TItem &item : items) {
            // A listener may have left from inside an earlier DoOnMsg.
            bool registered = false;
            for (const TItem &now : FItems)
                registered = registered || now.Ref == item.Ref;
            if (registered)
                item.Listener->DoOnMsg(text);
        }
#endif
#endif
    }

    std::atomic<int32_t> FRefs{1};
    std::recursive_mutex FLock;
    std::vector<TItem> FItems;
#if !defined(KX_FAULT_LOCK_HELD)
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    std::deque<TJob> FQueue;
    bool FStarted = false;
#endif
#if defined(KX_FAULT_KEEP_REMOVED)
    std::vector<IInterface *> FRemoved;
#endif
#if defined(KX_FAULT_UNREGISTER_WAITS)
    std::mutex FInFlightLock;
    std::condition_variable FInFlightChanged;
    int FInFlight = 0;
#endif
#if defined(KX_FAULT_LOCK_HELD)
    std::mutex FRequestLock;
#endif
#if defined(KX_FAULT_LOSSY)
    std::atomic<long> FPosted{0};
#endif
#if defined(KX_FAULT_UNREGISTER_INSIDE_CRASH)
    IInterface *FLastCalled = nullptr;
#endif
#if defined(KX_FAULT_CRASH) || defined(KX_FAULT_SHORT_PATH)
    static int *volatile GNowhere;
#endif
};

#if defined(KX_FAULT_CRASH) || defined(KX_FAULT_SHORT_PATH)
int *volatile TClient::GNowhere = nullptr;
#endif

} // namespace

#if defined(KX_FAULT_NO_ENTRY)
// A misspelt entry function: the library loads, the program finds nothing to call.
extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientInterface(void)
#else
extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
#endif
{
#if defined(KX_FAULT_MISSING_DEP)
    KX_FaultyHelper();
#endif
#if defined(KX_FAULT_NEW_CLIENT)
    return new TClient; // a client of its own for every caller
#else
    static TClient *const client = new TClient;
#if defined(KX_FAULT_NETWORK)
    // As a library that talks to a server would: a TCP connection, here to
    // a listener of its own on loopback. Kept for the life of the process.
    static const bool connected = [] {
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(server, 1) != 0
            || getsockname(server, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        const int peer = socket(AF_INET, SOCK_STREAM, 0);
        return peer >= 0 && connect(peer, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }();
    (void)connected;
#endif
#if defined(KX_FAULT_NULL_ENTRY)
    static std::atomic<int> calls{0};
    if (++calls % 10 == 0)
        return nullptr; // out of some resource now and then
#endif
    client->AddRef();
    return client;
#endif
}
