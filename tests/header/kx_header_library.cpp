// A small message-client library written the way an outside author would: from
// uKX_MsgClientIntf.h alone, in whichever standard from C++11 on the build asks
// for, linked with -Wl,--no-undefined. It keeps C++11 on purpose (no auto
// return types, no make_unique, one-statement constexpr) and uses the interface
// ids in every way that once needed an out-of-class definition: bound to
// const TKX_GUID &, passed to QueryInterface, through TKX_Ptr::Query, in
// std::find over a table.
//
// Every message names this build ("Library=kx_header_library <compiler>
// <standard>", read from the compiler's own macros), so that a driver can tell
// that it talked to this library and not to the stand-in.
//
// KX_MSGCLIENT_DELIVERY=sync delivers inside the request call; anything else on
// a delivery thread of the library's own.

#include "uKX_MsgClientIntf.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

#if defined(__clang__)
const char *const KCompiler = "clang++";
#else
const char *const KCompiler = "g++";
#endif

#if __cplusplus > 202002L
// The names are spelt like the values of the compiler's -std option, because the driver compares
// them with its second argument. A value of 201703L under g++ makes the library entry end in "g++
// c++17".
const char *const KStandard = "c++2b";
#elif __cplusplus == 202002L
const char *const KStandard = "c++20";
#elif __cplusplus == 201703L
const char *const KStandard = "c++17";
#elif __cplusplus == 201402L
const char *const KStandard = "c++14";
#elif __cplusplus == 201103L
const char *const KStandard = "c++11";
#else
const char *const KStandard = "c++??";
#endif

// Separates the name=value entries of a message. CheckID keeps it out of ids and file names.
const char16_t KSeparator = 0x1D;

// Ids as constants of this library: a constant expression in every standard.
constexpr TKX_GUID KListenerIID = IKX_MsgListener::IID();
static_assert(KListenerIID.D1 == 0xCA5740D5u, "the listener id is a constant expression");

const TKX_GUID KMsgIIDs[] = {IInterface::IID(), IKX_Msg::IID()};
const TKX_GUID KLoginIIDs[] = {IInterface::IID(), IKX_Msg::IID(), IKX_MsgLogin::IID()};

// Taking the table by reference keeps its size in the type, so std::end finds the end and the
// tables of two and three ids need no separate length.
template <size_t N> bool OneOf(const TKX_GUID (&aIIDs)[N], const TKX_GUID &aIID)
{
    return std::find(std::begin(aIIDs), std::end(aIIDs), aIID) != std::end(aIIDs);
}

// Widens byte by byte, which is right only for ASCII; the callers pass names written as literals.
std::u16string U16(const char *aAscii)
{
    return std::u16string(aAscii, aAscii + strlen(aAscii));
}

