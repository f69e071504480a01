// The whole test window's logic receiving messages on threads of the library:
// a reply reaches the memo and the label, a reply of an earlier burst changes
// nothing, and a window that has left is safe from a delivery still on its way.
// The thread boundary on its own is tst_ListenerInbox.

#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_TestRig.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

QString ForId(const QString &aSenderID)
{
    return KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("FromServiceID=KX_Broker"),
                   QStringLiteral("SenderID=") + aSenderID, QStringLiteral("Status=accepted")});
}

} // namespace

class TTestTestformThreads : public QObject
{
    Q_OBJECT

private slots:
    void deliveryFromOtherThread_data();
    void deliveryFromOtherThread();
    void typedLinesFromThread_data();
    void typedLinesFromThread();
    void lateMessageOfEarlierBurst();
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
    const QString ownReply =
        KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID(),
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

void TTestTestformThreads::typedLinesFromThread_data()
{
    // The lines a user typed are the names the window watches for library
    // threads, named as the presenter reads its memo.
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QStringList>("senderIDs"); // one message each; "-": one without a SenderID
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("line without '=' has no name")
        << QStringList{"Memo1", "abc"} << QStringList{"abc", "Memo1"} << QStringList{"Memo1", "abc"};
    QTest::newRow("duplicates: the first wins")
        << QStringList{"Abc=1", "aBC=2"} << QStringList{"ABC"} << QStringList{"ABC=done", "aBC=2"};
    QTest::newRow("value holding '='") << QStringList{"key=a=b"} << QStringList{"KEY"} << QStringList{"KEY=done"};
    QTest::newRow("non-ASCII letters") << QStringList{"x=1", "ÄÖÜ=x", "y=2"} << QStringList{"äöü"}
                                       << QStringList{"x=1", "äöü=done", "y=2"};
    QTest::newRow("letters beyond the BMP") << QStringList{"𐐀𐐁=x"} << QStringList{"𐐨𐐩"} << QStringList{"𐐨𐐩=done"};
    QTest::newRow("no SenderID finds a line beginning with '='")
        << QStringList{"Memo1", "=x", "a=1"} << QStringList{"-"} << QStringList{"Memo1", "=done", "a=1"};
}

void TTestTestformThreads::typedLinesFromThread()
{
    QFETCH(QStringList, typed);
    QFETCH(QStringList, senderIDs);
    QFETCH(QStringList, expected);
    TRig rig;
    rig.Create();
    rig.View.SetLines(typed);
    rig.Logic->Memo1Change(nullptr);

    std::thread([&] {
        for (const QString &id : senderIDs)
            rig.Client->Deliver(id == u"-" ? KX_Msg({QStringLiteral("MsgType=msgLogin")}) : ForId(id));
    }).join();
    QCoreApplication::sendPostedEvents();

    QCOMPARE(rig.View.Lines(), expected);
    QCOMPARE(rig.View.OffThreadCalls(), 0);
    QCOMPARE(rig.Client->ListenerThrows(), 0);
}

void TTestTestformThreads::lateMessageOfEarlierBurst()
{
    // A reply to a line of the first burst is waiting for the UI thread when
    // the second burst replaces the memo: it must not touch the new lines.
    TRig rig;
    rig.Create();
    rig.Burst();
    const QString late = ForId(rig.Id(5));
    std::thread([&] { rig.Client->Deliver(late); }).join();
    rig.Burst();
    const QStringList second = rig.View.Lines();
    QCoreApplication::sendPostedEvents();

    QCOMPARE(rig.View.Lines(), second);
    for (const QString &line : second)
        QVERIFY2(line.endsWith(QStringLiteral("=Req.")), qPrintable(line));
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
