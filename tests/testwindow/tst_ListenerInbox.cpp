// The test window's thread boundary on its own: a TListenerInbox between the
// threads of a library and a target that records what reaches it, and on which
// thread. The whole window on library threads is tst_Testform_Threads.

#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_ListenerInbox.h"
#include "uKX_Msg_Runtime.h"
#include "uKX_Msg_TestRig.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <malloc.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Records what the inbox hands over. A call from any thread but the one that
// made the target is counted, so that a test can insist on none.
class TFakeTarget final : public IListenerInboxTarget
{
public:
    void InboxMemoReply(QStringView aSenderID) override
    {
        const QString id = aSenderID.toString();
        std::lock_guard lock(FLock);
        DoCheckThread();
        if (FThrow && id == FThrowFor)
            throw std::runtime_error("TFakeTarget: refused " + id.toStdString());
        FMemo.append(id);
    }
    void InboxOwnReply(const TKX_OwnReply &aReply) override
    {
        std::lock_guard lock(FLock);
        DoCheckThread();
        if (FThrow)
            throw std::runtime_error("TFakeTarget: refused an own reply");
        FOwn.append(aReply);
    }

    QStringList Memo() const
    {
        std::lock_guard lock(FLock);
        return FMemo;
    }
    QList<TKX_OwnReply> Own() const
    {
        std::lock_guard lock(FLock);
        return FOwn;
    }
    qsizetype Calls() const { return Memo().size() + Own().size(); }
    int OffThreadCalls() const
    {
        std::lock_guard lock(FLock);
        return FOffThreadCalls;
    }
    // While on, every own reply and the memo replies for aSenderID throw
    // std::runtime_error before anything is recorded.
    void SetThrow(bool aThrow, const QString &aSenderID = QString())
    {
        std::lock_guard lock(FLock);
        FThrow = aThrow;
        FThrowFor = aSenderID;
    }

private:
    void DoCheckThread()
    {
        if (QThread::currentThread() != FOwnerThread)
            ++FOffThreadCalls;
    }

    QThread *const FOwnerThread = QThread::currentThread();
    mutable std::mutex FLock;
    QStringList FMemo;
    QList<TKX_OwnReply> FOwn;
    int FOffThreadCalls = 0;
    bool FThrow = false;
    QString FThrowFor;
};

// Counts the calls an inbox queues to the UI thread: one for each
// PendingReady, which is connected once, queued. Counted as the library thread
// emits it, not as an event filter sees the call arrive: the filter would read
// an event that uninstrumented Qt handed over between threads, which
// ThreadSanitizer cannot see synchronised.
class TQueuedCallCounter
{
public:
    void Watch(TListenerInbox &aInbox)
    {
        QObject::connect(
            &aInbox, &TListenerInbox::PendingReady, &aInbox, [this] { ++FCount; }, Qt::DirectConnection);
    }
    int Count() const { return FCount.load(); }

private:
    std::atomic<int> FCount{0};
};

// An inbox with its target and component, and the listener a library holds.
// Members end in reverse order: the inbox goes before its target.
struct TInboxRig
{
    TFakeTarget Target;
    QObject Component;
    TQueuedCallCounter Queued;
    std::unique_ptr<TListenerInbox> Inbox = std::make_unique<TListenerInbox>(Target, &Component);
    TKX_Ptr<IKX_MsgListener> Listener = TKX_Ptr<IInterface>(Inbox->AsInterface()).Query<IKX_MsgListener>();

    TInboxRig() { Queued.Watch(*Inbox); }
    // On the calling thread, as a library delivers.
    void Deliver(const QString &aText) { Listener->DoOnMsg(KX_ToKX(aText)); }
    void DeliverFromThread(const QStringList &aTexts)
    {
        std::thread([&] {
            for (const QString &text : aTexts)
                Deliver(text);
        }).join();
    }
};

