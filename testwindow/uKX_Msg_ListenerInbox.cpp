#include "uKX_Msg_ListenerInbox.h"

#include "uKX_MsgClientImpl.h"
#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Runtime.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Names up to this long are folded on the stack when a message is read.
constexpr qsizetype StackKey = 128;

const char *const Dropped = "A test window dropped a message";

struct TKeyHash
{
    using is_transparent = void;
    size_t operator()(std::u16string_view aKey) const noexcept { return std::hash<std::u16string_view>()(aKey); }
};
using TWatchSet = std::unordered_set<std::u16string, TKeyHash, std::equal_to<>>;

std::u16string FoldedKey(QStringView aName)
{
    std::u16string key(size_t(aName.size()), u'\0');
    KX_FoldInto(aName, key.data());
    return key;
}

// The kind a "MsgType" entry names, as far as the window asks for it.
TKX_MsgClientType MsgKind(QStringView aMsgType) noexcept
{
    if (KX_SameText(aMsgType, u"msgLogin"))
        return msgLogin;
    if (KX_SameText(aMsgType, u"msgUpdate"))
        return msgUpdate;
    return msgNone;
}

TKX_OwnReply OwnReply(QStringView aText, qint64 aArrivedNs)
{
    TKX_OwnReply reply;
    reply.Kind = MsgKind(KX_MsgValue(aText, u"MsgType"));
    reply.TimeStamps = KX_MsgValue(aText, u"TimeStamps").toString();
    reply.ArrivedNs = aArrivedNs;
    if (reply.Kind == msgUpdate) {
        reply.Status = KX_MsgValue(aText, u"Status").toString();
        reply.Error = KX_MsgValue(aText, u"Error").toString();
    }
    return reply;
}

} // namespace

// ---------------------------------------------------------------------------
// The listener object that a library holds. Everything that library threads
// touch lives here, behind FLock; FInbox is cleared when the window goes, and
// from then on calls find nothing to do.

// The window's life does not depend on the library's references: AddRef and
// Release answer -1.
class TListenerInbox::TListener final
    : public TKX_Implements<TKX_NotOwned, IKX_MsgListener, IInterfaceComponentReference>
{
public:
    TListener(TListenerInbox &aInbox, QObject *aComponent)
        : FUiThread(QThread::currentThread())
        , FInbox(&aInbox)
        , FComponent(aComponent)
    { }

    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        // Nothing may escape into the library.
        KX_LogAndGoOn(Dropped, [&] { Deliver(KX_View(aMsgText)); });
    }

    void *KX_CALL GetComponent() override
    {
        QMutexLocker lock(&FLock);
        return FComponent;
    }

    // UI thread: what the inbox asks of the listener. Each takes the lock.
    void SetOwnID(const QString &aSenderID);
    void Watch(std::u16string &&aKey);
    void Unwatch(const std::u16string &aKey);
    void SetWatched(TWatchSet &&aWatch);
    void ClearWatched();
    bool IsWatched(const std::u16string &aKey) const;
    int PendingCount() const;
    void Apply();
    void CutOff();

    bool FHandedOut = false; // UI thread only

private:
    void Deliver(QStringView aText);
    // A window has no own id until it is created: nothing is its own reply then.
    bool IsOwn(QStringView aSenderID) const { return !FOwnID.isEmpty() && KX_SameText(aSenderID, FOwnID); }
    void KeepOwn(TKX_OwnReply &&aReply);

    const QThread *const FUiThread;

    mutable QMutex FLock;
    TListenerInbox *FInbox;
    QObject *FComponent;
    QString FOwnID;
    TWatchSet FWatch;                     // folded names of the memo's lines
    QHash<QString, QString> FPendingDone; // folded name -> name as the message gave it
    QList<TKX_OwnReply> FPendingOwn;      // at most two of each kind: KeepOwn
    bool FPosted = false;
};