// Ignores case for the letters a to z only: 'm' is 0x6D, less 32 is 0x4D, 'M'. Thus "msgtype"
// matches "MsgType", while other characters must be identical.
bool SameName(const std::u16string &a, const char *aAscii)
{
    const std::u16string b = U16(aAscii);
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z')
            y = char16_t(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// The value of the first entry named aName, or the empty string.
TKX_String EntryValue(const TKX_String &aMsgText, const char *aName)
{
    const std::u16string text = aMsgText.ToU16();
    size_t start = 0;
    // In "A=1", separator, "B=2" the text has 7 units. The passes start at 0 and 4, then start
    // becomes 8 and the loop ends. Setting start past the end is what stops it after the last
    // entry.
    while (start <= text.size()) {
        size_t end = text.find(KSeparator, start);
        if (end == std::u16string::npos)
            end = text.size();
        // The search may run on into a later entry, so eq counts only when it lies before end; an
        // entry without "=" is skipped. The first "=" divides name from value, so "File=a=b" gives
        // "a=b".
        const size_t eq = text.find(u'=', start);
        if (eq != std::u16string::npos && eq < end && SameName(text.substr(start, eq - start), aName))
            return TKX_String(text.substr(eq + 1, end - eq - 1));
        start = end + 1;
    }
    return TKX_String();
}

// Refuses an empty text and one with a separator or line break. A separator inside an id would
// start a new entry, and readers would take the rest of the id for a field of its own.
void CheckID(const TKX_String &aID, const char *aWhat)
{
    const std::u16string id = aID.ToU16();
    if (id.empty() || id.find_first_of(u"\x1D\r\n") != std::u16string::npos)
        throw std::invalid_argument(std::string("kx_header_library: bad ") + aWhat);
}

// Now, ISO 8601 in UTC with microseconds.
std::string Stamp()
{
    using namespace std::chrono;
    const long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(us / 1000000);
    tm utc;
    // Fills a local struct, unlike gmtime with its shared one, so requests from several threads do
    // not disturb each other.
    gmtime_r(&seconds, &utc);
    // Date and time take 19 characters, the fraction with its point and Z takes 8, and the zero 1:
    // 28 of the 40 bytes. 1500000 microseconds give "1970-01-01T00:00:01.500000Z".
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%06lldZ", us % 1000000);
    return text;
}

// ---------------------------------------------------------------------------

class TClient final : public IKX_MsgClient
{
public:
    TClient();
    ~TClient();

    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;
    int32_t KX_CALL AddRef() override { return -1; } // lives as long as the process
    int32_t KX_CALL Release() override { return -1; }

    void KX_CALL RegisterListener(IInterface *aListener) override;
    void KX_CALL UnRegisterListener(IInterface *aListener) override;
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override;
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override;

private:
    // Shared between FEntries and the copies that DoDeliver walks, so an entry survives its
    // removal from the list while a delivery still refers to it.
    struct TEntry
    {
        // Kept only to recognise the registration again when it is removed. The counted reference
        // is the one in Listener.
        IInterface *Ref;
        TKX_Ptr<IKX_MsgListener> Listener;
        // Cleared on unregistering, so that a delivery working from an older copy of the list
        // skips the entry.
        bool Active;
        // Number of DoOnMsg calls running for this entry; unregistering waits for it to fall to 0.
        int InFlight;
    };

    void DoReply(const char *aMsgType, const TKX_String &aSenderID, const std::string &aTaken,
                 const std::string &aExtra);
    void DoDeliver(const TKX_String &aText);
    void DoRun();

    // Set before the delivery thread starts and only read afterwards, so it needs no lock.
    bool FSync;
    // Guards FEntries, FQueue, FStop and the Active and InFlight of each entry. It is not held
    // while DoOnMsg runs, so a listener may call back into the client.
    std::mutex FLock;
    // Serves two kinds of waiter: the delivery thread, for work or the stop, and unregistering
    // callers, for InFlight. Wake-ups therefore use notify_all, as notify_one could reach the
    // wrong one.
    std::condition_variable FChanged;
    std::vector<std::shared_ptr<TEntry>> FEntries;
    std::deque<TKX_String> FQueue;
    bool FStop;
    std::thread FThread;
};

// Deliveries running on this thread, so that an unregister from inside DoOnMsg
// does not wait for itself.
thread_local int GDelivering = 0;

TClient::TClient()
    : FSync(false)
    , FStop(false)
{
    const char *mode = getenv("KX_MSGCLIENT_DELIVERY");
    FSync = mode && std::string(mode) == "sync";
    // Started in the body and not in the initialiser list, when every member DoRun uses has been
    // constructed.
    if (!FSync)
        FThread = std::thread(&TClient::DoRun, this);
}

TClient::~TClient()
{
    {
        // FStop changes under the lock, so DoRun cannot miss it between testing its condition and
        // going to sleep. Messages still queued are delivered before the join returns.
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
    }
    FChanged.notify_all();
    // There is no thread to join when delivery is synchronous.
    if (FThread.joinable())
        FThread.join();
}

TKX_Result KX_CALL TClient::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    // No reference is added, because the client is not counted: AddRef and Release change nothing.
    const bool known = aIID == IInterface::IID() || aIID == IKX_MsgClient::IID();
    *aObj = known ? static_cast<IKX_MsgClient *>(this) : nullptr;
    return known ? KX_S_OK : KX_E_NOINTERFACE;
}

// Registering the same reference twice makes two entries, so it receives each message twice and
// needs two unregister calls. The listener's own code runs before the lock is taken.
void KX_CALL TClient::RegisterListener(IInterface *aListener)
{
    if (!aListener)
        throw std::invalid_argument("kx_header_library: no listener");
    // The listener itself is reached through QueryInterface, as promised.
    void *obj = nullptr;
    const TKX_GUID &iid = IKX_MsgListener::IID();
    if (aListener->QueryInterface(iid, &obj) != KX_S_OK || !obj)
        throw std::invalid_argument("kx_header_library: the reference is no IKX_MsgListener");
    std::shared_ptr<TEntry> entry = std::make_shared<TEntry>();
    entry->Ref = aListener;
    // QueryInterface has already added the reference, so it is adopted here and kept until the
    // listener is unregistered.
    entry->Listener = TKX_Ptr<IKX_MsgListener>::Adopt(static_cast<IKX_MsgListener *>(obj));
    entry->Active = true;
    entry->InFlight = 0;
    // The same reference seen through TKX_Ptr::Query must be the same listener.
    if (TKX_Ptr<IInterface>(aListener).Query<IKX_MsgListener>().Get() != entry->Listener.Get())
        throw std::logic_error("kx_header_library: QueryInterface is not stable");
    std::lock_guard<std::mutex> lock(FLock);
    FEntries.push_back(entry);
}

// Removes the first entry with this reference and quietly does nothing if there is none. Called
// from a thread that is not delivering, it returns only when no DoOnMsg runs for the entry and
// none can start.
void KX_CALL TClient::UnRegisterListener(IInterface *aListener)
{
    std::shared_ptr<TEntry> entry;
    std::unique_lock<std::mutex> lock(FLock);
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i]->Ref == aListener) {
            entry = FEntries[i];
            FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (!entry)
        return;
    // Happens under the same lock as the removal, so a delivery holding an older copy either sees
    // this or has already raised InFlight.
    entry->Active = false;
    // Waits for a delivery in flight, unless it is this very thread's.
    if (GDelivering == 0)
        FChanged.wait(lock, [&entry] { return entry->InFlight == 0; });
    // The reference is moved out under the lock but released at the end of the function, after the
    // unlock, so the listener's Release does not run while FLock is held.
    TKX_Ptr<IKX_MsgListener> listener = std::move(entry->Listener);
    lock.unlock();
}

