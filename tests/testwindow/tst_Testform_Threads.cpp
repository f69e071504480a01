// The test window's logic receiving messages on threads of the library: what
// reaches the memo does so on the UI thread, a flood costs the UI thread only a
// handful of writes, and a window that is gone receives nothing.

#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_TestRig.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

QString ForId(const QString &aSenderID)
{
    return KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("FromServiceID=KX_Broker"),
                   QStringLiteral("SenderID=") + aSenderID, QStringLiteral("Status=accepted")});
}

bool AllDone(const TFakeView &aView)
{
    const QStringList lines = aView.Lines();
    if (lines.size() != 10)
        return false;
    for (const QString &line : lines)
        if (!line.endsWith(QStringLiteral("=done")))
            return false;
    return true;
}

// A library thread of either kind, joined on the way out whatever happens.
class TLibraryThread
{
public:
    TLibraryThread(bool aQThread, std::function<void()> aWork)
    {
        if (aQThread) {
            FQThread.reset(QThread::create(std::move(aWork)));
            FQThread->start();
        } else {
            FStdThread = std::thread(std::move(aWork));
        }
    }
    ~TLibraryThread() { Join(); }
    void Join()
    {
        if (FQThread)
            FQThread->wait();
        if (FStdThread.joinable())
            FStdThread.join();
    }

private:
    std::unique_ptr<QThread> FQThread;
    std::thread FStdThread;
};

// Counts the calls queued to an object that reach it.
class TQueuedCallCounter : public QObject
{
public:
    int Count() const { return FCount; }

protected:
    bool eventFilter(QObject *, QEvent *aEvent) override
    {
        if (aEvent->type() == QEvent::MetaCall)
            ++FCount;
        return false;
    }

private:
    int FCount = 0;
};

} // namespace

class TTestTestformThreads : public QObject
{
    Q_OBJECT

private slots:
    void deliveryFromOtherThread_data();
    void deliveryFromOtherThread();
    void floodCoalesces_data();
    void floodCoalesces();
    void destroyedBeforeEventLoop();
    void viewThrowingWhileApplying();
    void deliveryOutlivesUnregister_data();
    void deliveryOutlivesUnregister();
};

void TTestTestformThreads::deliveryFromOtherThread_data()
{
    QTest::addColumn<bool>("qthread");
    QTest::newRow("std::thread") << false;
    QTest::newRow("QThread") << true;
}

void TTestTestformThreads::deliveryFromOtherThread()
{
    QFETCH(bool, qthread);
    TRig rig;
    rig.Create();
    qint64 taken = 0;
    rig.Client->SetRequestHook([&](const TFakeCall &aCall) {
        if (aCall.Args.value(0) == rig.Logic->SenderID())
            taken = KX_UtcMicrosNow();
    });
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    const QString forLine5 = ForId(rig.Id(5));
    const QString ownReply = KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID(),
                                     QStringLiteral("TimeStamps=") + KX_Stamp(taken) + u';' + KX_Stamp(taken + 250)});
    QStringList expected = rig.View.Lines();
    expected[4] = rig.Id(5) + QStringLiteral("=done");

    TLibraryThread thread(qthread, [&] {
        rig.Client->Deliver(forLine5);
        rig.Client->Deliver(ownReply);
    });
    QTRY_COMPARE(rig.View.Lines(), expected);
    QTRY_VERIFY2(rig.View.LoginLabel().endsWith(QStringLiteral("(0.250 ms in library)")),
                 qPrintable(rig.View.LoginLabel()));
    thread.Join();
    QCOMPARE(rig.View.OffThreadCalls(), 0);
}

void TTestTestformThreads::floodCoalesces_data()
{
    QTest::addColumn<bool>("uiBusy"); // the UI thread runs its events during the flood
    QTest::addColumn<int>("bound");   // of memo writes and of calls queued to the UI thread; -1: none
    QTest::newRow("UI thread busy elsewhere") << false << 100;
    QTest::newRow("UI thread running its events") << true << -1;
}

void TTestTestformThreads::floodCoalesces()
{
    QFETCH(bool, uiBusy);
    QFETCH(int, bound);
    const int floodSize = 100000;

    TRig rig;
    rig.Create();
    rig.Burst();
    QStringList tracked;
    for (int n = 1; n <= 10; ++n)
        tracked.append(ForId(rig.Id(n)));
    const TKX_String forLine5 = KX_ToKX(tracked[4]);
    const TKX_String foreign = KX_ToKX(ForId(TTestformLogic::NewGuidText()));
    const int writesBefore = rig.View.MemoWrites();
    TQueuedCallCounter queued;
    rig.Logic->Inbox().installEventFilter(&queued);

    std::thread trackedFlood([&] {
        for (int i = 0; i < floodSize; ++i)
            rig.Client->Deliver(forLine5);
        for (const QString &text : tracked)
            rig.Client->Deliver(text);
    });
    std::thread foreignFlood([&] {
        for (int i = 0; i < floodSize; ++i)
            rig.Client->Deliver(foreign);
    });
    const auto join = [&] {
        if (trackedFlood.joinable())
            trackedFlood.join();
        if (foreignFlood.joinable())
            foreignFlood.join();
    };
    const auto joinOnFailure = qScopeGuard(join);
    // Busy elsewhere, the UI thread gets to its events only after the flood.
    if (!uiBusy)
        join();

    QTRY_VERIFY_WITH_TIMEOUT(AllDone(rig.View), 60000);
    const int writes = rig.View.MemoWrites() - writesBefore;
    if (bound >= 0) {
        const QString counts = QStringLiteral("%1 memo writes and %2 queued calls for %3 messages")
                                   .arg(writes).arg(queued.Count()).arg(2 * floodSize + 10);
        QVERIFY2(writes < bound, qPrintable(counts));
        QVERIFY2(queued.Count() < bound, qPrintable(counts));
    }
    QCOMPARE(rig.View.OffThreadCalls(), 0);
    QCOMPARE(rig.Client->ListenerThrows(), 0);
}

