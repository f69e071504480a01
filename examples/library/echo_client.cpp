// echo_client.cpp: a message-client library of the smallest useful kind.
//
// It answers every request at once, on the caller's thread and inside the
// request call, with one message to every registered listener. It is built
// only against the installed contract header (find_package(KX_MsgClient)),
// the way a library from outside this project is built.
//
// Rule: the listener list is read and changed only under FLock, which a
// delivery holds while it calls the listeners. The lock is recursive, so a
// listener may unregister itself, or another, from inside DoOnMsg; and
// UnRegisterListener on another thread waits for a running delivery, so that
// no call of a listener begins after it has returned.

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgClientIntf.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char16_t KSeparator = u'\x1D';

// A sender id or file name that a message text can carry: not empty, and
// without the separator, CR or LF.
void CheckValue(const TKX_String &aValue, const char *aWhat)
{
    bool plain = !aValue.IsEmpty();
    for (size_t i = 0; plain && i < aValue.Length(); ++i) {
        const char16_t c = aValue.Data()[i];
        plain = c != KSeparator && c != u'\r' && c != u'\n';
    }
    if (!plain)
        throw std::invalid_argument(std::string("echo_client: bad ") + aWhat);
}

std::u16string Ascii(const std::string &aText)
{
    return std::u16string(aText.begin(), aText.end());
}

// Now, in UTC, to the microsecond: 2026-12-15T12:00:00.123456Z.
std::u16string Now()
{
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros % 1000000));
    return Ascii(text);
}

struct TEntry
{
    const char16_t *Name;
    std::u16string Value;
};

std::u16string Join(const std::vector<TEntry> &aEntries)
{
    std::u16string out;
    for (const TEntry &entry : aEntries) {
        if (!out.empty())
            out += KSeparator;
        out += entry.Name;
        out += u'=';
        out += entry.Value;
    }
    return out;
}

class TEchoClient final : public TKX_Implements<TKX_ProcessWide, IKX_MsgClient>
{
public:
    void KX_CALL RegisterListener(IInterface *aListener) override
    {
        if (!aListener)
            throw std::invalid_argument("echo_client: RegisterListener needs a listener");
        void *listener = nullptr;
        if (aListener->QueryInterface(IKX_MsgListener::IID(), &listener) != KX_S_OK || !listener)
            throw std::invalid_argument("echo_client: the object is no IKX_MsgListener");
        auto owned = TKX_Ptr<IKX_MsgListener>::Adopt(static_cast<IKX_MsgListener *>(listener));
        std::lock_guard<std::recursive_mutex> hold(FLock);
        FListeners.emplace_back(aListener, std::move(owned));
    }

    void KX_CALL UnRegisterListener(IInterface *aListener) override
    {
        TKX_Ptr<IKX_MsgListener> leaving; // released after the lock
        std::lock_guard<std::recursive_mutex> hold(FLock);
        for (auto it = FListeners.begin(); it != FListeners.end(); ++it) {
            if (it->first == aListener) {
                leaving = std::move(it->second);
                FListeners.erase(it);
                break;
            }
        }
    }

    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override
    {
        CheckValue(aSenderID, "sender id");
        Answer(u"msgLogin", aSenderID, {{u"Body", u"Welcome"}, {u"Status", u"OK"}});
    }

    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override
    {
        CheckValue(aFileName, "file name");
        CheckValue(aSenderID, "sender id");
        Answer(u"msgUpdate", aSenderID, {{u"Body", u"No updates here"}, {u"Status", u"UpToDate"}});
    }

    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override
    {
        CheckValue(aSenderID, "sender id");
        Answer(u"msgClientList", aSenderID, {{u"Body", u"Clients=echo"}});
    }

    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override
    {
        CheckValue(aSenderID, "sender id");
        Answer(u"msgServiceList", aSenderID, {{u"Body", u"Services=echo"}});
    }

    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override
    {
        static const std::pair<const char16_t *, TKX_MsgClientType> KTypes[] = {
            {u"msgBroker", msgBroker}, {u"msgClientList", msgClientList}, {u"msgServiceList", msgServiceList},
            {u"msgLogin", msgLogin},   {u"msgUpdate", msgUpdate},
        };
        aHeader = TKX_MsgHeader();
        TKX_MsgClientType type = msgNone;
        const std::u16string text = aMsgText.ToU16();
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(KSeparator, start);
            if (end == std::u16string::npos)
                end = text.size();
            const std::u16string entry = text.substr(start, end - start);
            const size_t equals = entry.find(u'=');
            if (equals != std::u16string::npos) {
                const std::u16string name = entry.substr(0, equals);
                const TKX_String value(entry.substr(equals + 1));
                if (name == u"MsgType" && type == msgNone) {
                    for (const auto &known : KTypes) {
                        if (value.ToU16() == known.first)
                            type = known.second;
                    }
                } else if (name == u"SenderID" && aHeader.SenderID.IsEmpty()) {
                    aHeader.SenderID = value;
                } else if (name == u"TimeStamps" && aHeader.TimeStamps.IsEmpty()) {
                    aHeader.TimeStamps = value;
                } else if (name == u"Body" && aHeader.Body.IsEmpty()) {
                    aHeader.Body = value;
                }
            }
            start = end + 1;
        }
        return type;
    }

    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override
    {
        if (!aMsg)
            throw std::invalid_argument("echo_client: GetLoginData needs a login message");
        aMsg->Data(aResult);
        aResult.Password = TKX_String();
    }

private:
    void Answer(const char16_t *aType, const TKX_String &aSenderID, std::vector<TEntry> aEntries)
    {
        const std::u16string taken = Now();
        std::vector<TEntry> entries = {{u"MsgType", aType}, {u"SenderID", aSenderID.ToU16()}};
        entries.insert(entries.end(), aEntries.begin(), aEntries.end());
        entries.push_back({u"TimeStamps", taken + u";" + Now()});
        const TKX_String text(Join(entries));

        std::lock_guard<std::recursive_mutex> hold(FLock);
        // A snapshot: a listener may leave from inside DoOnMsg. Those that have
        // left by the time their turn comes are not called.
        std::vector<IInterface *> keys;
        for (const auto &registered : FListeners)
            keys.push_back(registered.first);
        for (IInterface *key : keys) {
            for (const auto &registered : FListeners) {
                if (registered.first == key) {
                    // No counted copy over the call: a listener that leaves from
                    // inside DoOnMsg is released by its UnRegisterListener, and
                    // nothing of it may be called once that has returned.
                    registered.second->DoOnMsg(text);
                    break;
                }
            }
        }
    }

    std::recursive_mutex FLock;
    std::vector<std::pair<IInterface *, TKX_Ptr<IKX_MsgListener>>> FListeners; // guarded by FLock
};

} // namespace

extern "C" KX_API IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
{
    static TEchoClient *const KClient = new TEchoClient; // lives as long as the process
    KClient->AddRef();
    return KClient;
}