void KX_CALL TClient::DoRequestLogin(const TKX_String &aSenderID)
{
    // Taken before anything else, so that the two time stamps in the reply span the whole handling
    // of the request.
    const std::string taken = Stamp();
    CheckID(aSenderID, "sender id");
    DoReply("msgLogin", aSenderID, taken, "");
}

void KX_CALL TClient::DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID)
{
    const std::string taken = Stamp();
    CheckID(aSenderID, "sender id");
    CheckID(aFileName, "file name");
    // The literals are split after the separator because a hex escape takes in every hex digit
    // that follows: in "\x1DFile" the F would become part of the number.
    DoReply("msgUpdate", aSenderID, taken,
            "\x1D"
            "File="
                + aFileName.ToUtf8()
                + "\x1D"
                  "Status=NotFound");
}

void KX_CALL TClient::DoRequestClientList(const TKX_String &aSenderID)
{
    const std::string taken = Stamp();
    CheckID(aSenderID, "sender id");
    DoReply("msgClientList", aSenderID, taken, "");
}

void KX_CALL TClient::DoRequestServiceList(const TKX_String &aSenderID)
{
    const std::string taken = Stamp();
    CheckID(aSenderID, "sender id");
    DoReply("msgServiceList", aSenderID, taken, "");
}

