// The test window's logic against a fake view and a fake library, all on the
// UI thread: the library delivers inside its calls or from the test itself.
// Library threads are tst_ListenerInbox and tst_Testform_Threads.

#include "uKX_Msg_ComponentRef.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_TestRig.h"

#include <QCoreApplication>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <cmath>
#include <stdexcept>
#include <time.h>

namespace {

// Label text while a request is out. It is checked after a click, and again after a reply that
// must be ignored: a label still at "..." shows that the reply changed nothing.
const QString Waiting = QStringLiteral("...");
// OLE times count in days, so one second is 1/86400 of a day, about 0.0000116.
const double OleSecond = 1.0 / 86400.0;

// Entries in the tables are joined by "|"; each row says what stands for it.
QString Join(QString aText, const QString &aSeparator)
{
    // Works on the by-value copy, so the caller's text stays as it is. The separator may be longer
    // than the "|" it replaces: with CR LF "a|b" grows from three characters to four. An id or
    // value holding a "|" of its own would be split here.
    return aText.replace(u'|', aSeparator);
}

// A memo after a burst, with the lines named in aChanged replaced. "{n}" stands
// for the id of line n, as in the tables.
QStringList BurstLines(const QMap<int, QString> &aChanged = {})
{
    // The placeholders stay unexpanded, since the ids do not exist yet when the tables are built.
    // {{5, "{5}=done"}} gives ten lines: "{5}=done" in fifth place and "{n}=Req." in the nine
    // others.
    QStringList lines;
    for (int n = 1; n <= 10; ++n)
        lines.append(aChanged.value(n, QStringLiteral("{%1}=Req.").arg(n)));
    return lines;
}

// Fills in "{n}" (the id of memo line n), "{n:lower}", "{own}" and "{foreign}".
class TExpander
{
public:
    // The foreign id is drawn once per expander, so a message and the expected lines expanded by
    // the same object agree on it. The memo ids are a snapshot: build the expander after the memo
    // is filled and before replies rewrite its names.
    TExpander(const TRig &aRig, const QStringList &aIds)
        : FOwn(aRig.Logic->SenderID())
        , FForeign(TTestformLogic::NewGuidText())
        , FIds(aIds)
    { }
    QString operator()(QString aText) const
    {
        // The placeholders count from 1 and the list from 0, so "{5}" becomes FIds[4]. With an
        // empty list the loop does nothing and just the two window-wide placeholders are filled
        // in. A number beyond the list stays in the text as it stands, which then shows up in the
        // comparison.
        for (qsizetype n = FIds.size(); n >= 1; --n) {
            aText.replace(QStringLiteral("{%1:lower}").arg(n), FIds[n - 1].toLower());
            aText.replace(QStringLiteral("{%1}").arg(n), FIds[n - 1]);
        }
        aText.replace(QStringLiteral("{own}"), FOwn);
        aText.replace(QStringLiteral("{foreign}"), FForeign);
        return aText;
    }
    // Expands entry by entry and keeps the order, so a whole expected memo can be compared with
    // the view's lines in one step.
    QStringList operator()(const QStringList &aTexts) const
    {
        QStringList result;
        for (const QString &text : aTexts)
            result.append((*this)(text));
        return result;
    }

private:
    QString FOwn, FForeign;
    QStringList FIds;
};

// An id is the text before the first '='. A line without '=' gives its whole text, so a typed
// "Memo1" counts as its own id here, although the window sees no name in it.
QStringList MemoIds(const TFakeView &aView)
{
    QStringList ids;
    for (const QString &line : aView.Lines())
        ids.append(line.section(u'=', 0, 0));
    return ids;
}

// Runs one of the window's handlers by name, as the tables give them.
void RunHandler(TRig &aRig, const QString &aHandler, TCloseAction &aAction)
{
    // Only FormClose is handed aAction, so with the other handlers the caller must find it
    // unchanged. QFAIL for an unknown name leaves just this helper, not the test that called it;
    // the failure is still recorded.
    TTestformLogic &logic = *aRig.Logic;
    if (aHandler == u"FormCreate")
        logic.FormCreate(nullptr);
    else if (aHandler == u"FormClose")
        logic.FormClose(nullptr, aAction);
    else if (aHandler == u"btnLoginClick")
        logic.btnLoginClick(nullptr);
    else if (aHandler == u"btnMultiLoginClick")
        logic.btnMultiLoginClick(nullptr);
    else if (aHandler == u"btnUpdateClick")
        logic.btnUpdateClick(nullptr);
    else
        QFAIL(qPrintable("no handler " + aHandler));
}

bool IsNow(double aOle)
{
    // Allows three seconds either way, enough for a slow run. A start time kept in UTC would be
    // off by 5.5 hours in the zone set by initTestCase, about 0.229 days, and fail at once.
    return std::abs(aOle - KX_OleNowLocal()) < 3 * OleSecond;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot named like another
// plus "_data" fills the rows for it. Each test builds a TRig of its own, so no window, view or
// client state passes from one test or row to the next; the time zone set in initTestCase is what
// they share.
class TTestTestformLogic : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests, so the zone is in place before the first window takes a start
    // time.
    void initTestCase();
    void creationGivesIdAndRegisters();
    void listenerInterfaces_data();
    void listenerInterfaces();
    void componentReference_data();
    void componentReference();

    void burst_data();
    void burst();
    void burstStopsWhereIdSourceThrows();
    void lateMessageOfEarlierBurst();

    void onMsg_data();
    void onMsg();
    void repeatedReplyWritesOnce();
    void watchedNamesFollowTheMemo();

    void requestStartsClock_data();
    void requestStartsClock();
    void updatePassesPathAndId_data();
    void updatePassesPathAndId();
    void replyToOwnId_data();
    void replyToOwnId();
    void lateReplyToEarlierRequest_data();
    void lateReplyToEarlierRequest();
    void coarseStampsOnLaterRequests_data();
    void coarseStampsOnLaterRequests();

    void noClient_data();
    void noClient();
    void clientOperationThrows_data();
    void clientOperationThrows();
    void leavingRefused();
    void leaving_data();
    void leaving();
    void viewThrowingInsideOnMsg();
};

void TTestTestformLogic::initTestCase()
{
    // Start times are local: away from UTC, a start time kept in UTC shows.
    // POSIX form, without daylight saving: needs no zone database.
    qputenv("TZ", "KXT-5:30");
    // The C library reads TZ again only when told to. In the POSIX form the sign is reversed:
    // "-5:30" means five and a half hours ahead of UTC.
    tzset();
}

// ---------------------------------------------------------------------------
// Creation

void TTestTestformLogic::creationGivesIdAndRegisters()
{
    TRig rig;
    // Building the rig registers nothing, so the single registration counted further down can only
    // come from Create().
    QVERIFY(rig.Client->Listeners().isEmpty());
    rig.Create();

    const QString id = rig.Logic->SenderID();
    QVERIFY2(KX_GuidPattern.match(id).hasMatch(), qPrintable(id));
    QCOMPARE(rig.View.Caption(), QStringLiteral("Testform ") + id);
    QVERIFY(rig.Logic->IsRegistered());
    const QList<TFakeCall> registrations = rig.Client->Calls(QStringLiteral("RegisterListener"));
    QCOMPARE(registrations.size(), 1);
    // Compares the pointer itself: the reference registered must be the one AsInterface() gives,
    // because the window later has to leave with the same one.
    QCOMPARE(registrations[0].Ref, rig.Logic->AsInterface());
    QCOMPARE(rig.Client->Listeners(), QList<IInterface *>{rig.Logic->AsInterface()});

    // The library reaches the window through the reference it was given.
    rig.View.SetLines({QStringLiteral("probe=1")});
    // The window learns of an edit through Memo1Change. The test changes the view's lines itself
    // and so reports the change itself, before the message that should find the new name.
    rig.Logic->Memo1Change(nullptr);
    rig.Client->Deliver(KX_Msg({QStringLiteral("SenderID=probe")}));
    QCOMPARE(rig.View.Lines(), QStringList{QStringLiteral("probe=done")});

    // Sender ids come from a random source: no two windows share one.
    QSet<QString> ids{id};
    for (int i = 0; i < 1000; ++i) {
        const QString next = TTestformLogic::NewGuidText();
        QVERIFY2(KX_GuidPattern.match(next).hasMatch(), qPrintable(next));
        ids.insert(next);
    }
    // 1000 fresh ids plus the window's own; a single duplicate would leave the set at 1000 or
    // fewer.
    QCOMPARE(ids.size(), 1001);
}

void TTestTestformLogic::listenerInterfaces_data()
{
    // The number is an index into the iids array in listenerInterfaces(), so rows and array must
    // keep the same order. A new interface needs an entry in both.
    QTest::addColumn<int>("iid");
    QTest::addColumn<bool>("supported");
    QTest::newRow("IInterface") << 0 << true;
    QTest::newRow("IKX_MsgListener") << 1 << true;
    QTest::newRow("IInterfaceComponentReference") << 2 << true;
    QTest::newRow("IKX_MsgClient") << 3 << false;
    QTest::newRow("IKX_Msg") << 4 << false;
    QTest::newRow("IKX_MsgLogin") << 5 << false;
    QTest::newRow("IInterface with one byte changed") << 6 << false;
}

void TTestTestformLogic::listenerInterfaces()
{
    QFETCH(int, iid);
    QFETCH(bool, supported);
    TKX_GUID changed = IInterface::IID();
    // Flips the lowest bit of the last byte. A comparison that stops before the end of the GUID
    // would take this one for IInterface.
    changed.D4[7] ^= 1;
    const TKX_GUID iids[] = {IInterface::IID(),
                             IKX_MsgListener::IID(),
                             IInterfaceComponentReference::IID(),
                             IKX_MsgClient::IID(),
                             IKX_Msg::IID(),
                             IKX_MsgLogin::IID(),
                             changed};

    TRig rig;
    rig.Create();
    IInterface *ref = rig.Logic->AsInterface();
    // Both calls answer -1 instead of a running count: the reference is not counted, so holding
    // one does not keep the window alive. The leaving tests cover what that means once the window
    // is gone.
    QCOMPARE(ref->AddRef(), -1);
    QCOMPARE(ref->Release(), -1);

    // The out pointer starts non-null on purpose. An unsupported query has to set it to null, and
    // a pointer that was null from the start would hide a query that leaves it untouched.
    int sentinel = 0;
    void *obj = &sentinel;
    const TKX_Result result = ref->QueryInterface(iids[iid], &obj);
    if (!supported) {
        QCOMPARE(result, KX_E_NOINTERFACE);
        QCOMPARE(obj, nullptr);
        return;
    }
    QCOMPARE(result, KX_S_OK);
    QVERIFY(obj);
    // Every interface the facet gives is a single-inheritance IInterface.
    auto *got = static_cast<IInterface *>(obj);
    QCOMPARE(got->AddRef(), -1);
    QCOMPARE(got->Release(), -1);

    // Whatever was asked for leads back to a working listener.
    void *listener = nullptr;
    // Asks the interface just received, not the first reference, so the way back to the listener
    // is tried from each of the supported ones.
    QCOMPARE(got->QueryInterface(IKX_MsgListener::IID(), &listener), KX_S_OK);
    rig.View.SetLines({QStringLiteral("probe=1")});
    rig.Logic->Memo1Change(nullptr);
    // Calls the listener directly instead of through the fake client, which shows that the pointer
    // just queried is the one that reaches the memo.
    static_cast<IKX_MsgListener *>(listener)->DoOnMsg(KX_ToKX(QStringLiteral("SenderID=probe")));
    QCOMPARE(rig.View.Lines(), QStringList{QStringLiteral("probe=done")});
}

void TTestTestformLogic::componentReference_data()
{
    QTest::addColumn<bool>("windowGiven");
    QTest::newRow("window given") << true;
    QTest::newRow("none given: none") << false;
}

void TTestTestformLogic::componentReference()
{
    QFETCH(bool, windowGiven);
    QObject window;
    TRig rig({}, windowGiven ? &window : nullptr);
    rig.Create();

    void *obj = nullptr;
    // The query succeeds in both rows. A window that was not given shows in GetComponent()
    // returning null, not in a refused interface.
    QCOMPARE(rig.Logic->AsInterface()->QueryInterface(IInterfaceComponentReference::IID(), &obj), KX_S_OK);
    void *component = static_cast<IInterfaceComponentReference *>(obj)->GetComponent();
    QCOMPARE(static_cast<QObject *>(component), windowGiven ? &window : nullptr);
}

// ---------------------------------------------------------------------------
// Burst of logins

void TTestTestformLogic::burst_data()
{
    QTest::addColumn<bool>("replyInside");
    QTest::addColumn<QString>("value");
    // The value is what each of the ten lines holds after the burst: still "Req." when nothing has
    // answered, "done" when the answer came while the request call was running.
    QTest::newRow("replies come later") << false << QStringLiteral("Req.");
    QTest::newRow("each reply comes inside its request") << true << QStringLiteral("done");
}

void TTestTestformLogic::burst()
{
    QFETCH(bool, replyInside);
    QFETCH(QString, value);

    TRig rig;
    rig.Create();
    // Both clocks are started first so that there is something to disturb: two labels at "..." and
    // two start times. The end of the test checks that a burst leaves them and the window's own id
    // alone.
    rig.Logic->btnLoginClick(nullptr);
    rig.Logic->btnUpdateClick(nullptr);
    const QString ownID = rig.Logic->SenderID();
    const double startLogin = rig.Logic->StartLogin();
    const double startUpdate = rig.Logic->StartUpdate();

    // A first burst, so that the second one has to replace lines instead of filling an untouched
    // memo. If it appended, the memo would hold 20 lines, not 10.
    rig.Burst();
    const QStringList firstIds = MemoIds(rig.View);
    QCOMPARE(firstIds.size(), 10);
    QVERIFY(!rig.View.Lines().contains(QStringLiteral("Memo1")));

    QList<bool> lineThere;
    // The hook runs inside the request call. The look at the memo comes before the delivery,
    // because the reply turns "=Req." into "=done" and the line would no longer be found.
    rig.Client->SetRequestHook([&](const TFakeCall &aCall) {
        if (aCall.Op != u"DoRequestLogin")
            return;
        const QString id = aCall.Args.value(0);
        lineThere.append(rig.View.Lines().contains(id + QStringLiteral("=Req.")));
        if (replyInside)
            rig.Client->Deliver(KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + id,
                                        QStringLiteral("Status=accepted")}));
    });
    // By now there are 11 login requests, one from the button and ten from the first burst, so the
    // loop below starts at index 11 and gathers just those of the second burst.
    const int requestsBefore = rig.Client->Calls(QStringLiteral("DoRequestLogin")).size();
    rig.Burst();

    const QStringList lines = rig.View.Lines();
    QCOMPARE(lines.size(), 10);
    const QStringList ids = MemoIds(rig.View);
    // A set drops duplicates, so ten entries mean ten different ids.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 10);
    for (const QString &line : lines) {
        const QString id = line.section(u'=', 0, 0);
        QVERIFY2(KX_GuidPattern.match(id).hasMatch(), qPrintable(line));
        QCOMPARE(line, id + u'=' + value);
        QVERIFY2(!firstIds.contains(id), qPrintable(line));
        QVERIFY(id != ownID);
    }
    QStringList requested;
    const QList<TFakeCall> requests = rig.Client->Calls(QStringLiteral("DoRequestLogin"));
    for (qsizetype i = requestsBefore; i < requests.size(); ++i)
        requested.append(requests[i].Args.value(0));
    // Same ids in the same order: the requests went out in the order of the memo's lines, one for
    // each.
    QCOMPARE(requested, ids);
    // Ten times true says two things: the hook ran ten times, and each line stood in the memo
    // before its request went out. Without that order a reply arriving inside the call would find
    // no line to mark.
    QCOMPARE(lineThere, QList<bool>(10, true));

    QCOMPARE(rig.Logic->SenderID(), ownID);
    QCOMPARE(rig.Logic->StartLogin(), startLogin);
    QCOMPARE(rig.Logic->StartUpdate(), startUpdate);
    QCOMPARE(rig.View.LoginLabel(), Waiting);
    QCOMPARE(rig.View.UpdateLabel(), Waiting);
    QCOMPARE(rig.View.Caption(), QStringLiteral("Testform ") + ownID);
}