// The names among aMemo that are in aWatched. On the UI thread the inbox hands
// over every name and leaves it to the target to look it up.
QStringList Watched(const QStringList &aMemo, const QStringList &aWatched)
{
    QStringList result;
    for (const QString &name : aMemo)
        if (aWatched.contains(name))
            result.append(name);
    return result;
}

// A message text from entries joined by "|".
QString Msg(QString aEntries, const QString &aSeparator = QString(QChar(0x1D)))
{
    return aEntries.replace(u'|', aSeparator);
}

} // namespace

class TTestListenerInbox : public QObject
{
    Q_OBJECT

private slots:
    void messageFromLibraryThread_data();
    void messageFromLibraryThread();
    void deliveryThreadKinds_data();
    void deliveryThreadKinds();
    void deliveryOnUiThread();
    void ownReply_data();
    void ownReply();
    void ownRepliesBeyondAFlood_data();
    void ownRepliesBeyondAFlood();
    void ownIdChanges();
    void watchChanges();
    void floodCoalesces_data();
    void floodCoalesces();
    void targetThrows_data();
    void targetThrows();
    void destroyedBeforeEventLoop();
    void closedInboxKeepsNoQueue();
};

// ---------------------------------------------------------------------------
// What is handed over

void TTestListenerInbox::messageFromLibraryThread_data()
{
    QTest::addColumn<QStringList>("watched");
    QTest::addColumn<QString>("ownID");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("message");  // entries joined by "|"
    QTest::addColumn<QStringList>("memo"); // the names handed over, as the message gave them
    QTest::addColumn<bool>("own");         // handed over as an own reply

    const QString gs(QChar(0x1D));
    const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
    const QStringList none;
    const QString own = QStringLiteral("own-id");

    QTest::newRow("watched name") << ab << own << gs << "MsgType=msgLogin|SenderID=b|Status=accepted"
                                  << QStringList{"b"} << false;
    QTest::newRow("CR") << ab << own << QStringLiteral("\r") << "MsgType=msgLogin|SenderID=b" << QStringList{"b"}
                        << false;
    QTest::newRow("LF") << ab << own << QStringLiteral("\n") << "MsgType=msgLogin|SenderID=b" << QStringList{"b"}
                        << false;
    QTest::newRow("CR LF") << ab << own << QStringLiteral("\r\n") << "MsgType=msgLogin|SenderID=b" << QStringList{"b"}
                           << false;
    QTest::newRow("SenderID first") << ab << own << gs << "SenderID=a|Status=accepted" << QStringList{"a"} << false;
    QTest::newRow("SenderID last") << ab << own << gs << "Status=accepted|SenderID=a" << QStringList{"a"} << false;
    QTest::newRow("entry name in any case") << ab << own << gs << "senderid=b" << QStringList{"b"} << false;
    QTest::newRow("name in another case")
        << QStringList{"{ABC-def}"} << own << gs << "SenderID={abc-DEF}" << QStringList{"{abc-DEF}"} << false;
    QTest::newRow("non-ASCII letters") << QStringList{"ÄÖÜ"} << own << gs << "SenderID=äöü" << QStringList{"äöü"}
                                       << false;
    QTest::newRow("letters beyond the BMP")
        << QStringList{"𐐀𐐁"} << own << gs << "SenderID=𐐨𐐩" << QStringList{"𐐨𐐩"} << false;
    QTest::newRow("two SenderID entries: the first counts")
        << ab << own << gs << "SenderID=a|SenderID=b" << QStringList{"a"} << false;
    QTest::newRow("two SenderID entries, the first unwatched")
        << ab << own << gs << "SenderID=z|senderID=b" << none << false;
    QTest::newRow("unwatched name") << ab << own << gs << "MsgType=msgLogin|SenderID=z" << none << false;
    QTest::newRow("no SenderID") << ab << own << gs << "MsgType=msgLogin|Status=accepted" << none << false;
    QTest::newRow("no SenderID, a nameless line watched")
        << QStringList{""} << own << gs << "MsgType=msgLogin|Status=accepted" << QStringList{""} << false;
    QTest::newRow("empty SenderID") << ab << own << gs << "SenderID=|Status=accepted" << none << false;
    QTest::newRow("id inside another entry") << ab << own << gs << "Body=SenderID=a" << none << false;
    QTest::newRow("longer entry name") << ab << own << gs << "XSenderID=a|SenderID2=a" << none << false;
    QTest::newRow("id with more after it") << ab << own << gs << "SenderID=ab" << none << false;
    QTest::newRow("id with a blank after it") << ab << own << gs << "SenderID=a " << none << false;
    QTest::newRow("own id") << ab << QStringLiteral("own") << gs << "MsgType=msgLogin|SenderID=own" << none << true;
    QTest::newRow("own id in another case")
        << ab << QStringLiteral("{OWN-x}") << gs << "MsgType=msgLogin|SenderID={own-X}" << none << true;
    QTest::newRow("own id, also a watched name")
        << ab << QStringLiteral("a") << gs << "MsgType=msgLogin|SenderID=a" << QStringList{"a"} << true;
}