void TListenerInbox::TListener::Deliver(QStringView aText)
{
    // The id is read once, folded on the stack and looked up straight in the
    // watched names: a message for another window costs no allocation and no
    // look at the memo.
    const QStringView senderID = KX_MsgValue(aText, u"SenderID");
    char16_t stackKey[StackKey];
    std::u16string heapKey;
    char16_t *key = stackKey;
    if (senderID.size() > StackKey) {
        heapKey.resize(size_t(senderID.size()));
        key = heapKey.data();
    }
    KX_FoldInto(senderID, key);
    const std::u16string_view folded(key, size_t(senderID.size()));

    if (QThread::currentThread() == FUiThread) {
        // Inside a request call, or a library that delivers on the UI thread:
        // the window is there to take it now. Only the UI thread changes
        // FInbox, FOwnID and FWatch, so reading them here needs no lock.
        TListenerInbox *inbox = FInbox;
        if (!inbox)
            return;
        // One failed write must not cost the other, as on the queued path.
        if (IsOwn(senderID))
            KX_LogAndGoOn(Dropped, [&] {
                const TKX_OwnReply reply = OwnReply(aText, KX_MonotonicNs());
                if (reply.Kind != msgNone)
                    inbox->FTarget.InboxOwnReply(reply);
            });
        if (FWatch.find(folded) != FWatch.end())
            KX_LogAndGoOn(Dropped, [&] { inbox->FTarget.InboxMemoReply(senderID); });
        return;
    }

    QMutexLocker lock(&FLock);
    if (!FInbox)
        return;
    bool added = false;
    if (IsOwn(senderID)) {
        // The rest of the text is read outside the lock, so that a long one
        // keeps neither the UI thread nor other deliveries waiting.
        const qint64 arrived = KX_MonotonicNs();
        lock.unlock();
        TKX_OwnReply reply = OwnReply(aText, arrived);
        lock.relock();
        if (!FInbox)
            return;
        if (reply.Kind != msgNone) {
            KeepOwn(std::move(reply));
            added = true;
        }
    }
    if (FWatch.find(folded) != FWatch.end()) {
        // Several messages for one line before the UI thread gets to it are one
        // update: the queue stays as small as the memo however hard it floods.
        FPendingDone.insert(QString(reinterpret_cast<const QChar *>(folded.data()), qsizetype(folded.size())),
                            senderID.toString());
        added = true;
    }
    if (added && !FPosted) {
        // Never waits for the UI thread; emitted under the lock, so the inbox
        // cannot go meanwhile.
        FPosted = true;
        FInbox->DoEmitPendingReady();
    }
}

// Under FLock. Of the replies of one kind that come before the UI thread gets
// to them, the first is the one that answers the request, unless it answers an
// earlier one; then the latest does. Those two are kept, however hard the
// library floods, and no kind crowds out another.
void TListenerInbox::TListener::KeepOwn(TKX_OwnReply &&aReply)
{
    qsizetype sameKind = 0, latest = -1;
    for (qsizetype i = 0; i < FPendingOwn.size(); ++i)
        if (FPendingOwn[i].Kind == aReply.Kind)
            ++sameKind, latest = i;
    if (sameKind < 2)
        FPendingOwn.append(std::move(aReply));
    else
        FPendingOwn[latest] = std::move(aReply);
}

void TListenerInbox::TListener::Apply()
{
    QHash<QString, QString> done;
    QList<TKX_OwnReply> own;
    TListenerInbox *inbox;
    {
        QMutexLocker lock(&FLock);
        FPosted = false;
        done.swap(FPendingDone);
        own.swap(FPendingOwn);
        inbox = FInbox;
    }
    if (!inbox)
        return;
    // One failed write must not cost the others.
    for (const TKX_OwnReply &reply : std::as_const(own))
        KX_LogAndGoOn(Dropped, [&] { inbox->FTarget.InboxOwnReply(reply); });
    for (const QString &senderID : std::as_const(done))
        KX_LogAndGoOn(Dropped, [&] { inbox->FTarget.InboxMemoReply(senderID); });
}

