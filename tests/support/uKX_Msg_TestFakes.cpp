/*
 * Simulates the window with plain values and the message client with a call log and a listener
 * list. A request is logged, may fail on demand, and then runs the hook, which can answer at once
 * through Deliver. Deliver works on a snapshot of the listeners and calls them without holding
 * FLock, while the in-flight counts let UnRegisterListener wait until other threads have left the
 * listener. FLock guards the log, the list, the failure settings and the hook.
 */
#include "uKX_Msg_TestFakes.h"

#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"

#include <QThread>

#include <algorithm>
#include <iterator>
#include <stdexcept>

// ---------------------------------------------------------------------------
// TFakeView

TFakeView::TFakeView()
    : FOwnerThread(QThread::currentThread())
{ }

void TFakeView::DoCheckThread() const
{
    if (QThread::currentThread() != FOwnerThread)
        ++FOffThreadCalls;
}

void TFakeView::DoWrite()
{
    // The thread check comes before the refusal, so a refused write from a wrong thread is still
    // counted. Writers call this before they touch a field or FMemoWrites, which leaves both
    // unchanged when it throws.
    DoCheckThread();
    if (FFailWrites)
        throw std::runtime_error("TFakeView: write refused");
}

QString TFakeView::Caption() const
{
    DoCheckThread();
    return FCaption;
}

void TFakeView::SetCaption(const QString &aCaption)
{
    DoWrite();
    FCaption = aCaption;
}

void TFakeView::SetLoginLabel(const QString &aText)
{
    DoWrite();
    FLoginLabel = aText;
}

void TFakeView::SetUpdateLabel(const QString &aText)
{
    DoWrite();
    FUpdateLabel = aText;
}

qsizetype TFakeView::MemoLineCount() const
{
    DoCheckThread();
    return FLines.size();
}

QString TFakeView::MemoLine(qsizetype aIndex) const
{
    DoCheckThread();
    // aIndex must lie between 0 and MemoLineCount() - 1.
    return FLines.at(aIndex);
}

void TFakeView::MemoClear()
{
    DoWrite();
    ++FMemoWrites;
    FLines.clear();
}

void TFakeView::MemoReplaceLine(qsizetype aIndex, const QString &aLine)
{
    DoWrite();
    ++FMemoWrites;
    FLines[aIndex] = aLine;
}

void TFakeView::MemoAppendLine(const QString &aLine)
{
    DoWrite();
    ++FMemoWrites;
    FLines.append(aLine);
}

// ---------------------------------------------------------------------------
// TFakeClient

namespace {

// The listeners this thread is delivering to right now, so that one of them
// may unregister from inside DoOnMsg without waiting for itself.
thread_local std::vector<const void *> tDelivering;

} // namespace

TKX_Ptr<TFakeClient> TFakeClient::Create()
{
    return TKX_Ptr<TFakeClient>::Adopt(new TFakeClient);
}

TFakeClient::~TFakeClient()
{
    // Each entry still registered holds two references, one from QueryInterface and one from
    // AddRef, and both are given back.
    for (const std::shared_ptr<TEntry> &entry : FEntries) {
        entry->Listener->Release();
        entry->Ref->Release();
    }
}

void TFakeClient::DoRecord(TFakeCall aCall)
{
    std::lock_guard lock(FLock);
    // Copied first because aCall is moved into the log on the next line. Logging precedes the
    // failure check, so a call that throws also appears in Calls().
    const QString op = aCall.Op;
    FCalls.append(std::move(aCall));
    if (FFailOp.isEmpty() || FFailOp != op)
        return;
    // With FailOn(op, 2) the first two calls take the counter to 1 and 0 and pass; the third and
    // later ones throw until FailOn is called again.
    if (FFailAfter > 0) {
        --FFailAfter;
        return;
    }
    throw std::runtime_error(("TFakeClient: " + op + " failed").toStdString());
}