void TTestTestformLogic::burstStopsWhereIdSourceThrows()
{
    bool armed = false;
    int burstIds = 0;
    TTestformLogic::TOptions options;
    // The id source may also be used while the window is created, so ids are counted only once the
    // test is armed. The && keeps burstIds at 0 until then, and the fourth id of the burst is the
    // one that throws.
    options.NewSenderID = [&] {
        if (armed && ++burstIds == 4)
            throw std::runtime_error("no more ids");
        return TTestformLogic::NewGuidText();
    };
    TRig rig(options);
    rig.Create();
    armed = true;

    // The exception has to come out of the burst, not be swallowed in it.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.Burst());

    const QStringList lines = rig.View.Lines();
    // Three ids were given, so three lines and three requests remain. This holds only if each turn
    // takes its id, writes its line and sends its request before the next id is drawn; drawing all
    // ids first would leave no lines at all.
    QCOMPARE(lines.size(), 3);
    QStringList requested;
    for (const TFakeCall &call : rig.Client->Calls(QStringLiteral("DoRequestLogin")))
        requested.append(call.Args.value(0));
    QCOMPARE(requested, MemoIds(rig.View));
    for (const QString &line : lines)
        QVERIFY2(line.endsWith(QStringLiteral("=Req.")), qPrintable(line));
}

