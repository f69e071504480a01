#pragma once

// Stand-ins for the test window and for a message-client library, shared by
// every test that drives the window's logic without widgets or a real library.

#include "uKX_MsgClientImpl.h"
#include "uKX_Msg_TestformView.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

// The window's controls as plain values, starting as the stored layout does.
// Only the thread that made it may touch it, as with real widgets: calls from
// any other thread are counted so that a test can insist on none.
class TFakeView final : public ITestformView
{
public:
    TFakeView();

    QString Caption() const override;
    void SetCaption(const QString &aCaption) override;
    void SetLoginLabel(const QString &aText) override;
    void SetUpdateLabel(const QString &aText) override;
    qsizetype MemoLineCount() const override;
    QString MemoLine(qsizetype aIndex) const override;
    void MemoClear() override;
    void MemoReplaceLine(qsizetype aIndex, const QString &aLine) override;
    void MemoAppendLine(const QString &aLine) override;

    QStringList Lines() const { return FLines; }
    // What a user's typing leaves; the window would call Memo1Change next.
    void SetLines(const QStringList &aLines) { FLines = aLines; }
    QString LoginLabel() const { return FLoginLabel; }
    QString UpdateLabel() const { return FUpdateLabel; }

    // Clear, replace and append calls so far.
    int MemoWrites() const { return FMemoWrites; }
    // Calls of any kind made from a thread other than the view's own.
    int OffThreadCalls() const { return FOffThreadCalls.load(); }
    // While set, every write throws std::runtime_error before changing anything.
    void SetFailWrites(bool aFail) { FFailWrites = aFail; }

private:
    void DoCheckThread() const;
    void DoWrite();

    QThread *const FOwnerThread;
    mutable std::atomic<int> FOffThreadCalls{0};
    QString FCaption = QStringLiteral("Testform");
    QStringList FLines{QStringLiteral("Memo1")};
    QString FLoginLabel = QStringLiteral("lblCallbackLogin");
    QString FUpdateLabel = QStringLiteral("lblCallback");
    int FMemoWrites = 0;
    bool FFailWrites = false;
};

// One call that reached TFakeClient.
struct TFakeCall
{
    QString Op;                // the operation's name, e.g. "DoRequestLogin"
    QStringList Args;          // its string arguments, in order
    IInterface *Ref = nullptr; // the listener reference of (Un)RegisterListener
};

// A message-client library in one object. Counts its references for real and
// frees itself on the last Release; keeps its listeners as a library does,
// reaching each through QueryInterface(IKX_MsgListener::IID()) on the reference
// it was given. Reads message texts with the window's own reader. Every method
// may be called from any thread.
class TFakeClient final : public TKX_Implements<TKX_Counted, IKX_MsgClient>
{
public:
    using TSource = std::function<TKX_Ptr<IKX_MsgClient>()>;
    using TRequestHook = std::function<void(const TFakeCall &)>;

    static TKX_Ptr<TFakeClient> Create();

    void KX_CALL RegisterListener(IInterface *aListener) override;
    void KX_CALL UnRegisterListener(IInterface *aListener) override;
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override;
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override;

    // What KX_MsgClientIntf would be: hands out this client, or nothing while
    // SetNoClient is on. The source holds a reference of its own.
    TSource Source();
    void SetNoClient(bool aNoClient) { FNoClient.store(aNoClient); }

    // Operation aOp throws std::runtime_error once it has succeeded aAfter times
    // (counted from now), before it does anything. An empty name stops all.
    void FailOn(const QString &aOp, int aAfter = 0);
    // Runs inside every request operation, after it is recorded; the place for a
    // reply that arrives before the request has returned.
    void SetRequestHook(TRequestHook aHook);

    // Hands aText to DoOnMsg of every registered listener, on the calling thread.
    void Deliver(const TKX_String &aText);
    void Deliver(const QString &aText);

    QList<TFakeCall> Calls() const;
    QList<TFakeCall> Calls(const QString &aOp) const;
    // The references registered and not yet unregistered.
    QList<IInterface *> Listeners() const;
    int32_t RefCount() const { return Refs().Count(); }
    // Exceptions that came out of a listener's DoOnMsg.
    int ListenerThrows() const { return FListenerThrows.load(); }
    // Forgets every listener without calling it again: for a test whose window
    // is gone while still registered, as when its unregistering failed.
    void DropListeners();

private:
    struct TEntry
    {
        IInterface *Ref = nullptr;
        IKX_MsgListener *Listener = nullptr;
        bool Active = true;
        int InFlight = 0;
    };

    TFakeClient() = default;
    ~TFakeClient() override;
    void DoRecord(TFakeCall aCall);
    void DoRequest(TFakeCall aCall);

    std::atomic<bool> FNoClient{false};
    std::atomic<int> FListenerThrows{0};

    mutable std::mutex FLock;
    std::condition_variable FIdle;
    std::vector<std::shared_ptr<TEntry>> FEntries;
    QList<TFakeCall> FCalls;
    QString FFailOp;
    int FFailAfter = 0;
    TRequestHook FRequestHook;
};