void TTestListenerInbox::messageFromLibraryThread()
{
    QFETCH(QStringList, watched);
    QFETCH(QString, ownID);
    QFETCH(QString, separator);
    QFETCH(QString, message);
    QFETCH(QStringList, memo);
    QFETCH(bool, own);

    TInboxRig rig;
    rig.Inbox->SetWatched(watched);
    rig.Inbox->SetOwnID(ownID);
    rig.DeliverFromThread({Msg(message, separator)});

    // Nothing reaches the target before the UI thread runs its events; what
    // does not concern the window never even waits for it.
    QCOMPARE(rig.Target.Calls(), 0);
    const int handedOver = int(memo.size()) + (own ? 1 : 0);
    QCOMPARE(rig.Inbox->PendingCount(), handedOver);
    QCoreApplication::sendPostedEvents();

    QCOMPARE(rig.Target.Memo(), memo);
    QCOMPARE(rig.Target.Own().size(), own ? 1 : 0);
    QCOMPARE(rig.Queued.Count(), handedOver > 0 ? 1 : 0);
    QCOMPARE(rig.Inbox->PendingCount(), 0);
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
}

void TTestListenerInbox::deliveryThreadKinds_data()
{
    QTest::addColumn<bool>("qthread");
    QTest::newRow("std::thread") << false;
    QTest::newRow("QThread") << true;
}

void TTestListenerInbox::deliveryThreadKinds()
{
    QFETCH(bool, qthread);
    TInboxRig rig;
    rig.Inbox->SetWatched({QStringLiteral("a"), QStringLiteral("b")});
    rig.Inbox->SetOwnID(QStringLiteral("own"));

    TLibraryThread thread(qthread, [&] {
        rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=b")));
        rig.Deliver(Msg(QStringLiteral("MsgType=msgUpdate|SenderID=own|TimeStamps=t1;t2")));
    });
    // The event loop runs meanwhile: whatever comes, comes on this thread.
    QTRY_COMPARE(rig.Target.Calls(), 2);
    thread.Join();
    QCOMPARE(rig.Target.Memo(), QStringList{QStringLiteral("b")});
    QCOMPARE(rig.Target.Own().value(0).Kind, msgUpdate);
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
}

void TTestListenerInbox::deliveryOnUiThread()
{
    // A reply inside a request call, or a library that delivers on the UI
    // thread: handed over at once, without the event loop.
    TInboxRig rig;
    rig.Inbox->SetWatched({QStringLiteral("a")});
    rig.Inbox->SetOwnID(QStringLiteral("own"));

    const QStringList watched{QStringLiteral("a")};
    rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=a")));
    QCOMPARE(Watched(rig.Target.Memo(), watched), watched);
    rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=own")));
    QCOMPARE(rig.Target.Own().size(), 1);

    QCOMPARE(rig.Inbox->PendingCount(), 0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rig.Queued.Count(), 0);
    QCOMPARE(Watched(rig.Target.Memo(), watched), watched);
    QCOMPARE(rig.Target.Own().size(), 1);
}