void TTestTestformLogic::lateMessageOfEarlierBurst()
{
    // A reply to the first burst that arrives after the second one.
    TRig rig;
    rig.Create();
    rig.Burst();
    // Must be built before the second burst: Id(5) reads the memo as it stands, and afterwards it
    // would name a line of the new burst.
    const QString late = KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Id(5)});

    rig.Burst();
    const QStringList second = rig.View.Lines();
    rig.Client->Deliver(late);

    QCOMPARE(rig.View.Lines(), second);
    for (const QString &line : second)
        QVERIFY2(line.endsWith(QStringLiteral("=Req.")), qPrintable(line));
}

// ---------------------------------------------------------------------------
// Messages

void TTestTestformLogic::onMsg_data()
{
    // Placeholders, filled in once the memo is there: "{n}" is the id of memo
    // line n, "{n:lower}" the same in lower case, "{own}" the window's own
    // sender id and "{foreign}" an id no line has. "|" separates the entries of
    // a message; the row's separator replaces it.
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QStringList>("typed");    // lines a user typed; empty: a burst
    QTest::addColumn<QStringList>("messages"); // entries joined by "|"
    QTest::addColumn<QStringList>("expected");

    // The separator is the control character U+001D; three rows below use line ends in its place.
    const QString gs(QChar(0x1D));
    // An empty list in the "typed" column asks for a burst, so this name reads as what the row
    // does.
    const QStringList burst;
    const QStringList unchanged = BurstLines();

    QTest::newRow("U+001D") << gs << burst << QStringList{"MsgType=msgLogin|SenderID={5}|Status=accepted"}
                            << BurstLines({{5, "{5}=done"}});
    QTest::newRow("CR") << QStringLiteral("\r") << burst << QStringList{"MsgType=msgLogin|SenderID={5}|Status=accepted"}
                        << BurstLines({{5, "{5}=done"}});
    QTest::newRow("LF") << QStringLiteral("\n") << burst << QStringList{"MsgType=msgLogin|SenderID={5}|Status=accepted"}
                        << BurstLines({{5, "{5}=done"}});
    QTest::newRow("CR LF") << QStringLiteral("\r\n") << burst
                           << QStringList{"MsgType=msgLogin|SenderID={5}|Status=accepted"}
                           << BurstLines({{5, "{5}=done"}});
    // With SenderID last no separator follows the id, with SenderID first one does; both ends of
    // the message have to be cut correctly.
    QTest::newRow("SenderID first and last")
        << gs << burst << QStringList{"SenderID={2}|Status=accepted", "Status=accepted|SenderID={9}"}
        << BurstLines({{2, "{2}=done"}, {9, "{9}=done"}});
    QTest::newRow("entry name in any case")
        << gs << burst << QStringList{"msgtype=msgLogin|senderid={5}"} << BurstLines({{5, "{5}=done"}});
    // The id matches in any case, and the line then takes the message's spelling: the name in the
    // memo turns to lower case together with "=done".
    QTest::newRow("hex digits in lower case")
        << gs << burst << QStringList{"SenderID={5:lower}"} << BurstLines({{5, "{5:lower}=done"}});
    // The line reads "done" whatever the Status says, so the "rejected" that follows changes
    // nothing.
    QTest::newRow("second message for the same id")
        << gs << burst << QStringList{"SenderID={5}|Status=accepted", "SenderID={5}|Status=rejected"}
        << BurstLines({{5, "{5}=done"}});
    QTest::newRow("three lines in any order")
        << gs << burst << QStringList{"SenderID={10}", "SenderID={1}", "SenderID={6}"}
        << BurstLines({{1, "{1}=done"}, {6, "{6}=done"}, {10, "{10}=done"}});
    QTest::newRow("two SenderID entries: the first counts")
        << gs << burst << QStringList{"SenderID={3}|SenderID={7}"} << BurstLines({{3, "{3}=done"}});
    QTest::newRow("two SenderID entries, the first foreign")
        << gs << burst << QStringList{"SenderID={foreign}|senderID={7}"} << unchanged;
    QTest::newRow("no SenderID") << gs << burst << QStringList{"MsgType=msgLogin|Status=accepted"} << unchanged;
    QTest::newRow("empty SenderID") << gs << burst << QStringList{"SenderID=|Status=accepted"} << unchanged;
    QTest::newRow("foreign id") << gs << burst << QStringList{"MsgType=msgLogin|SenderID={foreign}"} << unchanged;
    QTest::newRow("own id") << gs << burst << QStringList{"MsgType=msgLogin|SenderID={own}|Status=accepted"}
                            << unchanged;
    // An entry's name ends at its first '=', so this one is called "Body" and the id within its
    // value is no sender id. Searching the message for "SenderID=" as plain text would go wrong
    // here.
    QTest::newRow("id inside another entry")
        << gs << burst << QStringList{"Body=SenderID={5}|Status=accepted"} << unchanged;
    // The whole name has to match: a name that merely ends or begins with "SenderID" does not
    // count.
    QTest::newRow("longer entry name") << gs << burst << QStringList{"XSenderID={5}", "SenderID2={5}"} << unchanged;
    // The value is compared as it stands, without trimming, so even one space after the id makes
    // it a different one.
    QTest::newRow("id with more after it") << gs << burst << QStringList{"SenderID={5}x", "SenderID={5} "} << unchanged;

    // Without '=' a line has no name at all, not even its own text, so neither "abc" nor "Memo1"
    // is found.
    QTest::newRow("typed line without '=' has no name")
        << gs << QStringList{"Memo1", "abc"} << QStringList{"SenderID=abc", "SenderID=Memo1"}
        << QStringList{"Memo1", "abc"};
    // Both names match "ABC" apart from case. The upper line is rewritten in the message's
    // spelling and the lower one keeps its text.
    QTest::newRow("typed duplicates: the first wins")
        << gs << QStringList{"Abc=1", "aBC=2"} << QStringList{"SenderID=ABC"} << QStringList{"ABC=done", "aBC=2"};
    // The line splits at its first '=' and everything after that is the value, so "a=b" is
    // replaced as a whole.
    QTest::newRow("typed value holding '='")
        << gs << QStringList{"key=a=b"} << QStringList{"SenderID=KEY"} << QStringList{"KEY=done"};
    QTest::newRow("non-ASCII letters") << gs << QStringList{"x=1", "ÄÖÜ=x", "y=2"} << QStringList{"SenderID=äöü"}
                                       << QStringList{"x=1", "äöü=done", "y=2"};
    // Each of these letters takes two UTF-16 code units. Changing case one unit at a time would
    // not match them.
    QTest::newRow("letters beyond the BMP")
        << gs << QStringList{"𐐀𐐁=x"} << QStringList{"SenderID=𐐨𐐩"} << QStringList{"𐐨𐐩=done"};
    // A message without SenderID counts as one with an empty id, and that is the name of a line
    // beginning with '='. "Memo1" is passed over, since a missing name is not an empty one. The
    // burst rows stay unchanged because no line there has an empty name.
    QTest::newRow("no SenderID finds a typed line beginning with '='")
        << gs << QStringList{"Memo1", "=x", "a=1"} << QStringList{"MsgType=msgLogin|Status=accepted"}
        << QStringList{"Memo1", "=done", "a=1"};
}