void TTestTestformThreads::destroyedBeforeEventLoop()
{
    TRig rig;
    rig.Create();
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    const QStringList before = rig.View.Lines();
    const int writesBefore = rig.View.MemoWrites();
    QStringList texts;
    for (int n = 1; n <= 10; ++n)
        texts.append(ForId(rig.Id(n)));
    texts.append(KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID()}));

    std::thread([&] {
        for (const QString &text : texts)
            rig.Client->Deliver(text);
    }).join();
    rig.Logic.reset(); // the view stays, as a window's controls may outlive its logic
    QVERIFY(rig.Client->Listeners().isEmpty());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    QCOMPARE(rig.View.Lines(), before);
    QCOMPARE(rig.View.MemoWrites(), writesBefore);
    QCOMPARE(rig.View.LoginLabel(), QStringLiteral("..."));
    QCOMPARE(rig.View.OffThreadCalls(), 0);
}

void TTestTestformThreads::viewThrowingWhileApplying()
{
    TRig rig;
    rig.Create();
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    const QString forLine3 = ForId(rig.Id(3));
    const QString forLine5 = ForId(rig.Id(5));
    const QString ownReply = KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID()});

    // What a library thread hands over reaches the view later, from the event
    // loop; a failing view must not throw into Qt there any more than into the
    // library.
    rig.View.SetFailWrites(true);
    std::thread([&] {
        rig.Client->Deliver(forLine3);
        rig.Client->Deliver(ownReply);
    }).join();
    bool escaped = false;
    try {
        QCoreApplication::sendPostedEvents();
    } catch (const std::exception &) {
        escaped = true;
    }
    QVERIFY2(!escaped, "an exception of the view escaped into Qt's event loop");

    rig.View.SetFailWrites(false);
    std::thread([&] { rig.Client->Deliver(forLine5); }).join();
    QTRY_COMPARE(rig.View.Lines().at(4), rig.Id(5) + QStringLiteral("=done"));
    QCOMPARE(rig.View.OffThreadCalls(), 0);
}

void TTestTestformThreads::deliveryOutlivesUnregister_data()
{
    QTest::addColumn<bool>("closed"); // closed by the user, or destroyed with its owner
    QTest::newRow("closed") << true;
    QTest::newRow("destroyed") << false;
}

// A library may let UnRegisterListener return while a delivery that began
// earlier is still on its way in on its own thread. The window must not wait
// for it, and the listener must still be there when it arrives. AddressSanitizer
// sees a listener freed too early.
void TTestTestformThreads::deliveryOutlivesUnregister()
{
    QFETCH(bool, closed);
    TRig rig;
    rig.Create();
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    const QStringList before = rig.View.Lines();
    const int writesBefore = rig.View.MemoWrites();
    const TKX_String forLine5 = KX_ToKX(ForId(rig.Id(5)));
    const TKX_String ownReply =
        KX_ToKX(KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID()}));

    // The library's thread has taken the listener for a delivery, and is held
    // there while the window leaves.
    TKX_Ptr<IKX_MsgListener> taken = TKX_Ptr<IInterface>(rig.Client->Listeners().value(0)).Query<IKX_MsgListener>();
    QVERIFY(taken);
    std::mutex lock;
    std::condition_variable changed;
    bool go = false;
    void *componentAfter = &lock;
    std::thread library([&] {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return go; });
        held.unlock();
        taken->DoOnMsg(forLine5);
        taken->DoOnMsg(ownReply);
        void *component = nullptr;
        if (taken->QueryInterface(IInterfaceComponentReference::IID(), &component) == KX_S_OK)
            componentAfter = static_cast<IInterfaceComponentReference *>(component)->GetComponent();
    });
    auto joinOnFailure = qScopeGuard([&] {
        {
            std::lock_guard<std::mutex> held(lock);
            go = true;
        }
        changed.notify_all();
        library.join();
    });

    if (closed) {
        TCloseAction action = TCloseAction::caNone;
        rig.Logic->FormClose(nullptr, action);
        QCOMPARE(action, TCloseAction::caFree);
    }
    rig.Logic.reset(); // returns at once: the held delivery is not waited for
    QVERIFY(rig.Client->Listeners().isEmpty());

    joinOnFailure.dismiss();
    {
        std::lock_guard<std::mutex> held(lock);
        go = true;
    }
    changed.notify_all();
    library.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    QCOMPARE(rig.View.Lines(), before);
    QCOMPARE(rig.View.MemoWrites(), writesBefore);
    QCOMPARE(rig.View.LoginLabel(), QStringLiteral("..."));
    QCOMPARE(rig.View.OffThreadCalls(), 0);
    QVERIFY2(!componentAfter, "the listener still gives out its window");
}

QTEST_GUILESS_MAIN(TTestTestformThreads)
#include "tst_Testform_Threads.moc"
