#pragma once

#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_TestformView.h"
#include "uKX_MsgClientIntf.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

// The logic of one test window: its sender id, its registration as a listener,
// the three requests and the bookkeeping of replies. It reaches the window only
// through ITestformView and the library only through the contract, so it runs
// against fakes as well as against the real window and library.
class TTestformLogic : public QObject
{
    Q_OBJECT

public:
    using TClientSource = std::function<TKX_Ptr<IKX_MsgClient>()>;

    // Seams for tests; empty members take the real thing.
    struct TOptions
    {
        TClientSource ClientSource;               // KX_MsgClientIntf
        std::function<QString()> NewSenderID;     // a fresh random GUID
        std::function<QString()> ExecutablePath;  // the running program's file
    };

    // aComponent is what the listener's component reference gives out: the
    // window, or this object when there is none.
    explicit TTestformLogic(ITestformView &aView, QObject *aComponent = nullptr, TOptions aOptions = {});
    ~TTestformLogic() override;

    // Handlers, called by the window on the UI thread. Failures are exceptions.
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void btnLoginClick(QObject *Sender);
    void btnMultiLoginClick(QObject *Sender);
    void btnUpdateClick(QObject *Sender);
    // The user has edited the memo.
    void Memo1Change(QObject *Sender);

    // The reference that is registered with the client.
    IInterface *AsInterface() noexcept;

    QString SenderID() const { return FSenderID; }
    double StartLogin() const { return FStartLogin; }
    double StartUpdate() const { return FStartUpdate; }
    bool IsRegistered() const { return FRegistered; }

    // A sender id from the system's random source: "{XXXXXXXX-XXXX-...}", 38
    // characters, upper-case hexadecimal digits.
    static QString NewGuidText();

private:
    class TListenerFacet final : public IKX_MsgListener, public IInterfaceComponentReference
    {
    public:
        explicit TListenerFacet(TTestformLogic &aOwner) : FOwner(&aOwner) {}
        TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;
        int32_t KX_CALL AddRef() override { return -1; }
        int32_t KX_CALL Release() override { return -1; }
        void KX_CALL DoOnMsg(const TKX_String &aMsgText) override;
        void *KX_CALL GetComponent() override;

    private:
        friend class TTestformLogic;
        // Cuts the facet off from its window, once no call is inside it: for a
        // window that is going while the library still holds the reference.
        void Detach() noexcept;

        std::atomic<TTestformLogic *> FOwner;
        std::atomic<int> FCalls{0};
    };

    // A single login or update on its way.
    struct TRequest
    {
        bool Pending = false;
        int Count = 0;           // requests of this kind sent so far
        qint64 SentUtcUs = 0;    // wall clock, to compare with the library's stamps
        qint64 StartNs = 0;      // FClock, for the round trip
        std::optional<QString> Label; // result waiting for the UI thread
    };

    TKX_Ptr<IKX_MsgClient> Client() const;
    void DoOnMsg(const TKX_String &aMsgText) noexcept;
    void DoOnOwnMsg(QStringView aText, bool aOnUiThread);
    // The time between the first and the last point of a "TimeStamps" entry:
    // what the library spent between taking the request and sending the reply.
    std::optional<double> DoCalcTimeStamps(const QString &aTimeStamps) const;
    void DoPostApply();  // caller holds FLock
    Q_SLOT void DoApplyPending();
    void DoStartRequest(TRequest &aRequest);

    // Memo name–value operations and the set of names that library threads
    // filter against, so that foreign messages never reach the UI thread.
    qsizetype MemoIndexOfName(QStringView aName) const;
    void MemoSetValue(const QString &aName, const QString &aValue);
    void DoSetValueAt(qsizetype aIndex, QStringView aName, const QString &aValue);
    void DoMarkDone(QStringView aSenderID); // UI thread: "done" if the memo has the line
    void MemoClear();
    void DoRebuildWatch();

    ITestformView &FView;
    QObject *const FComponent;
    TOptions FOptions;
    QThread *const FUiThread;
    std::unique_ptr<TListenerFacet> FFacet;

    QString FSenderID;
    double FStartLogin = 0;
    double FStartUpdate = 0;
    bool FRegistered = false;
    bool FWritingMemo = false;
    QElapsedTimer FClock;

    // Shared with library threads.
    mutable QMutex FLock;
    QSet<QString> FWatch;               // folded names of the memo's lines
    QHash<QString, QString> FPendingDone; // folded name -> name as the message gave it
    TRequest FLoginRequest;
    TRequest FUpdateRequest;
    bool FApplyPosted = false;
};