void TTestTestformLogic::onMsg()
{
    QFETCH(QString, separator);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, expected);

    TRig rig;
    rig.Create();
    if (typed.isEmpty()) {
        rig.Burst();
    } else {
        rig.View.SetLines(typed);
        rig.Logic->Memo1Change(nullptr);
    }
    // Taken after the memo is filled, since the ids come from its lines, and before the first
    // delivery, since a reply may change the case of a name. The same expander serves messages and
    // expected lines, which keeps "{foreign}" the same in both.
    const TExpander expand(rig, MemoIds(rig.View));

    QStringList texts;
    for (const QString &message : messages)
        texts.append(Join(expand(message), separator));
    for (const QString &text : texts)
        rig.Client->Deliver(text);

    QCOMPARE(rig.View.Lines(), expand(expected));
    QCOMPARE(rig.View.OffThreadCalls(), 0);
    QCOMPARE(rig.Client->ListenerThrows(), 0);
}

void TTestTestformLogic::repeatedReplyWritesOnce()
{
    // A flood of replies for one line must not keep the window relaying out
    // a line that already says "done".
    TRig rig;
    rig.Create();
    rig.Burst();
    const QString forLine5 = KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Id(5)});
    // Filling the memo has already cost writes, so the count is taken here and only the difference
    // is judged.
    const int writesBefore = rig.View.MemoWrites();
    for (int i = 0; i < 100; ++i)
        rig.Client->Deliver(forLine5);
    // The first of the 100 replies changes the line; the other 99 find it as it should be and
    // write nothing.
    QCOMPARE(rig.View.MemoWrites() - writesBefore, 1);
    QCOMPARE(rig.View.Lines().at(4), rig.Id(5) + QStringLiteral("=done"));
}

// ---------------------------------------------------------------------------
// Login and update

void TTestTestformLogic::watchedNamesFollowTheMemo()
{
    // The inbox watches exactly the names of the memo's lines, through every
    // kind of edit the user makes, told as the window tells it (the changed
    // lines, or more), and through the window's own writes. Bounded and
    // seeded: a failure repeats.
    TRig rig;
    rig.Create();
    // Pairs that differ only in case, with and without ASCII letters, a name that is the beginning
    // of another ("a" and "ab"), and the empty name, which stands for lines beginning with '='.
    // "{id}" is plain text here; no expander runs over it.
    const QStringList names{"a", "A", "b", "ä", "Ä", "{id}", "", "ab"};
    QRandomGenerator random(15);
    const auto pick = [&](const QStringList &aFrom) { return aFrom[random.bounded(int(aFrom.size()))]; };
    // One line in four has no '=' and so adds no name to watch; the others read like "b=0" to
    // "b=2". With so few names duplicates are frequent, so deleting one "a" often leaves another
    // that must still be watched.
    const auto randomLine = [&] {
        return random.bounded(4) == 0 ? QStringLiteral("no name")
                                      : pick(names) + u'=' + QString::number(random.bounded(3));
    };
    for (int step = 0; step < 2000; ++step) {
        QStringList lines = rig.View.Lines();
        // One past the last line is allowed: an insertion there appends, while a deletion or an
        // edit there changes nothing.
        const int at = random.bounded(int(lines.size()) + 1);
        // The changed lines as a half-open range in the new memo. Three lines inserted at 2 give
        // first 2 and end 5; a deletion leaves first and end equal.
        qsizetype first = at, end = at;
        switch (random.bounded(6)) {
        case 0: // lines typed or pasted
            // bounded(1, 4) gives 1 to 3. Each line goes in at the same place and pushes the ones
            // before it down, while end grows by one for each.
            for (int k = random.bounded(1, 4); k > 0; --k, ++end)
                lines.insert(at, randomLine());
            break;
        case 1: // lines deleted
            // The range stays empty, because the removed lines are no longer in the memo. The
            // window has to stop watching their names without finding them in the lines it is told
            // about.
            for (int k = random.bounded(1, 4); k > 0 && at < lines.size(); --k)
                lines.removeAt(at);
            break;
        case 2: // a line edited
            if (at < lines.size())
                lines[at] = randomLine(), end = at + 1;
            break;
        case 3: // a burst
            // A burst and a reply are the window's own writes, so no edit is reported for them.
            // The continue also skips the check below; a name left wrong here shows at a later
            // step that edits.
            rig.Burst();
            continue;
        case 4: // a reply rewrites a line, the name in the message's case
            // The name goes out in capitals, so a line "a=1" may become "A=done": its spelling
            // changes and it must still be watched. The empty name stays empty, and if no line
            // matches the memo stays as it is.
            rig.Client->Deliver(KX_Msg({QStringLiteral("SenderID=") + pick(names).toUpper()}));
            continue;
        default: // all of it, as a paste over everything
            lines.clear();
            // bounded(6) gives 0 to 5 lines, so the memo may also end up empty, and then no name
            // may be left watched.
            for (int k = random.bounded(6); k > 0; --k)
                lines.append(randomLine());
            first = 0, end = lines.size();
            break;
        }
        rig.View.SetLines(lines);
        // The window may report more lines than changed.
        rig.Logic->Memo1Change(nullptr, std::max<qsizetype>(0, first - random.bounded(2)), end + random.bounded(2));

        for (const QString &name : names) {
            // The expected answer is worked out afresh from the view's lines at each step,
            // independent of what the inbox has kept. It is checked both ways: a name missing from
            // the inbox fails, and so does one still watched after its last line is gone.
            bool inMemo = false;
            for (const QString &line : rig.View.Lines())
                inMemo = inMemo || (line.contains(u'=') && KX_SameText(line.section(u'=', 0, 0), name));
            QVERIFY2(rig.Logic->Inbox().IsWatched(name) == inMemo,
                     qPrintable(
                         QStringLiteral("step %1, name \"%2\": %3").arg(step).arg(name, rig.View.Lines().join(u'|'))));
        }
    }
}