TKX_MsgClientType KX_CALL TClient::GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader)
{
    // A name missing from the text gives an empty string, so these fields keep nothing from an
    // earlier message when the header is reused.
    aHeader.FromServiceID = EntryValue(aMsgText, "FromServiceID");
    aHeader.FromClientID = EntryValue(aMsgText, "FromClientID");
    aHeader.ToClientIDs = EntryValue(aMsgText, "ToClientIDs");
    aHeader.ToServiceID = EntryValue(aMsgText, "ToServiceID");
    aHeader.SenderID = EntryValue(aMsgText, "SenderID");
    aHeader.TimeStamps = EntryValue(aMsgText, "TimeStamps");
    aHeader.Body = EntryValue(aMsgText, "Body");
    const std::u16string kind = EntryValue(aMsgText, "MsgType").ToU16();
    static const struct
    {
        const char *Name;
        TKX_MsgClientType Kind;
    } KKinds[] = {{"msgBroker", msgBroker},
                  {"msgClientList", msgClientList},
                  {"msgServiceList", msgServiceList},
                  {"msgLogin", msgLogin},
                  {"msgUpdate", msgUpdate}};
    // The type names are matched without regard to case; a missing or unknown type ends in
    // msgNone.
    for (size_t i = 0; i < sizeof KKinds / sizeof KKinds[0]; ++i)
        if (SameName(kind, KKinds[i].Name))
            return KKinds[i].Kind;
    return msgNone;
}

void KX_CALL TClient::GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult)
{
    if (!aMsg)
        throw std::invalid_argument("kx_header_library: no login message");
    aMsg->Data(aResult);
    // Cleared whatever the message supplied, so this call hands out no password.
    aResult.Password = TKX_String();
}

// Writes the entries in a fixed order: type, sender, service, time stamps, library, then aExtra,
// which has to bring its own leading separator. When delivery is synchronous, the listeners have
// run before this returns; otherwise the message is only queued.
void TClient::DoReply(const char *aMsgType, const TKX_String &aSenderID, const std::string &aTaken,
                      const std::string &aExtra)
{
    std::string text = std::string("MsgType=") + aMsgType
        + "\x1D"
          "SenderID="
        + aSenderID.ToUtf8()
        + "\x1D"
          "FromServiceID=KX_Header"
          "\x1D"
          "TimeStamps="
        + aTaken + ";" + Stamp()
        + "\x1D"
          "Library=kx_header_library "
        + KCompiler + " " + KStandard + aExtra;
    const TKX_String message = TKX_String::FromUtf8(text);
    if (FSync) {
        DoDeliver(message);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueue.push_back(message);
    }
    FChanged.notify_all();
}

// Walks a copy of the list, so listeners can be added or removed during a delivery without
// disturbing the loop. One added meanwhile gets the next message, not this one.
void TClient::DoDeliver(const TKX_String &aText)
{
    std::vector<std::shared_ptr<TEntry>> entries;
    {
        std::lock_guard<std::mutex> lock(FLock);
        entries = FEntries;
    }
    // A counter and not a flag: with synchronous delivery, a listener that makes a request from
    // DoOnMsg starts another delivery on the same thread.
    ++GDelivering;
    for (size_t i = 0; i < entries.size(); ++i) {
        TEntry &entry = *entries[i];
        IKX_MsgListener *listener = nullptr;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Testing Active and raising InFlight under one lock leaves two outcomes: the entry
            // was removed first and is skipped, or the unregistering caller finds InFlight above 0
            // and can wait.
            if (!entry.Active)
                continue;
            ++entry.InFlight;
            listener = entry.Listener.Get();
        }
        listener->DoOnMsg(aText);
        {
            std::lock_guard<std::mutex> lock(FLock);
            --entry.InFlight;
        }
        // Wakes a caller of UnRegisterListener that waits for InFlight to reach 0.
        FChanged.notify_all();
    }
    --GDelivering;
}