void TListenerInbox::TListener::CutOff()
{
    // The queues and names go with the window, capacity and all: a library
    // may keep the listener for the rest of the program. Freed outside the lock.
    TWatchSet watch;
    QHash<QString, QString> done;
    QList<TKX_OwnReply> own;
    QMutexLocker lock(&FLock);
    FInbox = nullptr;
    FComponent = nullptr;
    watch.swap(FWatch);
    done.swap(FPendingDone);
    own.swap(FPendingOwn);
    lock.unlock();
}

void TListenerInbox::TListener::SetOwnID(const QString &aSenderID)
{
    QMutexLocker lock(&FLock);
    FOwnID = aSenderID;
}

void TListenerInbox::TListener::Watch(std::u16string &&aKey)
{
    QMutexLocker lock(&FLock);
    FWatch.insert(std::move(aKey));
}

void TListenerInbox::TListener::Unwatch(const std::u16string &aKey)
{
    QMutexLocker lock(&FLock);
    FWatch.erase(aKey);
}

void TListenerInbox::TListener::SetWatched(TWatchSet &&aWatch)
{
    QMutexLocker lock(&FLock);
    FWatch.swap(aWatch);
    lock.unlock(); // the old names are freed outside it
}

void TListenerInbox::TListener::ClearWatched()
{
    QMutexLocker lock(&FLock);
    FWatch.clear();
    FPendingDone.clear();
}

bool TListenerInbox::TListener::IsWatched(const std::u16string &aKey) const
{
    QMutexLocker lock(&FLock);
    return FWatch.find(aKey) != FWatch.end();
}

int TListenerInbox::TListener::PendingCount() const
{
    QMutexLocker lock(&FLock);
    return int(FPendingDone.size() + FPendingOwn.size());
}

// ---------------------------------------------------------------------------

TListenerInbox::TListenerInbox(IListenerInboxTarget &aTarget, QObject *aComponent)
    : FTarget(aTarget)
    , FListener(new TListener(*this, aComponent))
{
    connect(this, &TListenerInbox::PendingReady, this, &TListenerInbox::DoApplyPending, Qt::QueuedConnection);
}

TListenerInbox::~TListenerInbox()
{
    FListener->CutOff();
    if (!FListener->FHandedOut) {
        delete FListener;
        return;
    }
    // The contract gives no moment after which a delivery that began before
    // UnRegisterListener returned has surely left the listener, so a listener
    // that a library has seen is never freed. It stays reachable, so the
    // end-of-program report does not count it as a leak.
    static QMutex keptLock;
    static auto *kept = new std::vector<TListener *>; // never destroyed
    QMutexLocker lock(&keptLock);
    kept->push_back(FListener);
}

IInterface *TListenerInbox::AsInterface() noexcept
{
    FListener->FHandedOut = true;
    return FListener->AsIInterface();
}

void TListenerInbox::SetOwnID(const QString &aSenderID)
{
    FListener->SetOwnID(aSenderID);
}

void TListenerInbox::Watch(QStringView aName)
{
    FListener->Watch(FoldedKey(aName));
}

void TListenerInbox::Unwatch(QStringView aName)
{
    FListener->Unwatch(FoldedKey(aName));
}

void TListenerInbox::SetWatched(const QStringList &aNames)
{
    TWatchSet watch;
    for (const QString &name : aNames)
        watch.insert(FoldedKey(name));
    FListener->SetWatched(std::move(watch));
}

void TListenerInbox::ClearWatched()
{
    FListener->ClearWatched();
}

bool TListenerInbox::IsWatched(QStringView aName) const
{
    return FListener->IsWatched(FoldedKey(aName));
}

int TListenerInbox::PendingCount() const
{
    return FListener->PendingCount();
}

void TListenerInbox::DoApplyPending()
{
    FListener->Apply();
}