void TTestTestformLogic::requestStartsClock_data()
{
    QTest::addColumn<bool>("login");
    QTest::newRow("login") << true;
    QTest::newRow("update") << false;
}

void TTestTestformLogic::requestStartsClock()
{
    QFETCH(bool, login);
    TRig rig;
    rig.Create();
    QString labelDuringRequest;
    // Reads the label while the request call is running. The "..." must be there by then: written
    // after the call, it would wipe out the result of a reply that arrived inside it.
    rig.Client->SetRequestHook(
        [&](const TFakeCall &) { labelDuringRequest = login ? rig.View.LoginLabel() : rig.View.UpdateLabel(); });

    if (login)
        rig.Logic->btnLoginClick(nullptr);
    else
        rig.Logic->btnUpdateClick(nullptr);

    QCOMPARE(labelDuringRequest, Waiting);
    QCOMPARE(login ? rig.View.LoginLabel() : rig.View.UpdateLabel(), Waiting);
    // The other label still shows the text it had before any request, so one button does not start
    // the other's clock.
    QCOMPARE(login ? rig.View.UpdateLabel() : rig.View.LoginLabel(),
             login ? QStringLiteral("lblCallback") : QStringLiteral("lblCallbackLogin"));
    const double start = login ? rig.Logic->StartLogin() : rig.Logic->StartUpdate();
    QVERIFY2(IsNow(start),
             qPrintable(QString::number(start, 'f', 8) + " vs " + QString::number(KX_OleNowLocal(), 'f', 8)));
    QCOMPARE(login ? rig.Logic->StartUpdate() : rig.Logic->StartLogin(), 0.0);

    const QList<TFakeCall> requests =
        rig.Client->Calls(login ? QStringLiteral("DoRequestLogin") : QStringLiteral("DoRequestUpdate"));
    QCOMPARE(requests.size(), 1);
    // Both requests carry the sender id as their last argument; for an update the program's path
    // comes before it.
    QCOMPARE(requests[0].Args.last(), rig.Logic->SenderID());
}

void TTestTestformLogic::updatePassesPathAndId_data()
{
    QTest::addColumn<QString>("path"); // empty: the running program's own

    QString longPath = QStringLiteral("/opt/KX Test/ÄÖÜ");
    // Adds folders until there are at least 1200 characters. Each name ends in the length reached
    // so far, so no two are alike, and a path cut short or put together wrongly does not compare
    // equal.
    while (longPath.size() < 1200)
        longPath += QStringLiteral("/Unterordner mit Leerzeichen ") + QString::number(longPath.size());
    longPath += QStringLiteral("/KX_MsgClient_Test");

    QTest::newRow("the running program") << QString();
    QTest::newRow("a path of more than 1000 characters") << longPath;
}

void TTestTestformLogic::updatePassesPathAndId()
{
    QFETCH(QString, path);
    TTestformLogic::TOptions options;
    // For the row without a path the option is left alone, so what is tested is the window's own
    // default, the path of the running program.
    if (!path.isEmpty())
        options.ExecutablePath = [path] { return path; };
    const QString expected = path.isEmpty() ? QCoreApplication::applicationFilePath() : path;

    TRig rig(options);
    rig.Create();
    rig.Logic->btnUpdateClick(nullptr);

    const QList<TFakeCall> requests = rig.Client->Calls(QStringLiteral("DoRequestUpdate"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].Args, (QStringList{expected, rig.Logic->SenderID()}));
}

void TTestTestformLogic::replyToOwnId_data()
{
    // Placeholders in replies: "{own}" is the window's own sender id,
    // "{foreign}" an id of no one's; "{taken}" is when the library took the
    // request, "{sent}" 333 µs later, "{taken9}"/"{sent9}" the same with nine
    // fractional digits, "{later}" 500 µs after taking, "{old}" long before the
    // request. "|" separates the entries of a reply.
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("inside"); // the reply arrives inside the request call
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("expected"); // pattern of the label; empty: stays "..."

    // The time since the click varies from run to run, so just its form is checked. The time in
    // the library is exact, as both stamps come from one reading of the clock: taken and taken +
    // 333 µs give 0.333 ms.
    const QString withLibrary = QStringLiteral("^Reply after \\d+\\.\\d{3} ms \\(0\\.333 ms in library\\)$");
    const QString withoutLibrary = QStringLiteral("^Reply after \\d+\\.\\d{3} ms$");

    QTest::newRow("login") << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken};{sent}"}
                           << withLibrary;
    // The reply arrives before the request call has returned, so the start time must be set by
    // then and the label must not be set back to "..." after the call.
    QTest::newRow("login, reply inside the request")
        << true << true << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken};{sent}"} << withLibrary;
    // Both stamps get the same three extra digits, so the difference is still exactly 333 µs.
    QTest::newRow("login, nine fractional digits")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken9};{sent9}"} << withLibrary;
    // The span runs from the first point to the last as listed. The one in the middle is 500 µs
    // after taking, and using it would show 0.500 ms.
    QTest::newRow("login, three points") << true << false
                                         << QStringList{"TimeStamps={taken};{later};{sent}|SenderID={own}|"
                                                        "MsgType=msgLogin|Status=accepted"}
                                         << withLibrary;
    QTest::newRow("login, names in any case")
        << true << false << QStringList{"msgtype=msgLogin|senderid={own}|timestamps={taken};{sent}"} << withLibrary;
    // A library may stamp at any resolution the header allows: a stamp in whole
    // milliseconds or seconds is earlier than the send time it follows.
    const QString underMs = QStringLiteral("^Reply after \\d+\\.\\d{3} ms \\(under [12] ms in library\\)$");
    QTest::newRow("login, milliseconds")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken:3};{taken+333:3}"}
        << underMs;
    // 5000 µs are five whole milliseconds, so both stamps lose the same fraction and the
    // difference is 5 at whatever moment the test runs.
    QTest::newRow("login, milliseconds, 5 ms in library")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken:3};{taken+5000:3}"}
        << QStringLiteral("^Reply after \\d+\\.\\d{3} ms \\(5 ms in library\\)$");
    QTest::newRow("login, whole seconds")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken:0};{taken+333:0}"}
        << QStringLiteral("^Reply after \\d+\\.\\d{3} ms \\(under [12] s in library\\)$");
    // 2,500,000 µs are exactly 25 tenths of a second, so again cutting does not change the
    // difference, and it is shown in milliseconds.
    QTest::newRow("login, tenths of a second, 2.5 s in library")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken:1};{taken+2500000:1}"}
        << QStringLiteral("^Reply after \\d+\\.\\d{3} ms \\(2500 ms in library\\)$");
    // A single point gives no span, so the label leaves out the part in brackets.
    QTest::newRow("login, one point in whole seconds")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken:0}"} << withoutLibrary;
    QTest::newRow("update, milliseconds")
        << false << false << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={taken:3};{taken+333:3}"}
        << underMs;
    QTest::newRow("login, one point") << true << false
                                      << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken}"}
                                      << withoutLibrary;
    // With a single request sent there is nothing to confuse the reply with, so it counts without
    // stamps. lateReplyToEarlierRequest shows that this no longer holds once a second request is
    // out.
    QTest::newRow("login, first request, no stamps")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}"} << withoutLibrary;
    QTest::newRow("login, no MsgType") << true << false << QStringList{"SenderID={own}|TimeStamps={taken};{sent}"}
                                       << QString();
    // Login and update share the window's sender id, so MsgType is what tells their replies apart.
    // A reply of the other kind must leave this label waiting.
    QTest::newRow("login, answered as update")
        << true << false << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={taken};{sent}"} << QString();
    // A library time before the sending cannot belong to this request, even though id and type are
    // right.
    QTest::newRow("login, stamps before the request")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={old};{old}"} << QString();
    QTest::newRow("login, foreign id") << true << false
                                       << QStringList{"MsgType=msgLogin|SenderID={foreign}|TimeStamps={taken};{sent}"}
                                       << QString();
    // The second reply would give 0.500 ms. The label still showing 0.333 ms proves that the first
    // one stands.
    QTest::newRow("login, duplicate after the label was set")
        << true << false
        << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken};{sent}",
                       "MsgType=msgLogin|SenderID={own}|TimeStamps={taken};{later}"}
        << withLibrary;

    QTest::newRow("update") << false << false
                            << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={taken};{sent}"} << withLibrary;
    // What the update found is the first thing the label says.
    QTest::newRow("update, up to date")
        << false << false << QStringList{"MsgType=msgUpdate|SenderID={own}|Status=UpToDate|TimeStamps={taken};{sent}"}
        << QStringLiteral("^UpToDate, reply after \\d+\\.\\d{3} ms \\(0\\.333 ms in library\\)$");
    QTest::newRow("update, not found, with the error")
        << false << false
        << QStringList{"MsgType=msgUpdate|SenderID={own}|Status=NotFound|TimeStamps={taken};{sent}|Error=no such file"}
        << QStringLiteral("^NotFound \\(no such file\\), reply after \\d+\\.\\d{3} ms \\(0\\.333 ms in library\\)$");
    // Whole: the window elides what does not fit in the middle, never the reason at the end.
    QTest::newRow("update, a long error kept whole")
        << false << false
        << QStringList{QStringLiteral("MsgType=msgUpdate|SenderID={own}|Status=Unreadable|TimeStamps={taken};{sent}|"
                                      "Error=cannot read /srv/updates/")
                       + QString(100, u'd') + QStringLiteral("/KX_MsgClient_Test: permission denied in library")}
        << QStringLiteral("^Unreadable \\(cannot read /srv/updates/d{100}/KX_MsgClient_Test: permission denied in "
                          "library\\), reply after \\d+\\.\\d{3} ms \\(0\\.333 ms in library\\)$");
    // The same entry that heads an update's label leaves a login's label as it would be without
    // it.
    QTest::newRow("login, status not shown")
        << true << false << QStringList{"MsgType=msgLogin|SenderID={own}|Status=accepted|TimeStamps={taken};{sent}"}
        << withLibrary;
    QTest::newRow("update, reply inside the request")
        << false << true << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={taken};{sent}"} << withLibrary;
    QTest::newRow("update, no MsgType") << false << false << QStringList{"SenderID={own}|TimeStamps={taken};{sent}"}
                                        << QString();
    QTest::newRow("update, answered as login")
        << false << false << QStringList{"MsgType=msgLogin|SenderID={own}|TimeStamps={taken};{sent}"} << QString();
    QTest::newRow("update, stamps before the request")
        << false << false << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={old};{old}"} << QString();
    QTest::newRow("update, duplicate after the label was set")
        << false << false
        << QStringList{"MsgType=msgUpdate|SenderID={own}|TimeStamps={taken};{sent}",
                       "MsgType=msgUpdate|SenderID={own}|TimeStamps={taken};{later}"}
        << withLibrary;
}

