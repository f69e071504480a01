#pragma once

#include "uKX_MsgClientIntf.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>

// The test window's thread boundary. The library may call a listener on any
// thread; everything else of the window runs on the UI thread. The inbox is
// the listener the window registers, and the one place where library threads
// enter the window: it reads each message on the thread that delivers it,
// keeps what concerns the window and hands it to its target on the UI thread.

// A reply that names the window's own sender id: what the window needs of it
// to tell which request it answers and how long it took.
struct TKX_OwnReply
{
    TKX_MsgClientType Kind = msgNone; // msgLogin or msgUpdate: the others answer no request of the window's
    QString TimeStamps;
    qint64 ArrivedNs = 0; // KX_MonotonicNs() when the library delivered it
    QString Status;       // an update's "Status" (UpToDate, UpdateAvailable, NotFound, ...)
    QString Error;        // and its "Error", if any
};

// What the inbox hands over. Called on the UI thread only; may throw: the
// inbox logs a failure and goes on with the next item.
class IListenerInboxTarget
{
public:
    // A message named aSenderID, one of the watched names.
    virtual void InboxMemoReply(QStringView aSenderID) = 0;
    // A message named the window's own sender id, of a kind the window asks
    // for. Of a flood of them, the first and the latest of each kind since the
    // last hand-over are handed over.
    virtual void InboxOwnReply(const TKX_OwnReply &aReply) = 0;

protected:
    ~IListenerInboxTarget() = default;
};

class TListenerInbox final : public QObject
{
    Q_OBJECT

public:
    // aComponent is what the listener's component reference gives out. Lives
    // on the thread that creates it: the UI thread.
    TListenerInbox(IListenerInboxTarget &aTarget, QObject *aComponent);
    // Cuts the listener off at once, waiting for nothing. A library may still
    // hold the reference, and a delivery that began before UnRegisterListener
    // returned may still be on its way in: the listener object stays valid and
    // answers nothing from now on.
    ~TListenerInbox() override;

    // The reference to register with a library. Once handed out, the listener
    // object lives until the program ends, however long the inbox lives.
    IInterface *AsInterface() noexcept;

    // UI thread. The window's own sender id: replies naming it are handed over
    // as TKX_OwnReply.
    void SetOwnID(const QString &aSenderID);
    // UI thread. The names whose messages are handed over: the memo's line
    // names. Messages for other names never leave the library's thread.
    void Watch(QStringView aName);
    void Unwatch(QStringView aName);
    void SetWatched(const QStringList &aNames);
    void ClearWatched();
    bool IsWatched(QStringView aName) const;

    // Messages of library threads waiting for the UI thread, coalesced: a name
    // counts once however many messages named it.
    int PendingCount() const;

Q_SIGNALS:
    // Emitted on a library thread once something waits; connected once, queued,
    // to the slot that applies it, which Qt drops with a destroyed inbox.
    void PendingReady(QPrivateSignal);

private:
    class TListener;
    friend class TListener;

    void DoApplyPending(); // UI thread
    void DoEmitPendingReady() { Q_EMIT PendingReady(QPrivateSignal()); }

    IListenerInboxTarget &FTarget;
    TListener *const FListener;
};
