// The windows against a misbehaving library: operations that throw, replies that
// come inside the request, twice, never, or after their window has moved on or
// gone. On Qt's offscreen platform, against the stand-in library's fault options.

#include "KX_StandIn.h"
#include "uKX_MsgClientImpl.h"
#include "uKX_WidgetTestSupport.h"
#include "uKX_Msg_Application.h"
#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Mainform.h"
#include "uKX_Msg_Testform.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

const QString Guid = QStringLiteral(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
const int IdleTimeoutMs = 30000;

QString LabelText(QWidget *aForm, const char *aLabel)
{
    return Child<QLabel>(aForm, aLabel)->text();
}


QStringList MemoIds(QWidget *aForm)
{
    QStringList ids;
    for (const QString &line : MemoLines(aForm))
        ids << line.section(u'=', 0, 0);
    return ids;
}


#define KX_VERIFY_BURST(form, value)                                                                                   \
    QVERIFY2(BurstProblem(form, value).isEmpty(), qPrintable(BurstProblem(form, value)))
#define KX_TRY_BURST(form, value)                                                                                      \
    QTRY_VERIFY2(BurstProblem(form, value).isEmpty(), qPrintable(BurstProblem(form, value)))


// The window that the last "Dll-Test" opened.
TTestform *OpenTestform(TMainform &aMain)
{
    const QList<TTestform *> before = Testforms(&aMain);
    Click(&aMain, "Button1");
    for (TTestform *f : Testforms(&aMain)) {
        if (!before.contains(f))
            return f;
    }
    return nullptr;
}


// Settles what the library has sent: every reply delivered and every update it
// queued for the windows applied.
bool Settle()
{
    if (!KX_StandInWaitIdle(IdleTimeoutMs))
        return false;
    QCoreApplication::sendPostedEvents();
    return true;
}


// A listener of the test's own, registered ahead of the windows: the library
// calls listeners in the order they registered, so by holding the library's
// delivery thread at a chosen message it keeps that message and everything after
// it from the windows until the test lets go.
class TGate final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    TGate() { KX_GetMsgClient()->RegisterListener(AsIInterface()); }
    ~TGate() override
    {
        Open();
        KX_GetMsgClient()->UnRegisterListener(AsIInterface());
    }

    // Holds the delivery at message aIndex, counted from 0 in the order the
    // messages reach the gate.
    void HoldAt(int aIndex)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FHoldAt = aIndex;
        FChanged.notify_all();
    }
    void Open() { HoldAt(-1); }
    // The message the delivery thread is held at, or -1.
    int Held()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FHeld;
    }
    int Seen()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FSeen;
    }

    void KX_CALL DoOnMsg(const TKX_String &) override
    {
        std::unique_lock<std::mutex> lock(FLock);
        const int index = FSeen++;
        if (index != FHoldAt)
            return;
        FHeld = index;
        // Bounded, so that a test that fails while holding cannot hang the run.
        FChanged.wait_for(lock, std::chrono::seconds(60), [&] { return FHoldAt != index; });
        FHeld = -1;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FSeen = 0;
    int FHoldAt = -1;
    int FHeld = -1;
};

enum class TAction { OpenTestform, Login, MultiLogin, Update, Close };

} // namespace

Q_DECLARE_METATYPE(TAction)

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void operationThrows_data();
    void operationThrows();
    void replyModes_data();
    void replyModes();
    void repliesAfterWindowGone_data();
    void repliesAfterWindowGone();
    void lateRepliesOfEarlierBurst();
    void noClient_data();
    void noClient();
};

