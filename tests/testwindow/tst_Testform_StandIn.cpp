// The test window's logic against the stand-in library itself, as the program
// runs it: the logic takes its client from KX_MsgClientIntf, replies come on the
// library's own thread or inside the request call, and the stand-in's options
// make them late, doubled, missing or make an operation throw. The view is the
// fake one, so every check reads the controls as plain values.

#include "KX_StandIn.h"
#include "uKX_MsgClientImpl.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_TestRig.h"
#include "uKX_StandInReset.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <memory>
#include <stdexcept>

namespace {

// Generous: only a broken library or logic makes a test wait this long.
const int KWaitMs = 30000;
// Long enough that ten requests and a close are done before the first reply.
const char *const KDelayMs = "300";

const QString Requested = QStringLiteral("Req.");
const QString Done = QStringLiteral("done");
const QString Waiting = QStringLiteral("...");
const QString LoginLabelAsStored = QStringLiteral("lblCallbackLogin");
const QString UpdateLabelAsStored = QStringLiteral("lblCallback");

// The stand-in stamps every reply, so the label gives the library's share too;
// an update's label starts with what the update found.
const QRegularExpression KReplyLabel(QStringLiteral(
    "^(Reply|(UpToDate|NoUpdateSource|UpdateAvailable|NotFound|Unreadable)( \\(.*\\))?, reply) after \\d+\\.\\d{3} ms "
    "\\((under )?\\d+\\.\\d{3} ms in library\\)$"));

bool IsReplyLabel(const QString &aLabel)
{
    return KReplyLabel.match(aLabel).hasMatch();
}

// Waits until the library has delivered everything queued, then lets the UI
// thread apply what the deliveries handed to it.
bool Settle()
{
    const bool idle = KX_StandInWaitIdle(KWaitMs) == 1;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return idle;
}

QStringList Names(const QStringList &aLines)
{
    QStringList names;
    for (const QString &line : aLines)
        names.append(line.section(u'=', 0, 0));
    return names;
}

QStringList WithValue(const QStringList &aNames, const QString &aValue)
{
    QStringList lines;
    for (const QString &name : aNames)
        lines.append(name + u'=' + aValue);
    return lines;
}

// One test window without widgets, on the stand-in: the logic keeps its default
// client source. Members end in reverse order, so the logic goes first.
struct TWindow
{
    TFakeView View;
    std::unique_ptr<TTestformLogic> Logic = std::make_unique<TTestformLogic>(View);

    void Create() { Logic->FormCreate(nullptr); }
    void Login() { Logic->btnLoginClick(nullptr); }
    void Update() { Logic->btnUpdateClick(nullptr); }
    void Burst() { Logic->btnMultiLoginClick(nullptr); }
    QStringList Ids() const { return Names(View.Lines()); }
};

void RunHandler(TWindow &aWindow, const QString &aHandler, TCloseAction &aAction)
{
    if (aHandler == u"FormCreate")
        aWindow.Create();
    else if (aHandler == u"FormClose")
        aWindow.Logic->FormClose(nullptr, aAction);
    else if (aHandler == u"btnLoginClick")
        aWindow.Login();
    else if (aHandler == u"btnMultiLoginClick")
        aWindow.Burst();
    else if (aHandler == u"btnUpdateClick")
        aWindow.Update();
    else
        throw std::logic_error("no handler " + aHandler.toStdString());
}

// A listener of its own beside the windows: sees every message the library
// sends, whichever window it answers.
class TProbe final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    TProbe() { KX_GetMsgClient()->RegisterListener(AsIInterface()); }
    ~TProbe() override
    {
        try {
            KX_GetMsgClient()->UnRegisterListener(AsIInterface());
        } catch (const std::exception &e) {
            qFatal("the probe could not leave the library and would be called after it is gone: %s", e.what());
        }
    }

    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        const QString text = KX_ToQt(aMsgText);
        QMutexLocker lock(&FLock);
        FMessages.append(text);
    }

    QStringList Messages() const
    {
        QMutexLocker lock(&FLock);
        return FMessages;
    }
    // The sender ids of the replies so far.
    QStringList SenderIDs() const
    {
        QStringList ids;
        for (const QString &text : Messages())
            ids.append(KX_MsgValue(text, u"SenderID").toString());
        return ids;
    }