void TFakeClient::DoRequest(TFakeCall aCall)
{
    DoRecord(aCall);
    TRequestHook hook;
    {
        std::lock_guard lock(FLock);
        // The hook is copied under the lock but run outside it, since it may call Deliver or
        // Calls, which lock the same non-recursive mutex.
        hook = FRequestHook;
    }
    if (hook)
        hook(aCall);
}

void KX_CALL TFakeClient::RegisterListener(IInterface *aListener)
{
    DoRecord({QStringLiteral("RegisterListener"), {}, aListener});
    void *obj = nullptr;
    if (!aListener || aListener->QueryInterface(IKX_MsgListener::IID(), &obj) != KX_S_OK || !obj)
        throw std::invalid_argument("TFakeClient: RegisterListener was given no IKX_MsgListener");
    auto entry = std::make_shared<TEntry>();
    entry->Ref = aListener;
    entry->Listener = static_cast<IKX_MsgListener *>(obj);
    // The second reference of the entry; QueryInterface supplied the first, for Listener. Both are
    // taken before locking, so no listener code runs under FLock.
    aListener->AddRef();
    std::lock_guard lock(FLock);
    FEntries.push_back(std::move(entry));
}

void KX_CALL TFakeClient::UnRegisterListener(IInterface *aListener)
{
    DoRecord({QStringLiteral("UnRegisterListener"), {}, aListener});
    std::shared_ptr<TEntry> entry;
    {
        std::unique_lock lock(FLock);
        // Matches the exact pointer that was registered. If it was registered twice, only the
        // earlier entry goes; an unknown pointer is logged and otherwise ignored.
        auto it = std::find_if(FEntries.begin(), FEntries.end(),
                               [aListener](const std::shared_ptr<TEntry> &e) { return e->Ref == aListener; });
        if (it == FEntries.end())
            return;
        entry = *it;
        FEntries.erase(it);
        // Stops a Deliver that already copied this entry into its snapshot but has not yet started
        // on it.
        entry->Active = false;
        // A delivery in flight on another thread is waited for; one on this
        // thread is the caller itself.
        const auto own = std::count(tDelivering.begin(), tDelivering.end(), entry.get());
        // If this thread is two nested deliveries deep in the listener and another thread is in it
        // once, InFlight is 3 and own is 2, so the wait ends when the other thread leaves. Waiting
        // for 0 would deadlock.
        FIdle.wait(lock, [&] { return entry->InFlight <= own; });
    }
    // Released after the lock is dropped, because the last Release may run the listener's own
    // cleanup.
    entry->Listener->Release();
    entry->Ref->Release();
}

void KX_CALL TFakeClient::DoRequestLogin(const TKX_String &aSenderID)
{
    DoRequest({QStringLiteral("DoRequestLogin"), {KX_ToQt(aSenderID)}, nullptr});
}

void KX_CALL TFakeClient::DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID)
{
    DoRequest({QStringLiteral("DoRequestUpdate"), {KX_ToQt(aFileName), KX_ToQt(aSenderID)}, nullptr});
}

void KX_CALL TFakeClient::DoRequestClientList(const TKX_String &aSenderID)
{
    DoRequest({QStringLiteral("DoRequestClientList"), {KX_ToQt(aSenderID)}, nullptr});
}

void KX_CALL TFakeClient::DoRequestServiceList(const TKX_String &aSenderID)
{
    DoRequest({QStringLiteral("DoRequestServiceList"), {KX_ToQt(aSenderID)}, nullptr});
}