void TestFaults::cleanup()
{
    // The client is process-wide: the next test starts from the defaults.
    QVERIFY(KX_ResetStandIn(IdleTimeoutMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestFaults::operationThrows_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<TAction>("action");
    QTest::newRow("RegisterListener on Dll-Test") << "RegisterListener" << TAction::OpenTestform;
    QTest::newRow("DoRequestLogin on Login") << "DoRequestLogin" << TAction::Login;
    QTest::newRow("DoRequestLogin on Multi-Login") << "DoRequestLogin" << TAction::MultiLogin;
    QTest::newRow("DoRequestUpdate on Update") << "DoRequestUpdate" << TAction::Update;
    QTest::newRow("UnRegisterListener on close") << "UnRegisterListener" << TAction::Close;
}

void TestFaults::operationThrows()
{
    QFETCH(QString, operation);
    QFETCH(TAction, action);
    TReports reports;
    TMainform main;
    // Runs before main's destructor: its test windows must be able to leave the
    // library, or it would go on calling them once they are gone.
    auto healLibrary = qScopeGuard([] { KX_SetOption(OptThrow, nullptr); });
    main.show();
    QTRY_COMPARE(Testforms(&main).size(), 1);
    TTestform *other = Testforms(&main)[0];
    TTestform *form = action == TAction::OpenTestform ? nullptr : OpenTestform(main);

    QVERIFY(KX_SetOption(OptThrow, qPrintable(operation)));
    switch (action) {
    case TAction::OpenTestform:
        form = OpenTestform(main);
        QVERIFY2(form, "the window opens although it could not register");
        QVERIFY(form->isVisible());
        QVERIFY(!form->Logic().IsRegistered());
        QVERIFY(QRegularExpression(QStringLiteral("^Testform ") + Guid + u'$').match(form->windowTitle()).hasMatch());
        break;
    case TAction::Login:
        Click(form, "btnLogin");
        QVERIFY2(LabelText(form, "lblCallbackLogin").startsWith(QLatin1String("Request failed: ")),
                 qPrintable(LabelText(form, "lblCallbackLogin")));
        QVERIFY(LabelText(form, "lblCallbackLogin").contains(operation));
        break;
    case TAction::MultiLogin: {
        Click(form, "btnMultiLogin");
        const QStringList lines = MemoLines(form);
        QCOMPARE(lines.size(), 1);
        // The burst stops at the request that threw, and its line says so.
        QVERIFY2(QRegularExpression(u'^' + Guid + QStringLiteral("=failed$")).match(lines[0]).hasMatch(),
                 qPrintable(lines[0]));
        break;
    }
    case TAction::Update:
        Click(form, "btnUpdate");
        QVERIFY2(LabelText(form, "lblCallbackUpdate").startsWith(QLatin1String("Request failed: ")),
                 qPrintable(LabelText(form, "lblCallbackUpdate")));
        break;
    case TAction::Close:
        QVERIFY(!form->close());
        QVERIFY2(form->isVisible(), "a close that fails leaves the window open");
        QVERIFY(form->Logic().IsRegistered());
        break;
    }
    QCOMPARE(reports.Messages.size(), 1);
    QVERIFY2(reports.Messages[0].contains(operation), qPrintable(reports.Messages[0]));

    // The program goes on: once the library behaves again, everything works.
    QVERIFY(KX_SetOption(OptThrow, nullptr));
    QVERIFY(main.isVisible());
    QVERIFY(other->isVisible());
    QVERIFY(OpenTestform(main));
    Click(other, "btnMultiLogin");
    KX_TRY_BURST(other, QStringLiteral("done"));
    if (action != TAction::OpenTestform) {
        Click(form, "btnMultiLogin");
        Click(form, "btnLogin");
        KX_TRY_BURST(form, QStringLiteral("done"));
        QTRY_VERIFY(LabelText(form, "lblCallbackLogin").startsWith(QLatin1String("Reply after")));
    }
    QPointer<TTestform> closing = form;
    QVERIFY(form->close());
    QTRY_VERIFY(closing.isNull());
    QCOMPARE(reports.Messages.size(), 1);
}

void TestFaults::replyModes_data()
{
    QTest::addColumn<QString>("delivery");
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QString>("result"); // of each burst line once all is delivered

    QTest::newRow("sync") << "sync"
                          << "normal"
                          << "done";
    QTest::newRow("duplicate") << "thread"
                               << "duplicate"
                               << "done";
    QTest::newRow("sync, duplicate") << "sync"
                                     << "duplicate"
                                     << "done";
    QTest::newRow("drop") << "thread"
                          << "drop"
                          << "Req.";
    QTest::newRow("sync, drop") << "sync"
                                << "drop"
                                << "Req.";
}

void TestFaults::replyModes()
{
    QFETCH(QString, delivery);
    QFETCH(QString, replies);
    QFETCH(QString, result);
    QVERIFY(KX_SetOption(OptDelivery, qPrintable(delivery)));
    QVERIFY(KX_SetOption(OptReplies, qPrintable(replies)));
    const bool sync = delivery == QLatin1String("sync");
    const bool answered = result == QLatin1String("done");

    TTestform form;
    TTestform other;
    form.show();
    Click(&form, "btnMultiLogin");
    Click(&form, "btnLogin");
    Click(&form, "btnUpdate");
    if (sync) {
        // Replies that come inside the request call are shown before the click
        // returns, without the event loop.
        KX_VERIFY_BURST(&form, result);
        QCOMPARE(LabelText(&form, "lblCallbackLogin").startsWith(QLatin1String("Reply after")), answered);
        QCOMPARE(LabelText(&form, "lblCallbackUpdate").startsWith(QLatin1String("NoUpdateSource, reply after")),
                 answered);
    }
    QVERIFY(Settle());
    KX_VERIFY_BURST(&form, result);
    const QString label = answered ? QStringLiteral("Reply after") : QStringLiteral("...");
    const QString updateLabel = answered ? QStringLiteral("NoUpdateSource, reply after") : QStringLiteral("...");
    QVERIFY2(LabelText(&form, "lblCallbackLogin").startsWith(label), qPrintable(LabelText(&form, "lblCallbackLogin")));
    QVERIFY2(LabelText(&form, "lblCallbackUpdate").startsWith(updateLabel),
             qPrintable(LabelText(&form, "lblCallbackUpdate")));
    // The other window heard every reply and has nothing to show for it.
    QCOMPARE(MemoLines(&other), QStringList{QStringLiteral("Memo1")});
    QCOMPARE(LabelText(&other, "lblCallbackLogin"), QStringLiteral("lblCallbackLogin"));
    QCOMPARE(LabelText(&other, "lblCallbackUpdate"), QStringLiteral("lblCallback"));
}

void TestFaults::repliesAfterWindowGone_data()
{
    QTest::addColumn<bool>("held");   // the delivery thread is stopped inside the first reply
    QTest::addColumn<int>("delayMs"); // the replies fall due that much later
    QTest::addColumn<bool>("closed"); // closed by the user, or destroyed without a close

    QTest::newRow("in flight, closed") << true << 0 << true;
    QTest::newRow("in flight, destroyed") << true << 0 << false;
    QTest::newRow("delayed, closed") << false << 300 << true;
    QTest::newRow("delayed, destroyed") << false << 300 << false;
}

void TestFaults::repliesAfterWindowGone()
{
    QFETCH(bool, held);
    QFETCH(int, delayMs);
    QFETCH(bool, closed);
    QVERIFY(KX_SetOption(OptDelayMs, qPrintable(QString::number(delayMs))));
    TGate gate;
    if (held)
        gate.HoldAt(0);
    TTestform other;
    other.show();
    QPointer<TTestform> form = new TTestform;
    form->show();
    Click(form, "btnMultiLogin");
    Click(form, "btnLogin");
    Click(form, "btnUpdate");
    if (held)
        QTRY_COMPARE(gate.Held(), 0);

    if (closed) {
        QVERIFY(form->close());
        QTRY_VERIFY(form.isNull());
    } else {
        delete form.data();
    }
    gate.Open();
    QVERIFY(Settle());
    // Every reply went out once the window was gone (if one had reached it, the
    // sanitizer builds would say so).
    QCOMPARE(gate.Seen(), 12);
    QCOMPARE(MemoLines(&other), QStringList{QStringLiteral("Memo1")});
    QCOMPARE(LabelText(&other, "lblCallbackLogin"), QStringLiteral("lblCallbackLogin"));
}

void TestFaults::lateRepliesOfEarlierBurst()
{
    TGate gate;
    gate.HoldAt(0);
    TTestform form;
    form.show();
    Click(&form, "btnMultiLogin");
    Click(&form, "btnLogin");
    const QStringList first = MemoIds(&form);
    QTRY_COMPARE(gate.Held(), 0);

    // The second burst and login go out while every reply of the first is still
    // on its way; the gate lets the first eleven through and holds the twelfth.
    Click(&form, "btnMultiLogin");
    Click(&form, "btnLogin");
    KX_VERIFY_BURST(&form, QStringLiteral("Req."));
    const QStringList second = MemoIds(&form);
    for (const QString &id : first)
        QVERIFY(!second.contains(id));
    gate.HoldAt(11);
    QTRY_COMPARE(gate.Held(), 11);
    QCoreApplication::sendPostedEvents();
    // The first burst's replies have all been delivered and changed nothing.
    KX_VERIFY_BURST(&form, QStringLiteral("Req."));
    QCOMPARE(MemoIds(&form), second);
    QCOMPARE(LabelText(&form, "lblCallbackLogin"), QStringLiteral("..."));

    gate.Open();
    QVERIFY(Settle());
    QCOMPARE(gate.Seen(), 22);
    KX_VERIFY_BURST(&form, QStringLiteral("done"));
    QCOMPARE(MemoIds(&form), second);
    QVERIFY2(LabelText(&form, "lblCallbackLogin").startsWith(QLatin1String("Reply after")),
             qPrintable(LabelText(&form, "lblCallbackLogin")));
}

void TestFaults::noClient_data()
{
    QTest::addColumn<TAction>("action");
    QTest::addColumn<bool>("throws"); // the entry function throws instead of answering null
    QTest::newRow("creation only") << TAction::OpenTestform << false;
    QTest::newRow("Login") << TAction::Login << false;
    QTest::newRow("Multi-Login") << TAction::MultiLogin << false;
    QTest::newRow("Update") << TAction::Update << false;
    QTest::newRow("close") << TAction::Close << false;
    QTest::newRow("close, entry throws") << TAction::Close << true;
}

void TestFaults::noClient()
{
    QFETCH(TAction, action);
    QFETCH(bool, throws);
    TReports reports;
    TTestformLogic::TOptions options;
    int calls = 0;
    options.ClientSource = [&calls, throws] {
        ++calls;
        if (throws)
            throw std::runtime_error("KX_MsgClientIntf failed: the library cannot start");
        return TKX_Ptr<IKX_MsgClient>();
    };
    auto form = std::make_unique<TTestform>(nullptr, options);
    form->show();
    QVERIFY(form->isVisible());
    QVERIFY(!form->Logic().IsRegistered());
    int expected = 1; // the registration at creation
    switch (action) {
    case TAction::OpenTestform:
        break;
    case TAction::Login:
        Click(form.get(), "btnLogin");
        QVERIFY(
            LabelText(form.get(), "lblCallbackLogin").startsWith(QLatin1String("Request failed: KX_MsgClientIntf")));
        ++expected;
        break;
    case TAction::MultiLogin: {
        Click(form.get(), "btnMultiLogin");
        const QStringList lines = MemoLines(form.get());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(QLatin1String("=failed")), qPrintable(lines[0]));
        ++expected;
        break;
    }
    case TAction::Update:
        Click(form.get(), "btnUpdate");
        QVERIFY(
            LabelText(form.get(), "lblCallbackUpdate").startsWith(QLatin1String("Request failed: KX_MsgClientIntf")));
        ++expected;
        break;
    case TAction::Close: {
        // Never registered: it closes without asking the library again.
        QPointer<TTestform> closing = form.release();
        QVERIFY(closing->close());
        QTRY_VERIFY(closing.isNull());
        break;
    }
    }
    QCOMPARE(reports.Messages.size(), expected);
    QCOMPARE(calls, expected);
    for (const QString &message : std::as_const(reports.Messages))
        QVERIFY2(message.contains(QLatin1String("KX_MsgClientIntf")), qPrintable(message));
    // Never registered, so it leaves without asking for a client again.
    form.reset();
    QCOMPARE(calls, expected);
    QCOMPARE(reports.Messages.size(), expected);
}

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    TestFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