private:
    mutable QMutex FLock;
    QStringList FMessages;
};

} // namespace

class TTestTestformStandIn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void delivery_data();
    void delivery();
    void twoWindows_data();
    void twoWindows();
    void unreliableReplies_data();
    void unreliableReplies();
    void lateRepliesOfEarlierBurst();
    void updateOfRunningProgram();

    void operationThrows_data();
    void operationThrows();
    void leaving_data();
    void leaving();
};

void TTestTestformStandIn::initTestCase()
{
    // Options are read from the environment first: whatever the caller had set
    // must not reach these tests.
    QVERIFY(KX_ResetStandIn(KWaitMs));
}

void TTestTestformStandIn::cleanup()
{
    // The client is process-wide: the next test starts from the defaults.
    QVERIFY(Settle());
    QVERIFY(KX_ResetStandIn(KWaitMs));
}

// ---------------------------------------------------------------------------
// Replies

void TTestTestformStandIn::delivery_data()
{
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<bool>("inside"); // replies arrive before the request call returns
    QTest::newRow("on the library's thread") << QByteArray("thread") << false;
    QTest::newRow("inside the request call") << QByteArray("sync") << true;
}

void TTestTestformStandIn::delivery()
{
    QFETCH(QByteArray, delivery);
    QFETCH(bool, inside);
    QVERIFY(KX_SetOption(OptDelivery, delivery.constData()));

    TWindow window;
    window.Create();
    const QString caption = window.View.Caption();
    window.Login();
    window.Update();
    window.Burst();

    const QStringList ids = window.Ids();
    QCOMPARE(ids.size(), 10);
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 10);
    for (const QString &id : ids) {
        QVERIFY2(KX_GuidPattern.match(id).hasMatch(), qPrintable(id));
        QVERIFY(id != window.Logic->SenderID());
    }

    if (inside) {
        // No event loop has run: everything came in through the request calls.
        QCOMPARE(window.View.Lines(), WithValue(ids, Done));
        QVERIFY2(IsReplyLabel(window.View.LoginLabel()), qPrintable(window.View.LoginLabel()));
        QVERIFY2(IsReplyLabel(window.View.UpdateLabel()), qPrintable(window.View.UpdateLabel()));
    } else {
        // Replies from the library's thread reach the controls only through the
        // UI thread's event loop, which has not run yet.
        QCOMPARE(window.View.Lines(), WithValue(ids, Requested));
        QCOMPARE(window.View.LoginLabel(), Waiting);
        QCOMPARE(window.View.UpdateLabel(), Waiting);
        QTRY_COMPARE_WITH_TIMEOUT(window.View.Lines(), WithValue(ids, Done), KWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(window.View.LoginLabel()), qPrintable(window.View.LoginLabel()),
                                  KWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(window.View.UpdateLabel()), qPrintable(window.View.UpdateLabel()),
                                  KWaitMs);
    }

    QVERIFY(Settle());
    QCOMPARE(window.View.Lines(), WithValue(ids, Done));
    QCOMPARE(window.View.Caption(), caption);
    QCOMPARE(window.View.OffThreadCalls(), 0);
}

void TTestTestformStandIn::twoWindows_data()
{
    delivery_data();
}

void TTestTestformStandIn::twoWindows()
{
    QFETCH(QByteArray, delivery);

    TWindow sender, other;
    sender.Create();
    other.Create();
    // The other window waits for replies that never come: a reply for anyone
    // else that it took for its own would show.
    QVERIFY(KX_SetOption(OptReplies, "drop"));
    other.Login();
    other.Burst();
    const QStringList otherLines = other.View.Lines();
    const int otherWrites = other.View.MemoWrites();
    QCOMPARE(otherLines, WithValue(other.Ids(), Requested));

    QVERIFY(KX_SetOption(OptReplies, nullptr));
    QVERIFY(KX_SetOption(OptDelivery, delivery.constData()));
    sender.Login();
    sender.Burst();
    const QStringList ids = sender.Ids();
    QCOMPARE(ids.size(), 10);

    QTRY_COMPARE_WITH_TIMEOUT(sender.View.Lines(), WithValue(ids, Done), KWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(sender.View.LoginLabel()), qPrintable(sender.View.LoginLabel()), KWaitMs);
    QVERIFY(Settle());

    QCOMPARE(other.View.Lines(), otherLines);
    QCOMPARE(other.View.MemoWrites(), otherWrites);
    QCOMPARE(other.View.LoginLabel(), Waiting);
    QCOMPARE(other.View.UpdateLabel(), UpdateLabelAsStored);
    QCOMPARE(sender.View.UpdateLabel(), UpdateLabelAsStored);
    QCOMPARE(sender.View.OffThreadCalls(), 0);
    QCOMPARE(other.View.OffThreadCalls(), 0);
}