void TTestTestformLogic::replyToOwnId()
{
    QFETCH(bool, login);
    QFETCH(bool, inside);
    QFETCH(QStringList, replies);
    QFETCH(QString, expected);

    TRig rig;
    rig.Create();
    // No memo ids are needed here. The expander fills in "{own}" and "{foreign}" and leaves the
    // time placeholders, which are replaced beforehand on each delivery.
    const TExpander expand(rig, {});
    qint64 taken = 0;
    // Reads "taken" through the reference when it runs, not when it is defined, so it may be
    // called only after the hook has set it.
    const auto deliverReplies = [&] {
        // Loops over copies, so the row's own texts keep their placeholders.
        for (QString reply : replies) {
            // chopped(1) takes off the final Z, and three more digits go in before it is put back:
            // ".123456Z" becomes ".123456789Z".
            reply.replace(QStringLiteral("{taken9}"), KX_Stamp(taken).chopped(1) + QStringLiteral("789Z"));
            reply.replace(QStringLiteral("{sent9}"), KX_Stamp(taken + 333).chopped(1) + QStringLiteral("789Z"));
            // {taken+N:D}: N microseconds after taking, with D fractional digits.
            static const QRegularExpression coarse(QStringLiteral("\\{taken(?:\\+(\\d+))?:(\\d)\\}"));
            // Each replacement changes the length of the text, so the search starts again from the
            // beginning until no placeholder is left. Without "+N" the first group is empty and
            // converts to 0, which means the moment of taking itself.
            for (QRegularExpressionMatch m; (m = coarse.match(reply)).hasMatch();) {
                const QString stamp = KX_Stamp(taken + m.captured(1).toLongLong()).chopped(1);
                const int digits = m.captured(2).toInt();
                // The stamp has six decimals. For three digits the last three are cut: "01.234567"
                // becomes "01.234". For none, seven characters go, the point as well, and "01"
                // remains. Digits are cut, not rounded, so a coarse stamp is never later than the
                // exact one.
                reply.replace(m.capturedStart(), m.capturedLength(), stamp.chopped(digits ? 6 - digits : 7) + u'Z');
            }
            reply.replace(QStringLiteral("{taken}"), KX_Stamp(taken));
            reply.replace(QStringLiteral("{sent}"), KX_Stamp(taken + 333));
            reply.replace(QStringLiteral("{later}"), KX_Stamp(taken + 500));
            reply.replace(QStringLiteral("{old}"), QStringLiteral("2000-01-01T00:00:00.000000Z"));
            rig.Client->Deliver(Join(expand(reply), QString(QChar(0x1D))));
        }
    };
    rig.Client->SetRequestHook([&](const TFakeCall &) {
        // Taken on a later microsecond than the request was sent, so that a
        // stamp of nine digits made from it is not before the sending.
        const qint64 sent = KX_UtcMicrosNow();
        // Waits for the clock to show another microsecond. The assignment in the condition leaves
        // the first new reading in "taken".
        while ((taken = KX_UtcMicrosNow()) == sent) {
        }
        if (inside)
            deliverReplies();
    });

    if (login)
        rig.Logic->btnLoginClick(nullptr);
    else
        rig.Logic->btnUpdateClick(nullptr);
    // The click has returned by now and the hook has run inside it, so "taken" is set for this
    // path too.
    if (!inside)
        deliverReplies();

    const QString label = login ? rig.View.LoginLabel() : rig.View.UpdateLabel();
    // An empty pattern means that the reply must be ignored, and then the label has to read
    // exactly "...".
    if (expected.isEmpty())
        QCOMPARE(label, Waiting);
    else
        QVERIFY2(QRegularExpression(expected).match(label).hasMatch(), qPrintable(label));
    QCOMPARE(login ? rig.View.UpdateLabel() : rig.View.LoginLabel(),
             login ? QStringLiteral("lblCallback") : QStringLiteral("lblCallbackLogin"));
    // A reply to the window's own id concerns the labels and leaves the memo as it was.
    QCOMPARE(rig.View.Lines(), QStringList{QStringLiteral("Memo1")});
}