void TTestListenerInbox::ownReply_data()
{
    QTest::addColumn<bool>("fromThread");
    QTest::addColumn<QString>("message"); // entries joined by "|"
    QTest::addColumn<int>("kind");        // msgNone: nothing handed over
    QTest::addColumn<QString>("timeStamps");

    const QString stamps = QStringLiteral("2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z");
    for (const bool fromThread : {true, false}) {
        const QByteArray where = fromThread ? "library thread: " : "UI thread: ";
        QTest::newRow((where + "every entry").constData())
            << fromThread << "MsgType=msgLogin|SenderID=own|TimeStamps=" + stamps << int(msgLogin) << stamps;
        QTest::newRow((where + "names in any case").constData())
            << fromThread << "timestamps=" + stamps + "|senderid=own|msgtype=MSGUPDATE" << int(msgUpdate) << stamps;
        QTest::newRow((where + "first of two entries").constData())
            << fromThread
            << "MsgType=msgUpdate|SenderID=own|MsgType=msgLogin|"
               "TimeStamps=x|TimeStamps=y"
            << int(msgUpdate) << QStringLiteral("x");
        QTest::newRow((where + "no MsgType, no TimeStamps").constData())
            << fromThread << "SenderID=own|Status=accepted" << int(msgNone) << QString();
        QTest::newRow((where + "a kind the window does not ask for").constData())
            << fromThread << "MsgType=msgClientList|SenderID=own|TimeStamps=" + stamps << int(msgNone) << QString();
    }
}

void TTestListenerInbox::ownReply()
{
    QFETCH(bool, fromThread);
    QFETCH(QString, message);
    QFETCH(int, kind);
    QFETCH(QString, timeStamps);
    TInboxRig rig;
    rig.Inbox->SetOwnID(QStringLiteral("own"));

    // The arrival is when the library delivered, not when the UI thread got
    // to it: the round trip must not include the UI thread's backlog.
    const qint64 before = KX_MonotonicNs();
    if (fromThread)
        rig.DeliverFromThread({Msg(message)});
    else
        rig.Deliver(Msg(message));
    const qint64 after = KX_MonotonicNs();
    QCoreApplication::sendPostedEvents();

    const QList<TKX_OwnReply> own = rig.Target.Own();
    QCOMPARE(rig.Target.Memo(), QStringList());
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
    if (kind == msgNone) {
        QCOMPARE(own.size(), 0);
        return;
    }
    QCOMPARE(own.size(), 1);
    QCOMPARE(int(own[0].Kind), kind);
    QCOMPARE(own[0].TimeStamps, timeStamps);
    QVERIFY2(
        own[0].ArrivedNs >= before && own[0].ArrivedNs <= after,
        qPrintable(
            QStringLiteral("arrived %1, delivered between %2 and %3").arg(own[0].ArrivedNs).arg(before).arg(after)));
}

void TTestListenerInbox::ownRepliesBeyondAFlood_data()
{
    // Replies that a library thread delivers before the UI thread runs: "L"
    // login, "U" update, each with its number, "Lx80" eighty logins numbered
    // from 0. What reaches the window: the first and the latest of each kind.
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("handedOver"); // in any order
    QTest::newRow("80 logins, then the update") << QStringList{"Lx80", "U0"} << QStringList{"L0", "L79", "U0"};
    QTest::newRow("an update, 80 logins, an update")
        << QStringList{"U0", "Lx80", "U1"} << QStringList{"L0", "L79", "U0", "U1"};
    QTest::newRow("80 updates, then a login") << QStringList{"Ux80", "L0"} << QStringList{"L0", "U0", "U79"};
    QTest::newRow("one of each") << QStringList{"L0", "U0"} << QStringList{"L0", "U0"};
}

