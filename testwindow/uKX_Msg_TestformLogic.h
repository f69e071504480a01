#pragma once

#include "uKX_Msg_ListenerInbox.h"
#include "uKX_Msg_MemoNames.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_TestformView.h"
#include "uKX_MsgClientIntf.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// The logic of one test window: its sender id, its registration as a listener,
// the three requests and the bookkeeping of replies. It reaches the window only
// through ITestformView and the library only through the contract, so it runs
// against fakes as well as against the real window and library. It runs on the
// UI thread only: library threads stop at its TListenerInbox.
class TTestformLogic final : private IListenerInboxTarget
{
public:
    using TClientSource = std::function<TKX_Ptr<IKX_MsgClient>()>;

    // Seams for tests; empty members take the real thing.
    struct TOptions
    {
        TClientSource ClientSource;              // KX_MsgClientIntf
        std::function<QString()> NewSenderID;    // a fresh random GUID
        std::function<QString()> ExecutablePath; // the running program's file
    };

    // aComponent is what the listener's component reference gives out: the
    // window, or nothing.
    explicit TTestformLogic(ITestformView &aView, QObject *aComponent = nullptr, TOptions aOptions = {});
    ~TTestformLogic();
    TTestformLogic(const TTestformLogic &) = delete;
    TTestformLogic &operator=(const TTestformLogic &) = delete;

    // Handlers, called by the window. Failures are exceptions.
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void btnLoginClick(QObject *Sender);
    void btnMultiLoginClick(QObject *Sender);
    void btnUpdateClick(QObject *Sender);
    // The user has edited the memo: lines [aFirst, aEnd) as it is now are new
    // or changed. Without a range, anything may have changed.
    void Memo1Change(QObject *Sender);
    void Memo1Change(QObject *Sender, qsizetype aFirst, qsizetype aEnd);

    // The reference that is registered with the client.
    IInterface *AsInterface() noexcept { return FInbox.AsInterface(); }
    // For tests: what the library's threads see of the window.
    const TListenerInbox &Inbox() const noexcept { return FInbox; }

    QString SenderID() const { return FSenderID; }
    double StartLogin() const { return FStartLogin; }
    double StartUpdate() const { return FStartUpdate; }
    bool IsRegistered() const { return FRegistered; }

    // A sender id from the system's random source: "{XXXXXXXX-XXXX-...}", 38
    // characters, upper-case hexadecimal digits.
    static QString NewGuidText();

private:
    // A single login or update on its way.
    struct TRequest
    {
        bool Pending = false;
        // An earlier request of this kind went without a reply: a reply whose
        // stamps cannot tell may answer that one.
        bool EarlierOpen = false;
        qint64 SentUtcNs = 0; // wall clock, to compare with the library's stamps
        qint64 StartNs = 0;   // KX_MonotonicNs, for the round trip
    };
    // The points of a "TimeStamps" entry, and the time between the first and the
    // last: what the library spent between taking the request and sending the
    // reply, as far as the stamps' resolution tells it.
    struct TStamps
    {
        QList<TKX_TimeStamp> Points; // empty when unreadable
        QString InLibrary;           // "0.333 ms", "under 1 ms"; empty without two points
    };

    // IListenerInboxTarget
    void InboxMemoReply(QStringView aSenderID) override;
    void InboxOwnReply(const TKX_OwnReply &aReply) override;

    TKX_Ptr<IKX_MsgClient> Client() const;
    TStamps DoCalcTimeStamps(const QString &aTimeStamps) const;
    void DoStartRequest(TRequest &aRequest);

    ITestformView &FView;
    TOptions FOptions;

    QString FSenderID;
    double FStartLogin = 0;
    double FStartUpdate = 0;
    bool FRegistered = false;
    TRequest FLoginRequest;
    TRequest FUpdateRequest;

    // The library's way in; the memo's names tell it what to keep.
    TListenerInbox FInbox;
    TMemoNames FMemo;
};