void TTestTestformStandIn::unreliableReplies_data()
{
    QTest::addColumn<QByteArray>("delivery");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<bool>("answered");

    for (const char *delivery : {"thread", "sync"}) {
        QTest::addRow("duplicated, %s", delivery) << QByteArray(delivery) << QByteArray("duplicate") << true;
        QTest::addRow("dropped, %s", delivery) << QByteArray(delivery) << QByteArray("drop") << false;
    }
}

void TTestTestformStandIn::unreliableReplies()
{
    QFETCH(QByteArray, delivery);
    QFETCH(QByteArray, replies);
    QFETCH(bool, answered);

    TWindow window;
    window.Create();
    const QString caption = window.View.Caption();
    QVERIFY(KX_SetOption(OptDelivery, delivery.constData()));
    QVERIFY(KX_SetOption(OptReplies, replies.constData()));
    window.Login();
    window.Update();
    window.Burst();
    const QStringList ids = window.Ids();
    QCOMPARE(ids.size(), 10);
    QVERIFY(Settle());

    QCOMPARE(window.View.Lines(), WithValue(ids, answered ? Done : Requested));
    // One clear and ten lines written by the burst, then one rewrite per line
    // answered: a second copy of a reply rewrites nothing.
    QCOMPARE(window.View.MemoWrites(), answered ? 21 : 11);
    if (answered) {
        QVERIFY2(IsReplyLabel(window.View.LoginLabel()), qPrintable(window.View.LoginLabel()));
        QVERIFY2(IsReplyLabel(window.View.UpdateLabel()), qPrintable(window.View.UpdateLabel()));
    } else {
        QCOMPARE(window.View.LoginLabel(), Waiting);
        QCOMPARE(window.View.UpdateLabel(), Waiting);
    }
    QCOMPARE(window.View.Caption(), caption);
    QCOMPARE(window.View.OffThreadCalls(), 0);
}

void TTestTestformStandIn::lateRepliesOfEarlierBurst()
{
    TWindow window;
    window.Create();
    TProbe probe;
    QVERIFY(KX_SetOption(OptDelayMs, KDelayMs));

    window.Burst();
    const QStringList first = window.Ids();
    // The user clicks again while the first burst's replies are still on their way.
    QCoreApplication::processEvents();
    const int writesBefore = window.View.MemoWrites();
    window.Burst();
    const QStringList second = window.Ids();
    QCOMPARE(second.size(), 10);
    QVERIFY(Settle());

    // Every reply did come, the late ones included ...
    const QStringList replied = probe.SenderIDs();
    QCOMPARE(QSet<QString>(replied.begin(), replied.end()),
             QSet<QString>(first.begin(), first.end()) + QSet<QString>(second.begin(), second.end()));
    // ... but only the second burst's reached the memo.
    QCOMPARE(window.View.Lines(), WithValue(second, Done));
    QCOMPARE(window.View.MemoWrites() - writesBefore, 21);
    QCOMPARE(window.View.LoginLabel(), LoginLabelAsStored);
    QCOMPARE(window.View.OffThreadCalls(), 0);
}