void TTestTestformLogic::lateReplyToEarlierRequest_data()
{
    QTest::addColumn<bool>("login");
    QTest::newRow("login") << true;
    QTest::newRow("update") << false;
}

void TTestTestformLogic::lateReplyToEarlierRequest()
{
    QFETCH(bool, login);
    TRig rig;
    rig.Create();
    QList<qint64> taken;
    rig.Client->SetRequestHook([&](const TFakeCall &) {
        // Taken on a later microsecond than the request was sent: a stamp of
        // the same microsecond could answer either request.
        const qint64 sent = KX_UtcMicrosNow();
        while (KX_UtcMicrosNow() == sent) {
        }
        // One entry per request: taken[0] belongs to the first click and taken[1] to the second.
        taken.append(KX_UtcMicrosNow());
    });
    const auto click = [&] {
        if (login)
            rig.Logic->btnLoginClick(nullptr);
        else
            rig.Logic->btnUpdateClick(nullptr);
    };
    // Both requests went out under the same sender id and type, so the stamps are all that can
    // tell their replies apart. An empty argument leaves the entry out altogether.
    const auto reply = [&](const QString &aStamps) {
        QStringList entries{QStringLiteral("MsgType=")
                                + (login ? QStringLiteral("msgLogin") : QStringLiteral("msgUpdate")),
                            QStringLiteral("SenderID=") + rig.Logic->SenderID()};
        if (!aStamps.isEmpty())
            entries.append(QStringLiteral("TimeStamps=") + aStamps);
        rig.Client->Deliver(KX_Msg(entries));
    };
    const auto label = [&] { return login ? rig.View.LoginLabel() : rig.View.UpdateLabel(); };

    click();
    // The second request must be sent on a later microsecond than the library
    // took the first one, or the two could not be told apart by their stamps.
    while (KX_UtcMicrosNow() <= taken.value(0) + 1) {
    }
    click();
    QCOMPARE(taken.size(), 2);

    // These stamps begin before the second request was sent, so the reply belongs to the first
    // click, and the label now waits for the second.
    reply(KX_Stamp(taken[0]) + u';' + KX_Stamp(taken[0] + 333));
    QCOMPARE(label(), Waiting);
    reply(QString()); // without stamps only a first request is certain
    QCOMPARE(label(), Waiting);
    // The right reply is still accepted after two that were turned away: ignoring them must not
    // use up the wait.
    reply(KX_Stamp(taken[1]) + u';' + KX_Stamp(taken[1] + 333));
    QVERIFY2(label().endsWith(QStringLiteral("(0.333 ms in library)")), qPrintable(label()));
}

void TTestTestformLogic::coarseStampsOnLaterRequests_data()
{
    QTest::addColumn<bool>("login");
    QTest::addColumn<int>("digits");
    QTest::newRow("login, milliseconds") << true << 3;
    QTest::newRow("login, whole seconds") << true << 0;
    QTest::newRow("update, whole seconds") << false << 0;
}

void TTestTestformLogic::coarseStampsOnLaterRequests()
{
    // Stamps too coarse to tell the requests apart: once the one before has
    // its reply, a reply can only answer the latest.
    QFETCH(bool, login);
    QFETCH(int, digits);
    TRig rig;
    rig.Create();
    QList<qint64> taken;
    rig.Client->SetRequestHook([&](const TFakeCall &) { taken.append(KX_UtcMicrosNow()); });
    const auto label = [&] { return login ? rig.View.LoginLabel() : rig.View.UpdateLabel(); };
    // Each round is answered before the next click, so no earlier request is open when the coarse
    // stamp arrives. The second and third rounds are the ones that differ from a first request.
    for (int i = 0; i < 3; ++i) {
        if (login)
            rig.Logic->btnLoginClick(nullptr);
        else
            rig.Logic->btnUpdateClick(nullptr);
        // From the second round on this also shows that a new click clears the previous result.
        QCOMPARE(label(), Waiting);
        // In whole seconds a request sent at 01.4 is stamped 01, before its own sending. The reply
        // has to be accepted all the same.
        const QString stamp = KX_Stamp(taken.last()).chopped(1);
        rig.Client->Deliver(
            KX_Msg({QStringLiteral("MsgType=") + (login ? QStringLiteral("msgLogin") : QStringLiteral("msgUpdate")),
                    QStringLiteral("SenderID=") + rig.Logic->SenderID(),
                    QStringLiteral("TimeStamps=") + stamp.chopped(digits ? 6 - digits : 7) + u'Z'}));
        QVERIFY2(label().startsWith(QStringLiteral("Reply after")), qPrintable(label()));
    }
}

// ---------------------------------------------------------------------------
// Failures

void TTestTestformLogic::noClient_data()
{
    QTest::addColumn<QString>("handler");
    for (const char *handler : {"FormCreate", "FormClose", "btnLoginClick", "btnMultiLoginClick", "btnUpdateClick"})
        QTest::newRow(handler) << QString::fromLatin1(handler);
}

void TTestTestformLogic::noClient()
{
    QFETCH(QString, handler);
    TRig rig;
    // In the FormCreate row creation itself is the step that fails; the other handlers need a
    // window that was created while the client was still there.
    if (handler != u"FormCreate")
        rig.Create();
    rig.Client->SetNoClient(true);

    TCloseAction action = TCloseAction::caNone;
    try {
        // The handler must throw: if it returns, QFAIL ends the test. An exception of another type
        // is not caught here and fails the test as well.
        RunHandler(rig, handler, action);
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("KX_MsgClientIntf")), e.what());
    }
    // In the FormClose row this shows that the action is not set to caFree when the window could
    // not leave, so it stays open.
    QCOMPARE(action, TCloseAction::caNone);

    // Still registered, it says so on its way out instead of failing.
    if (rig.Logic->IsRegistered())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not leave the library")));
    // Destroyed here and not at the end of the test, so the announced warning comes while the rig
    // is still in use. Having had no client to leave through, the window may still be listed in
    // the fake, so the list is cleared next.
    rig.Logic.reset();
    rig.Client->DropListeners();
}

void TTestTestformLogic::clientOperationThrows_data()
{
    QTest::addColumn<QString>("op");
    // How many calls go through before the failing one: 0 makes the first call fail, 3 the fourth.
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("registered");
    // 0 stands for a memo that was not touched and still holds its "Memo1" line.
    QTest::addColumn<int>("burstLines"); // lines left in the memo: "...=Req.", the last "...=failed"
    QTest::addColumn<bool>("loginStarted");
    QTest::addColumn<bool>("updateStarted");

    QTest::newRow("RegisterListener") << "RegisterListener" << 0 << "FormCreate" << false << 0 << false << false;
    // A refused leave keeps the window registered, so that it can try again later.
    QTest::newRow("UnRegisterListener") << "UnRegisterListener" << 0 << "FormClose" << true << 0 << false << false;
    QTest::newRow("DoRequestLogin") << "DoRequestLogin" << 0 << "btnLoginClick" << true << 0 << true << false;
    // A burst uses the same operation as the login button, but its failure shows in the memo;
    // login label and start time stay untouched.
    QTest::newRow("DoRequestLogin, first of a burst")
        << "DoRequestLogin" << 0 << "btnMultiLoginClick" << true << 1 << false << false;
    QTest::newRow("DoRequestLogin, 4th of a burst")
        << "DoRequestLogin" << 3 << "btnMultiLoginClick" << true << 4 << false << false;
    QTest::newRow("DoRequestUpdate") << "DoRequestUpdate" << 0 << "btnUpdateClick" << true << 0 << false << true;
}