void TTestListenerInbox::ownRepliesBeyondAFlood()
{
    QFETCH(QStringList, replies);
    QFETCH(QStringList, handedOver);
    TInboxRig rig;
    rig.Inbox->SetOwnID(QStringLiteral("own"));
    QStringList texts;
    for (const QString &reply : std::as_const(replies)) {
        const QString type = reply.startsWith(u'L') ? QStringLiteral("msgLogin") : QStringLiteral("msgUpdate");
        const bool many = reply.at(1) == u'x';
        const int count = many ? reply.mid(2).toInt() : 1;
        for (int i = 0; i < count; ++i)
            texts.append(Msg(QStringLiteral("MsgType=%1|SenderID=own|TimeStamps=%2%3")
                                 .arg(type, reply.left(1), many ? QString::number(i) : reply.mid(1))));
    }
    rig.DeliverFromThread(texts);
    QCoreApplication::sendPostedEvents();

    QStringList got;
    for (const TKX_OwnReply &reply : rig.Target.Own()) {
        QCOMPARE(reply.Kind, reply.TimeStamps.startsWith(u'L') ? msgLogin : msgUpdate);
        got.append(reply.TimeStamps);
    }
    got.sort();
    QCOMPARE(got, handedOver);
    QCOMPARE(rig.Inbox->PendingCount(), 0);
}

void TTestListenerInbox::ownIdChanges()
{
    TInboxRig rig;
    rig.Inbox->SetOwnID(QStringLiteral("first"));
    rig.Inbox->SetOwnID(QStringLiteral("second"));
    rig.DeliverFromThread({Msg(QStringLiteral("MsgType=msgLogin|SenderID=first"))});
    QCOMPARE(rig.Inbox->PendingCount(), 0);
    rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=first")));
    QCOMPARE(rig.Target.Own().size(), 0);

    rig.DeliverFromThread({Msg(QStringLiteral("MsgType=msgLogin|SenderID=second"))});
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rig.Target.Own().size(), 1);
}