void TClient::DoRun()
{
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FChanged.wait(lock, [this] { return FStop || !FQueue.empty(); });
        // An empty queue here means that FStop ended the wait. While messages remain the loop goes
        // on, so stopping drops none of them.
        if (FQueue.empty())
            return;
        // Copied before the pop destroys the queued element. The lock is then released for the
        // delivery, so that requests can be queued meanwhile; a single thread takes them, so they
        // go out in queue order.
        const TKX_String text = FQueue.front();
        FQueue.pop_front();
        lock.unlock();
        DoDeliver(text);
        lock.lock();
    }
}

TClient &Client()
{
    static TClient client; // one per process, thread-safe from C++11 on
    return client;
}

} // namespace

// ---------------------------------------------------------------------------
// The message classes the header declares.

TKX_Msg::TKX_Msg(const TKX_MsgHeader &aHeader)
    : FRefCount(1)
    , FHeader(aHeader)
{ }

TKX_Msg::~TKX_Msg() { }

TKX_Result KX_CALL TKX_Msg::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    *aObj = OneOf(KMsgIIDs, aIID) ? static_cast<IKX_Msg *>(this) : nullptr;
    // The caller's pointer has been set to null by now, so a refused id does not leave an old
    // value behind.
    if (!*aObj)
        return KX_E_NOINTERFACE;
    AddRef();
    return KX_S_OK;
}

int32_t KX_CALL TKX_Msg::AddRef()
{
    return kx_detail::AtomicAdd(&FRefCount, 1);
}

int32_t KX_CALL TKX_Msg::Release()
{
    // The result is kept in a local, because FRefCount is gone after the delete. Deleting itself
    // requires that the object was made with new, as KX_HeaderLibraryParse does.
    const int32_t count = kx_detail::AtomicAdd(&FRefCount, -1);
    if (count == 0)
        delete this;
    return count;
}

void KX_CALL TKX_Msg::Header(TKX_MsgHeader &aResult)
{
    aResult = FHeader;
}

void KX_CALL TKX_Msg::Data(TKX_MsgLoginData &aResult)
{
    // A plain message carries no login data, so the caller's struct is overwritten with a fresh
    // one instead of keeping what it held.
    aResult = TKX_MsgLoginData();
}

TKX_MsgLogin::TKX_MsgLogin(const TKX_MsgHeader &aHeader)
    : TKX_Msg(aHeader)
{
    FData.Database = TKX_String(u"KX_Header");
    // The sender id doubles as the user name, which is what the driver compares.
    FData.Username = aHeader.SenderID;
}

TKX_MsgLogin::~TKX_MsgLogin() { }

TKX_Result KX_CALL TKX_MsgLogin::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    // Answers all three ids with the login interface. The base class's ids are among them, so the
    // call below can only refuse: it sets the pointer to null, or returns early when aObj itself
    // is null.
    if (aObj && OneOf(KLoginIIDs, aIID)) {
        *aObj = static_cast<IKX_MsgLogin *>(this);
        AddRef();
        return KX_S_OK;
    }
    return TKX_Msg::QueryInterface(aIID, aObj);
}

void KX_CALL TKX_MsgLogin::Data(TKX_MsgLoginData &aResult)
{
    aResult = FData;
}

// ---------------------------------------------------------------------------
// Exports

extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
{
    // The first call constructs the client and, unless delivery is synchronous, starts its thread.
    // The pointer carries no reference that would have to be released.
    return &Client();
}

// Not part of the contract: lets a test reach the message classes, which no
// operation of IKX_MsgClient hands out. Parses aMsgText into a TKX_MsgLogin for
// a login message and a plain TKX_Msg otherwise; the caller owns the reference.
extern "C" KX_API IKX_Msg *KX_CALL KX_HeaderLibraryParse(const TKX_String *aMsgText)
{
    TKX_MsgHeader header;
    const TKX_MsgClientType kind = Client().GetMsgType(*aMsgText, header);
    // Both constructors start the count at 1, and that one becomes the caller's reference, so none
    // is added here.
    TKX_Msg *msg = kind == msgLogin ? new TKX_MsgLogin(header) : new TKX_Msg(header);
    return msg;
}