void TTestTestformLogic::clientOperationThrows()
{
    QFETCH(QString, op);
    QFETCH(int, after);
    QFETCH(QString, handler);
    QFETCH(bool, registered);
    QFETCH(int, burstLines);
    QFETCH(bool, loginStarted);
    QFETCH(bool, updateStarted);

    TRig rig;
    if (handler != u"FormCreate")
        rig.Create();
    // Set after creation, so that except in the FormCreate row the window is registered before
    // anything fails.
    rig.Client->FailOn(op, after);

    TCloseAction action = TCloseAction::caNone;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, RunHandler(rig, handler, action));

    QCOMPARE(action, TCloseAction::caNone);
    QCOMPARE(rig.Logic->IsRegistered(), registered);
    QCOMPARE(rig.Client->Listeners().size(), registered ? 1 : 0);
    // A request that failed says so, instead of looking like a reply on its way.
    const QRegularExpression failed(QStringLiteral("^Request failed: .+"));
    if (loginStarted)
        QVERIFY2(failed.match(rig.View.LoginLabel()).hasMatch(), qPrintable(rig.View.LoginLabel()));
    else
        QCOMPARE(rig.View.LoginLabel(), QStringLiteral("lblCallbackLogin"));
    if (updateStarted)
        QVERIFY2(failed.match(rig.View.UpdateLabel()).hasMatch(), qPrintable(rig.View.UpdateLabel()));
    else
        QCOMPARE(rig.View.UpdateLabel(), QStringLiteral("lblCallback"));
    // The start time is set before the request goes out, so it holds the time of the failed click;
    // for the request not made it is still 0.
    QVERIFY(loginStarted ? IsNow(rig.Logic->StartLogin()) : rig.Logic->StartLogin() == 0);
    QVERIFY(updateStarted ? IsNow(rig.Logic->StartUpdate()) : rig.Logic->StartUpdate() == 0);
    if (burstLines == 0) {
        QCOMPARE(rig.View.Lines(), QStringList{QStringLiteral("Memo1")});
    } else {
        const QStringList lines = rig.View.Lines();
        QCOMPARE(lines.size(), burstLines);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Just the last line failed. With four lines the first three read "=Req." and the
            // fourth "=failed", and no line follows it, as the burst stops there.
            const QString value = i + 1 < lines.size() ? QStringLiteral("=Req.") : QStringLiteral("=failed");
            QVERIFY2(lines[i].endsWith(value), qPrintable(lines[i]));
        }
    }

    // Once the library works again the window leaves it cleanly.
    rig.Client->FailOn(QString());
    rig.Logic.reset();
    QVERIFY(rig.Client->Listeners().isEmpty());
    // The count is back to 1, so the failed operation did not keep a reference to the client
    // either.
    QCOMPARE(rig.Client->RefCount(), 1);
}

void TTestTestformLogic::leaving_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("FormClose, then destroyed") << true;
    QTest::newRow("destroyed while registered") << false;
}

void TTestTestformLogic::leaving()
{
    QFETCH(bool, close);
    TRig rig;
    rig.Create();
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    // Fetched while the window exists, to be compared after it is gone.
    IInterface *const ref = rig.Logic->AsInterface();

    if (close) {
        TCloseAction action = TCloseAction::caNone;
        rig.Logic->FormClose(nullptr, action);
        QCOMPARE(action, TCloseAction::caFree);
        QVERIFY(!rig.Logic->IsRegistered());
        QVERIFY(rig.Client->Listeners().isEmpty());
    }
    rig.Logic.reset();

    const QList<TFakeCall> leaves = rig.Client->Calls(QStringLiteral("UnRegisterListener"));
    // Exactly one call on both ways out: after FormClose the destructor must not leave a second
    // time, and without it the destructor has to do it.
    QCOMPARE(leaves.size(), 1);
    QCOMPARE(leaves[0].Ref, ref);
    QCOMPARE(rig.Client->Calls(QStringLiteral("RegisterListener")).value(0).Ref, ref);
    QVERIFY(rig.Client->Listeners().isEmpty());
    // Every reference the window took from its client source is given back.
    QCOMPARE(rig.Client->RefCount(), 1);
}

void TTestTestformLogic::leavingRefused()
{
    // A window destroyed while the library refuses to let it go: the library may
    // still call the reference, which must not reach the destroyed window.
    TRig rig;
    rig.Create();
    rig.Burst();
    // The message and the reference are both obtained from the window, so they have to be fetched
    // before it is destroyed.
    const QString forLine5 = KX_Msg({QStringLiteral("SenderID=") + rig.Id(5)});
    IInterface *const ref = rig.Logic->AsInterface();
    rig.Client->FailOn(QStringLiteral("UnRegisterListener"));
    // The refusal is met during destruction, so it comes out as a warning and not as an exception.
    // Qt Test also fails the test if the announced warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not leave the library")));
    rig.Logic.reset();
    rig.Client->FailOn(QString());

    // The fake still lists the reference, so the delivery that follows really does call into what
    // the window left behind.
    QCOMPARE(rig.Client->Listeners(), QList<IInterface *>{ref});
    rig.Client->Deliver(forLine5);
    QCOMPARE(rig.Client->ListenerThrows(), 0);
    void *obj = nullptr;
    // What the library holds outlives the window: it still answers queries, but gives no component
    // any more.
    QCOMPARE(ref->QueryInterface(IInterfaceComponentReference::IID(), &obj), KX_S_OK);
    QCOMPARE(static_cast<IInterfaceComponentReference *>(obj)->GetComponent(), nullptr);
    // The library can still let go of the reference after the window's end, which takes it off the
    // fake's list.
    rig.Client->UnRegisterListener(ref);
}

void TTestTestformLogic::viewThrowingInsideOnMsg()
{
    TRig rig;
    rig.Create();
    rig.Logic->btnLoginClick(nullptr);
    rig.Burst();
    const QStringList before = rig.View.Lines();
    const QString forLine5 = KX_Msg({QStringLiteral("SenderID=") + rig.Id(5)});
    const QString ownReply =
        KX_Msg({QStringLiteral("MsgType=msgLogin"), QStringLiteral("SenderID=") + rig.Logic->SenderID()});

    // From here on the view throws when it is written to. One message aims at a memo line and one
    // at the login label, so both ways into the view are tried.
    rig.View.SetFailWrites(true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("dropped a message: TFakeView")));
    rig.Client->Deliver(forLine5);
    // ignoreMessage covers one warning, so each of the two deliveries needs its own.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("dropped a message: TFakeView")));
    rig.Client->Deliver(ownReply);
    // The exception must end inside the window: the library calling it sees none, and the memo
    // lines stay as they were.
    QCOMPARE(rig.Client->ListenerThrows(), 0);
    QCOMPARE(rig.View.Lines(), before);

    // The window keeps working afterwards, also for a line the user adds.
    rig.View.SetFailWrites(false);
    rig.View.SetLines(before + QStringList{QStringLiteral("typed=1")});
    rig.Logic->Memo1Change(nullptr);
    rig.Client->Deliver(KX_Msg({QStringLiteral("SenderID=typed")}));
    QCOMPARE(rig.View.Lines().last(), QStringLiteral("typed=done"));
    rig.Client->Deliver(forLine5);
    QCOMPARE(rig.View.Lines().at(4), rig.Id(5) + QStringLiteral("=done"));
}

// Provides a main() with a QCoreApplication and no GUI. The application object is needed for
// applicationFilePath(), which the update tests compare with. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TTestTestformLogic)
#include "tst_Testform_Logic.moc"