void TTestListenerInbox::watchChanges()
{
    TInboxRig rig;
    const auto fromThread = [&](const char *aSenderID) {
        rig.DeliverFromThread({Msg(QStringLiteral("SenderID=") + QLatin1String(aSenderID))});
    };

    // A line the window appends is watched from then on.
    rig.Inbox->SetWatched({QStringLiteral("a")});
    rig.Inbox->Watch(u"b");
    fromThread("b");
    fromThread("a");
    QCOMPARE(rig.Inbox->PendingCount(), 2);
    QCoreApplication::sendPostedEvents();
    QStringList memo = rig.Target.Memo();
    memo.sort();
    QCOMPARE(memo, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    // The memo edited: the old names are no longer watched.
    rig.Inbox->SetWatched({QStringLiteral("c")});
    fromThread("a");
    fromThread("b");
    QCOMPARE(rig.Inbox->PendingCount(), 0);

    // The memo cleared for a new burst: what waited for the old lines is
    // dropped, and they are watched no more.
    fromThread("c");
    QCOMPARE(rig.Inbox->PendingCount(), 1);
    rig.Inbox->ClearWatched();
    QCOMPARE(rig.Inbox->PendingCount(), 0);
    QCoreApplication::sendPostedEvents();
    fromThread("c");
    QCOMPARE(rig.Inbox->PendingCount(), 0);
    QCOMPARE(rig.Target.Memo().size(), 2);
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
}

// ---------------------------------------------------------------------------
// Under load

void TTestListenerInbox::floodCoalesces_data()
{
    QTest::addColumn<bool>("uiBusy");   // the UI thread runs its events during the flood
    QTest::addColumn<bool>("ownFlood"); // the second thread floods own replies, not foreign ones
    QTest::addColumn<int>("bound");     // of target calls and of calls queued to the UI thread; -1: none
    QTest::newRow("UI thread busy elsewhere") << false << false << 100;
    QTest::newRow("UI thread busy elsewhere, own replies") << false << true << 100;
    QTest::newRow("UI thread running its events") << true << false << -1;
}

void TTestListenerInbox::floodCoalesces()
{
    QFETCH(bool, uiBusy);
    QFETCH(bool, ownFlood);
    QFETCH(int, bound);
    const int floodSize = 100000;

    TInboxRig rig;
    QStringList names;
    QList<TKX_String> tracked;
    for (int n = 1; n <= 10; ++n) {
        names.append(TTestformLogic::NewGuidText());
        tracked.append(KX_ToKX(Msg(QStringLiteral("MsgType=msgLogin|SenderID=") + names.last())));
    }
    rig.Inbox->SetWatched(names);
    rig.Inbox->SetOwnID(QStringLiteral("own"));
    const TKX_String foreign =
        KX_ToKX(Msg(QStringLiteral("MsgType=msgLogin|SenderID=") + TTestformLogic::NewGuidText()));

    std::thread trackedFlood([&] {
        for (int i = 0; i < floodSize; ++i)
            rig.Listener->DoOnMsg(tracked[4]);
        for (const TKX_String &text : tracked)
            rig.Listener->DoOnMsg(text);
    });
    std::thread otherFlood([&] {
        for (int i = 0; i < floodSize; ++i) {
            if (ownFlood)
                rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=own|TimeStamps=%1").arg(i)));
            else
                rig.Listener->DoOnMsg(foreign);
        }
    });
    const auto join = [&] {
        if (trackedFlood.joinable())
            trackedFlood.join();
        if (otherFlood.joinable())
            otherFlood.join();
    };
    const auto joinOnFailure = qScopeGuard(join);
    // Busy elsewhere, the UI thread gets to its events only after the flood.
    if (!uiBusy)
        join();

    const auto allArrived = [&] {
        const QStringList memo = rig.Target.Memo();
        for (const QString &name : names)
            if (!memo.contains(name))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allArrived(), 60000);
    join();
    QCoreApplication::sendPostedEvents();
    if (bound >= 0) {
        const QString counts = QStringLiteral("%1 target calls and %2 queued calls for %3 messages")
                                   .arg(rig.Target.Calls())
                                   .arg(rig.Queued.Count())
                                   .arg(2 * floodSize + 10);
        QVERIFY2(rig.Target.Calls() < bound, qPrintable(counts));
        QVERIFY2(rig.Queued.Count() < bound, qPrintable(counts));
    }
    if (ownFlood) {
        // The first reply is the one that answers the request.
        QVERIFY(!rig.Target.Own().isEmpty());
        QCOMPARE(rig.Target.Own().first().TimeStamps, QStringLiteral("0"));
    }
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
}

// ---------------------------------------------------------------------------
// Failures and leaving

void TTestListenerInbox::targetThrows_data()
{
    QTest::addColumn<bool>("fromThread");
    QTest::newRow("library thread") << true;
    QTest::newRow("UI thread") << false;
}

void TTestListenerInbox::targetThrows()
{
    QFETCH(bool, fromThread);
    TInboxRig rig;
    const QStringList watched{QStringLiteral("a"), QStringLiteral("b")};
    rig.Inbox->SetWatched(watched);
    rig.Inbox->SetOwnID(QStringLiteral("own"));
    const QStringList texts{Msg(QStringLiteral("SenderID=a")), Msg(QStringLiteral("MsgType=msgLogin|SenderID=own")),
                            Msg(QStringLiteral("SenderID=b"))};
    const auto deliver = [&] {
        if (fromThread) {
            rig.DeliverFromThread(texts);
        } else {
            for (const QString &text : texts)
                rig.Deliver(text);
        }
    };

    // A failing target is logged, and neither the library nor Qt's event loop
    // sees the exception; what comes after it still applies.
    rig.Target.SetThrow(true, QStringLiteral("a"));
    const QRegularExpression dropped(QStringLiteral("dropped a message: TFakeTarget: refused"));
    QTest::ignoreMessage(QtWarningMsg, dropped);
    QTest::ignoreMessage(QtWarningMsg, dropped);
    bool escaped = false;
    try {
        deliver();
        QCoreApplication::sendPostedEvents();
    } catch (...) {
        escaped = true;
    }
    QVERIFY2(!escaped, "an exception of the target escaped");
    QCOMPARE(Watched(rig.Target.Memo(), watched), QStringList{QStringLiteral("b")});

    // The inbox goes on working afterwards.
    rig.Target.SetThrow(false);
    deliver();
    QCoreApplication::sendPostedEvents();
    QStringList memo = Watched(rig.Target.Memo(), watched);
    memo.sort();
    QCOMPARE(memo, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b")}));
    QCOMPARE(rig.Target.Own().size(), 1);
    QCOMPARE(rig.Target.OffThreadCalls(), 0);
}

void TTestListenerInbox::destroyedBeforeEventLoop()
{
    TInboxRig rig;
    rig.Inbox->SetWatched({QStringLiteral("a")});
    rig.Inbox->SetOwnID(QStringLiteral("own"));
    const auto component = [&] {
        const auto ref = rig.Listener.Query<IInterfaceComponentReference>();
        return ref ? ref->GetComponent() : static_cast<void *>(&rig);
    };
    QCOMPARE(component(), static_cast<void *>(&rig.Component));

    rig.DeliverFromThread({Msg(QStringLiteral("SenderID=a")), Msg(QStringLiteral("MsgType=msgLogin|SenderID=own"))});
    QCOMPARE(rig.Inbox->PendingCount(), 2);
    rig.Inbox.reset();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(rig.Target.Calls(), 0);

    // The library still holds the listener and may call it on any thread: it
    // answers, and hands nothing to the window that is gone.
    rig.DeliverFromThread({Msg(QStringLiteral("SenderID=a")), Msg(QStringLiteral("MsgType=msgLogin|SenderID=own"))});
    rig.Deliver(Msg(QStringLiteral("SenderID=a")));
    rig.Deliver(Msg(QStringLiteral("MsgType=msgLogin|SenderID=own")));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rig.Target.Calls(), 0);
    QCOMPARE(component(), nullptr);
}

void TTestListenerInbox::closedInboxKeepsNoQueue()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizers' allocators keep books of their own");
#else
    // A library may keep a listener for the rest of the program: what a closed
    // window had queued, and the room it took, must not stay with it. Windows
    // with replies queued against windows whose replies were all foreign.
    const QStringList names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    bool queuedAsSent = true;
    const auto closeWindows = [&](bool aQueued) -> qint64 {
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 200; ++i) {
            TInboxRig rig;
            rig.Inbox->SetOwnID(QStringLiteral("own"));
            rig.Inbox->SetWatched(names);
            QStringList texts;
            for (int n = 0; n < 3; ++n)
                for (const char *kind : {"msgLogin", "msgUpdate"})
                    texts.append(
                        Msg(QStringLiteral("MsgType=%1|SenderID=%2|TimeStamps=2026-12-15T12:00:00.123456Z")
                                .arg(QLatin1String(kind), aQueued ? QStringLiteral("own") : QStringLiteral("x"))));
            for (const QString &name : names)
                texts.append(Msg(QStringLiteral("SenderID=") + (aQueued ? name : QStringLiteral("x"))));
            rig.DeliverFromThread(texts);
            queuedAsSent = queuedAsSent && rig.Inbox->PendingCount() == (aQueued ? 4 + 3 : 0);
        }
        return qint64(mallinfo2().uordblks) - qint64(before);
    };
    closeWindows(true); // the allocator settles
    const qint64 plain = closeWindows(false);
    const qint64 queued = closeWindows(true);
    QVERIFY(queuedAsSent);
    QVERIFY2(queued - plain < 200 * 32,
             qPrintable(QStringLiteral("%1 bytes a closed window with queued replies, %2 bytes one without")
                            .arg(queued / 200)
                            .arg(plain / 200)));
#endif
}

QTEST_GUILESS_MAIN(TTestListenerInbox)
#include "tst_ListenerInbox.moc"