TKX_MsgClientType KX_CALL TFakeClient::GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader)
{
    DoRecord({QStringLiteral("GetMsgType"), {KX_ToQt(aMsgText)}, nullptr});
    const QStringView text = KX_View(aMsgText);
    const auto value = [text](QStringView aName) { return KX_ToKX(KX_MsgValue(text, aName)); };
    aHeader.FromServiceID = value(u"FromServiceID");
    aHeader.FromClientID = value(u"FromClientID");
    aHeader.ToClientIDs = value(u"ToClientIDs");
    aHeader.ToServiceID = value(u"ToServiceID");
    aHeader.SenderID = value(u"SenderID");
    aHeader.TimeStamps = value(u"TimeStamps");
    aHeader.Body = value(u"Body");

    // The position in this table becomes the enum value, so the order must follow
    // TKX_MsgClientType. A text that matches no name yields msgNone.
    static const char16_t *const kinds[] = {u"msgNone",        u"msgBroker", u"msgClientList",
                                            u"msgServiceList", u"msgLogin",  u"msgUpdate"};
    const QStringView kind = KX_MsgValue(text, u"MsgType");
    for (int i = 0; i < int(std::size(kinds)); ++i)
        if (KX_SameText(kind, kinds[i]))
            return static_cast<TKX_MsgClientType>(i);
    return msgNone;
}

void KX_CALL TFakeClient::GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult)
{
    DoRecord({QStringLiteral("GetLoginData"), {}, nullptr});
    // Cleared first, so a null aMsg leaves default data instead of what the caller passed in.
    aResult = TKX_MsgLoginData();
    if (aMsg)
        aMsg->Data(aResult);
}

TFakeClient::TSource TFakeClient::Source()
{
    // The captured pointer keeps the client alive as long as the source exists. FNoClient is read
    // at each call, so SetNoClient also affects sources handed out earlier.
    return [self = TKX_Ptr<TFakeClient>(this)]() {
        if (self->FNoClient.load())
            return TKX_Ptr<IKX_MsgClient>();
        return TKX_Ptr<IKX_MsgClient>(static_cast<IKX_MsgClient *>(self.Get()));
    };
}

void TFakeClient::FailOn(const QString &aOp, int aAfter)
{
    std::lock_guard lock(FLock);
    FFailOp = aOp;
    FFailAfter = aAfter;
}

void TFakeClient::SetRequestHook(TRequestHook aHook)
{
    std::lock_guard lock(FLock);
    FRequestHook = std::move(aHook);
}

void TFakeClient::Deliver(const TKX_String &aText)
{
    std::vector<std::shared_ptr<TEntry>> entries;
    {
        std::lock_guard lock(FLock);
        // Listeners may register or unregister during the loop without disturbing it. One added
        // meanwhile first hears the next message.
        entries = FEntries;
    }
    for (const std::shared_ptr<TEntry> &entry : entries) {
        {
            std::lock_guard lock(FLock);
            // Checking Active and raising InFlight under one lock leaves no gap:
            // UnRegisterListener either prevents this call or sees it and waits.
            if (!entry->Active)
                continue;
            ++entry->InFlight;
        }
        tDelivering.push_back(entry.get());
        try {
            entry->Listener->DoOnMsg(aText);
        } catch (...) {
            ++FListenerThrows;
        }
        tDelivering.pop_back();
        {
            std::lock_guard lock(FLock);
            --entry->InFlight;
        }
        FIdle.notify_all();
    }
}

void TFakeClient::Deliver(const QString &aText)
{
    Deliver(KX_ToKX(aText));
}

QList<TFakeCall> TFakeClient::Calls() const
{
    std::lock_guard lock(FLock);
    return FCalls;
}

QList<TFakeCall> TFakeClient::Calls(const QString &aOp) const
{
    QList<TFakeCall> result;
    // Calls() takes the lock and returns a copy, so this overload must not lock FLock itself.
    for (const TFakeCall &call : Calls())
        if (call.Op == aOp)
            result.append(call);
    return result;
}

QList<IInterface *> TFakeClient::Listeners() const
{
    std::lock_guard lock(FLock);
    QList<IInterface *> result;
    for (const std::shared_ptr<TEntry> &entry : FEntries)
        result.append(entry->Ref);
    return result;
}

void TFakeClient::DropListeners()
{
    // Neither reference is released, as even Release would call into the listener. Clearing Active
    // also stops deliveries that hold a snapshot, but one already in progress is not waited for.
    std::lock_guard lock(FLock);
    for (const std::shared_ptr<TEntry> &entry : FEntries)
        entry->Active = false;
    FEntries.clear();
}