void TTestTestformStandIn::updateOfRunningProgram()
{
    TWindow window;
    window.Create();
    TProbe probe;
    window.Update();

    QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(window.View.UpdateLabel()), qPrintable(window.View.UpdateLabel()), KWaitMs);
    QVERIFY(Settle());
    const QStringList messages = probe.Messages();
    QCOMPARE(messages.size(), 1);
    const QString reply = messages.front();
    QCOMPARE(KX_MsgValue(reply, u"MsgType").toString(), QStringLiteral("msgUpdate"));
    QCOMPARE(KX_MsgValue(reply, u"SenderID").toString(), window.Logic->SenderID());

    // The library looked at this very program: the window asked for the file it
    // runs from.
    const QString program = QCoreApplication::applicationFilePath();
    QFile file(program);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(program));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QVERIFY(hash.addData(&file));
    QCOMPARE(KX_MsgValue(reply, u"File").toString(), program);
    QCOMPARE(KX_MsgValue(reply, u"Status").toString(), QStringLiteral("NoUpdateSource"));
    QCOMPARE(KX_MsgValue(reply, u"SHA256").toString(), QString::fromLatin1(hash.result().toHex()));

    QCOMPARE(window.View.LoginLabel(), LoginLabelAsStored);
    QCOMPARE(window.View.Lines(), QStringList{QStringLiteral("Memo1")});
    QCOMPARE(window.View.OffThreadCalls(), 0);
}

// ---------------------------------------------------------------------------
// Failures and leaving

void TTestTestformStandIn::operationThrows_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("registered"); // after the failed call
    QTest::addColumn<bool>("loginStarted");
    QTest::addColumn<bool>("updateStarted");
    QTest::addColumn<int>("burstLines"); // lines "...=Req." left; 0: the memo is untouched

    QTest::newRow("RegisterListener") << "RegisterListener"
                                      << "FormCreate" << false << false << false << 0;
    QTest::newRow("UnRegisterListener") << "UnRegisterListener"
                                        << "FormClose" << true << false << false << 0;
    QTest::newRow("DoRequestLogin") << "DoRequestLogin"
                                    << "btnLoginClick" << true << true << false << 0;
    QTest::newRow("DoRequestLogin, burst") << "DoRequestLogin"
                                           << "btnMultiLoginClick" << true << false << false << 1;
    QTest::newRow("DoRequestUpdate") << "DoRequestUpdate"
                                     << "btnUpdateClick" << true << false << true << 0;
}

void TTestTestformStandIn::operationThrows()
{
    QFETCH(QString, op);
    QFETCH(QString, handler);
    QFETCH(bool, registered);
    QFETCH(bool, loginStarted);
    QFETCH(bool, updateStarted);
    QFETCH(int, burstLines);

    TWindow window;
    if (handler != u"FormCreate")
        window.Create();
    QVERIFY(KX_SetOption(OptThrow, op.toUtf8().constData()));
    // Cleared before the window goes, whatever fails: a window that cannot
    // leave the library would be called after it is gone.
    const auto clearThrow = qScopeGuard([] { KX_SetOption(OptThrow, nullptr); });

    const double before = KX_OleNowLocal();
    TCloseAction action = TCloseAction::caNone;
    QString message = QStringLiteral("<nothing thrown>");
    try {
        RunHandler(window, handler, action);
    } catch (const std::runtime_error &e) {
        message = QString::fromUtf8(e.what());
    }
    const double after = KX_OleNowLocal();
    QVERIFY2(message.contains(op), qPrintable(message));

    // What the handler did before the failing call stays done.
    const double second = 1.0 / 86400.0;
    const auto startedNow = [&](double aStart) { return aStart >= before - second && aStart <= after + second; };
    QCOMPARE(action, TCloseAction::caNone);
    QCOMPARE(window.Logic->IsRegistered(), registered);
    QVERIFY2(KX_GuidPattern.match(window.Logic->SenderID()).hasMatch(), qPrintable(window.Logic->SenderID()));
    QCOMPARE(window.View.Caption(), QStringLiteral("Testform ") + window.Logic->SenderID());
    // A request that failed says so, with the exception's text.
    QCOMPARE(window.View.LoginLabel(),
             loginStarted ? QStringLiteral("Request failed: ") + message : LoginLabelAsStored);
    QCOMPARE(window.View.UpdateLabel(),
             updateStarted ? QStringLiteral("Request failed: ") + message : UpdateLabelAsStored);
    QVERIFY(loginStarted ? startedNow(window.Logic->StartLogin()) : window.Logic->StartLogin() == 0);
    QVERIFY(updateStarted ? startedNow(window.Logic->StartUpdate()) : window.Logic->StartUpdate() == 0);
    if (burstLines == 0) {
        QCOMPARE(window.View.Lines(), QStringList{QStringLiteral("Memo1")});
    } else {
        const QStringList ids = window.Ids();
        QCOMPARE(ids.size(), burstLines);
        QVERIFY2(KX_GuidPattern.match(ids.front()).hasMatch(), qPrintable(ids.front()));
        // The lines before the request that threw say "Req.", its own "failed".
        QStringList expected = WithValue(ids, Requested);
        expected.last() = ids.last() + QStringLiteral("=failed");
        QCOMPARE(window.View.Lines(), expected);
    }

    // Once the library works again, so does the window.
    QVERIFY(KX_SetOption(OptThrow, nullptr));
    RunHandler(window, handler, action);
    if (handler == u"FormClose") {
        QCOMPARE(action, TCloseAction::caFree);
        QVERIFY(!window.Logic->IsRegistered());
        return;
    }
    QVERIFY(window.Logic->IsRegistered());
    window.Login();
    window.Update();
    window.Burst();
    const QStringList ids = window.Ids();
    QCOMPARE(ids.size(), 10);
    QTRY_COMPARE_WITH_TIMEOUT(window.View.Lines(), WithValue(ids, Done), KWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(window.View.LoginLabel()), qPrintable(window.View.LoginLabel()), KWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(IsReplyLabel(window.View.UpdateLabel()), qPrintable(window.View.UpdateLabel()), KWaitMs);
    QCOMPARE(window.View.OffThreadCalls(), 0);
}

void TTestTestformStandIn::leaving_data()
{
    QTest::addColumn<bool>("close"); // FormClose; otherwise destroyed while registered
    QTest::addColumn<QByteArray>("delayMs");

    QTest::newRow("closed, replies still queued") << true << QByteArray(KDelayMs);
    QTest::newRow("destroyed, replies still queued") << false << QByteArray(KDelayMs);
    // Replies reach the window's listener on the library's thread while it goes.
    QTest::newRow("destroyed, replies being delivered") << false << QByteArray("0");
}

void TTestTestformStandIn::leaving()
{
    QFETCH(bool, close);
    QFETCH(QByteArray, delayMs);

    TWindow gone, stays;
    gone.Create();
    stays.Create();
    TProbe probe;
    QVERIFY(KX_SetOption(OptDelayMs, delayMs.constData()));

    gone.Login();
    gone.Burst();
    stays.Burst();
    const QStringList goneLines = gone.View.Lines();
    const int goneWrites = gone.View.MemoWrites();
    const QStringList stayIds = stays.Ids();

    if (close) {
        TCloseAction action = TCloseAction::caNone;
        gone.Logic->FormClose(nullptr, action);
        QCOMPARE(action, TCloseAction::caFree);
        QVERIFY(!gone.Logic->IsRegistered());
        // Otherwise replies taken before the close could rightly change the memo.
        QVERIFY2(probe.Messages().isEmpty(), "replies came before the window closed: the delay is too short here");
    } else {
        gone.Logic.reset();
    }
    QVERIFY(Settle());

    // The library went on for the window that stayed ...
    QCOMPARE(stays.View.Lines(), WithValue(stayIds, Done));
    QCOMPARE(probe.Messages().size(), 21);
    // ... and the one that left never heard of its replies.
    QCOMPARE(gone.View.Lines(), goneLines);
    QCOMPARE(gone.View.MemoWrites(), goneWrites);
    QCOMPARE(gone.View.LoginLabel(), Waiting);

    gone.Logic.reset();
    QVERIFY(Settle());
    QCOMPARE(gone.View.Lines(), goneLines);
    QCOMPARE(gone.View.OffThreadCalls(), 0);
    QCOMPARE(stays.View.OffThreadCalls(), 0);
}

QTEST_GUILESS_MAIN(TTestTestformStandIn)
#include "tst_Testform_StandIn.moc"
