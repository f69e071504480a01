// Widget tests of the test window and the main window, on Qt's offscreen platform,
// against the stand-in library.

#include "KX_StandIn.h"
#include "uKX_WidgetTestSupport.h"
#include "uKX_Msg_Application.h"
#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Mainform.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Testform.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

namespace {

const QRegularExpression
    TestformCaption(QStringLiteral(R"(^Testform \{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$)"));


class TThrowingObject : public QObject
{
protected:
    bool event(QEvent *aEvent) override
    {
        if (aEvent->type() == QEvent::User)
            throw std::runtime_error("thrown by an event handler");
        return QObject::event(aEvent);
    }
};

} // namespace

class TestWidgets : public QObject
{
    Q_OBJECT

private slots:
    void testformLayout_data();
    void testformLayout();
    void testformStartsAsStored();
    void testformTabOrder();
    void testformBurstTurnsDone();
    void testformLoginAndUpdateShowReplies();
    void testformCloseFreesIt();
    void testformMemoLines_data();
    void testformMemoLines();
    void testformUndoAfterBurst();
    void handlerExceptionsAreReported();
    void labelsKeepTheReason_data();
    void labelsKeepTheReason();
    void escapedExceptionIsReported();
    void mainformOpensTestforms();
    void mainformKeepsButtonRight();
    void mainformKeepsButtonInside_data();
    void mainformKeepsButtonInside();
    void firstTestformBesideWhereMainformIs();
    void startupErrorAfterMainformIsShown();
    void closingMainformEndsProgram();
};

void TestWidgets::testformLayout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::newRow("btnLogin") << "btnLogin" << QRect(40, 40, 75, 25) << "Login";
    QTest::newRow("btnMultiLogin") << "btnMultiLogin" << QRect(40, 80, 75, 25) << "Multi-Login";
    QTest::newRow("btnUpdate") << "btnUpdate" << QRect(40, 352, 75, 25) << "Update";
    QTest::newRow("Memo1") << "Memo1" << QRect(152, 81, 649, 240) << "";
    // Labels size themselves to their captions: only their place is fixed.
    QTest::newRow("lblCallbackLogin") << "lblCallbackLogin" << QRect(152, 50, -1, -1) << "lblCallbackLogin";
    QTest::newRow("lblCallbackUpdate") << "lblCallbackUpdate" << QRect(152, 356, -1, -1) << "lblCallback";
}

void TestWidgets::testformLayout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    TTestform form;
    QCOMPARE(form.size(), QSize(841, 442));
    auto *w = form.findChild<QWidget *>(name);
    QVERIFY(w);
    QVERIFY2(!w->accessibleName().isEmpty(), "every control has an accessible name");
    QCOMPARE(w->pos(), geometry.topLeft());
    if (geometry.width() > 0)
        QCOMPARE(w->size(), geometry.size());
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        QCOMPARE(b->text(), caption);
    if (auto *l = qobject_cast<QLabel *>(w)) {
        QCOMPARE(l->text(), caption);
        QCOMPARE(l->size(), l->sizeHint());
    }
}

void TestWidgets::testformStartsAsStored()
{
    TTestform form;
    QVERIFY2(TestformCaption.match(form.windowTitle()).hasMatch(), qPrintable(form.windowTitle()));
    QVERIFY(form.isWindow());
    QCOMPARE(form.font().pointSize(), 9);
    QCOMPARE(MemoLines(&form), QStringList{QStringLiteral("Memo1")});
    auto *memo = Child<QPlainTextEdit>(&form, "Memo1");
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!memo->isReadOnly());
    QVERIFY(form.Logic().IsRegistered());
}

void TestWidgets::testformTabOrder()
{
    TTestform form;
    form.show();
    QApplication::setActiveWindow(&form);
    if (!QTest::qWaitForWindowActive(&form))
        QSKIP("this platform cannot activate windows");
    Child<QPushButton>(&form, "btnLogin")->setFocus();
    QStringList order{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{"btnLogin", "btnMultiLogin", "Memo1", "btnUpdate", "btnLogin"}));
}

void TestWidgets::testformBurstTurnsDone()
{
    TTestform form;
    TTestform other;
    form.show();
    QTest::mouseClick(Child<QPushButton>(&form, "btnMultiLogin"), Qt::LeftButton);
    const QStringList requested = MemoLines(&form);
    QCOMPARE(requested.size(), 10);
    for (const QString &line : requested)
        QVERIFY2(line.endsWith(QLatin1String("=Req.")) || line.endsWith(QLatin1String("=done")), qPrintable(line));
    QTRY_COMPARE(MemoLines(&form).filter(QRegularExpression(QStringLiteral("=done$"))).size(), 10);
    // The other window heard the same replies and has no line for them.
    QCOMPARE(MemoLines(&other), QStringList{QStringLiteral("Memo1")});
}

void TestWidgets::testformLoginAndUpdateShowReplies()
{
    TTestform form;
    auto *login = Child<QLabel>(&form, "lblCallbackLogin");
    auto *update = Child<QLabel>(&form, "lblCallbackUpdate");
    QTest::mouseClick(Child<QPushButton>(&form, "btnLogin"), Qt::LeftButton);
    QTest::mouseClick(Child<QPushButton>(&form, "btnUpdate"), Qt::LeftButton);
    QVERIFY(form.Logic().StartLogin() > 0);
    QVERIFY(form.Logic().StartUpdate() > 0);
    QTRY_VERIFY2(login->text().startsWith(QLatin1String("Reply after")), qPrintable(login->text()));
    // The update's label says first what the update found: the stand-in has no update folder.
    QTRY_VERIFY2(update->text().startsWith(QLatin1String("NoUpdateSource, reply after")), qPrintable(update->text()));
    QCOMPARE(login->size(), login->sizeHint());
    QCOMPARE(MemoLines(&form), QStringList{QStringLiteral("Memo1")});
}

void TestWidgets::testformCloseFreesIt()
{
    QPointer<TTestform> form = new TTestform;
    form->show();
    QVERIFY(form->close());
    QVERIFY2(form, "destroyed only after the close event has been handled");
    QVERIFY(!form->Logic().IsRegistered());
    QTRY_VERIFY(form.isNull());
}

// What the user types or pastes into the memo, one step each: "type:<text>",
// "enter", "shift+enter", "paste:<text>", "ime:<text>" (an input method
// commits it), "key:<text>" (a key whose text it is), "undo" (Ctrl+Z) and
// "reply:<name>" (a reply names that line). Unless a step replies, a reply
// names the line "a" at the end: only that line changes, and every line the
// user sees is one line of the list the window reads.
void TestWidgets::testformMemoLines_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("blocks"); // the memo's text blocks after the reply

    QTest::newRow("Shift+Enter") << QStringList{"type:a=1", "shift+enter", "type:b=2"} << QStringList{"a=done", "b=2"};
    QTest::newRow("empty lines") << QStringList{"type:a=1", "enter", "enter", "type:b=2"}
                                 << QStringList{"a=done", "", "b=2"};
    QTest::newRow("trailing break") << QStringList{"type:a=1", "enter"} << QStringList{"a=done", ""};
    QTest::newRow("line after the reply's")
        << QStringList{"type:b=2", "shift+enter", "type:a=1"} << QStringList{"b=2", "a=done"};
    QTest::newRow("pasted CR LF") << QStringList{"paste:a=1\r\nb=2\r\n"} << QStringList{"a=done", "b=2", ""};
    QTest::newRow("pasted CR") << QStringList{"paste:a=1\rb=2"} << QStringList{"a=done", "b=2"};
    QTest::newRow("pasted LF") << QStringList{"paste:a=1\nb=2"} << QStringList{"a=done", "b=2"};
    QTest::newRow("pasted U+2028, U+2029")
        << QStringList{QStringLiteral("paste:a=1\u2028b=2\u2029c=3")} << QStringList{"a=done", "b=2", "c=3"};
    QTest::newRow("input method commits U+2028")
        << QStringList{"type:a=1", QStringLiteral("ime:\u2028b=2")} << QStringList{"a=done", "b=2"};
    QTest::newRow("key whose text is U+2028")
        << QStringList{"type:a=1", QStringLiteral("key:\u2028"), "type:b=2"} << QStringList{"a=done", "b=2"};
    QTest::newRow("undo takes the split back with the break")
        << QStringList{"type:a=1", QStringLiteral("ime:\u2028b=2"), "undo"} << QStringList{"a=done"};

    // A reply's write is no edit of the user's.
    QTest::newRow("Ctrl+Z after a reply keeps it")
        << QStringList{"type:a=Req.", "reply:a", "undo"} << QStringList{"a=done"};
    QTest::newRow("Ctrl+Z undoes only typing after the reply")
        << QStringList{"type:a=1", "enter", "reply:a", "type:b=2", "undo", "undo", "undo"} << QStringList{"a=done", ""};
}

void TestWidgets::testformMemoLines()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, blocks);
    TTestform form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *memo = Child<QPlainTextEdit>(&form, "Memo1");
    memo->setFocus();
    QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(memo, Qt::Key_Delete);
    QCOMPARE(memo->toPlainText(), QString());

    // The reply reaches the window as a library on the UI thread hands it over.
    TKX_Ptr<IKX_MsgListener> listener = TKX_Ptr<IInterface>(form.Logic().AsInterface()).Query<IKX_MsgListener>();
    QVERIFY(listener);
    const auto reply = [&](const QString &aName) {
        listener->DoOnMsg(KX_ToKX(QStringLiteral("MsgType=msgLogin\x1D"
                                                 "SenderID=")
                                  + aName));
    };
    bool replied = false;
    for (const QString &step : std::as_const(steps)) {
        if (step.startsWith(QLatin1String("type:"))) {
            QTest::keyClicks(memo, step.mid(5));
        } else if (step == QLatin1String("enter")) {
            QTest::keyClick(memo, Qt::Key_Return);
        } else if (step == QLatin1String("shift+enter")) {
            QTest::keyClick(memo, Qt::Key_Return, Qt::ShiftModifier);
        } else if (step == QLatin1String("undo")) {
            QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
        } else if (step.startsWith(QLatin1String("reply:"))) {
            reply(step.mid(6));
            replied = true;
        } else if (step.startsWith(QLatin1String("ime:"))) {
            QInputMethodEvent commit;
            commit.setCommitString(step.mid(4));
            QCoreApplication::sendEvent(memo, &commit);
        } else if (step.startsWith(QLatin1String("key:"))) {
            QTest::sendKeyEvent(QTest::Click, memo, Qt::Key_unknown, step.mid(4), Qt::NoModifier);
        } else {
            QGuiApplication::clipboard()->setText(step.mid(6));
            QCOMPARE(QGuiApplication::clipboard()->text(), step.mid(6));
            QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier);
        }
    }
    if (!replied)
        reply(QStringLiteral("a"));

    QStringList seen;
    for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
        seen << b.text();
    QCOMPARE(seen, blocks);
}

void TestWidgets::testformUndoAfterBurst()
{
    // The issue as a user met it: a burst, a reply, then Ctrl+Z.
    TTestform form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    KX_StandInSetOption("KX_MSGCLIENT_REPLIES", "drop", nullptr, 0);
    QTest::mouseClick(Child<QPushButton>(&form, "btnMultiLogin"), Qt::LeftButton);
    KX_StandInSetOption("KX_MSGCLIENT_REPLIES", "normal", nullptr, 0);
    QVERIFY(KX_StandInWaitIdle(10000));
    QCoreApplication::sendPostedEvents();
    const QStringList requested = MemoLines(&form);
    QCOMPARE(requested.size(), 10);
    const QString first = requested[0].section(u'=', 0, 0);
    TKX_Ptr<IKX_MsgListener> listener = TKX_Ptr<IInterface>(form.Logic().AsInterface()).Query<IKX_MsgListener>();
    listener->DoOnMsg(KX_ToKX(QStringLiteral("SenderID=") + first));
    QCOMPARE(MemoLines(&form).value(0), first + QStringLiteral("=done"));

    auto *memo = Child<QPlainTextEdit>(&form, "Memo1");
    memo->setFocus();
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    QStringList expected = requested;
    expected[0] = first + QStringLiteral("=done");
    QCOMPARE(MemoLines(&form), expected);
}

void TestWidgets::labelsKeepTheReason_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("elided");
    QTest::newRow("short") << QStringLiteral("no route to host") << false;
    // The reason is at the end, after a long address.
    QTest::newRow("long") << QStringLiteral("cannot reach nats://") + QString(120, u'x')
            + QStringLiteral(".example.org:4997: No route to host")
                          << true;
}

// A failure label shows its start and its end, where the reason is, and the
// whole text on demand.
void TestWidgets::labelsKeepTheReason()
{
    QFETCH(QString, message);
    QFETCH(bool, elided);
    TReports reports;
    TTestformLogic::TOptions options;
    options.ClientSource = [&message]() -> TKX_Ptr<IKX_MsgClient> { throw std::runtime_error(message.toStdString()); };
    TTestform form(nullptr, options);
    form.show();
    QTest::mouseClick(Child<QPushButton>(&form, "btnLogin"), Qt::LeftButton);
    auto *label = Child<QLabel>(&form, "lblCallbackLogin");
    const QString whole = QStringLiteral("Request failed: ") + message;
    QCOMPARE(KX_FullText(label), whole);
    QVERIFY2(label->geometry().right() < form.width(), "the label runs out of the window");
    if (elided) {
        QVERIFY2(label->text().startsWith(QLatin1String("Request failed: cannot")), qPrintable(label->text()));
        QVERIFY2(label->text().endsWith(QLatin1String("No route to host")), qPrintable(label->text()));
        QVERIFY(label->text().contains(QChar(0x2026)));
        QCOMPARE(label->toolTip(), whole);
    } else {
        QCOMPARE(label->text(), whole);
        QCOMPARE(label->toolTip(), QString());
    }
    // A wider window shows more of it.
    const int shown = label->text().size();
    form.resize(form.width() + 400, form.height());
    QCOMPARE(KX_FullText(label), whole);
    QVERIFY(elided ? label->text().size() > shown : label->text() == whole);
}

void TestWidgets::handlerExceptionsAreReported()
{
    TReports reports;
    TTestformLogic::TOptions options;
    bool failing = false;
    options.ClientSource = [&failing] { return failing ? TKX_Ptr<IKX_MsgClient>() : KX_GetMsgClient(); };
    TTestform form(nullptr, options);
    failing = true;
    QTest::mouseClick(Child<QPushButton>(&form, "btnLogin"), Qt::LeftButton);
    QCOMPARE(reports.Messages.size(), 1);
    QVERIFY2(reports.Messages[0].contains(QLatin1String("KX_MsgClientIntf")), qPrintable(reports.Messages[0]));
    // The label says the request failed, not that a reply is on its way.
    QVERIFY2(
        Child<QLabel>(&form, "lblCallbackLogin")->text().startsWith(QLatin1String("Request failed: KX_MsgClientIntf")),
        qPrintable(Child<QLabel>(&form, "lblCallbackLogin")->text()));

    // A close that fails keeps the window open and registered.
    form.show();
    QVERIFY(!form.close());
    QCOMPARE(reports.Messages.size(), 2);
    QVERIFY(form.isVisible());
    failing = false;
    QVERIFY(form.close());
}

void TestWidgets::escapedExceptionIsReported()
{
    TReports reports;
    TThrowingObject object;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&object, &event);
    QCOMPARE(reports.Messages, QStringList{QStringLiteral("thrown by an event handler")});
}

void TestWidgets::mainformOpensTestforms()
{
    TMainform main;
    QCOMPARE(main.windowTitle(), QStringLiteral("KX_Msg Test"));
    QCOMPARE(main.size(), QSize(628, 442));
    QCOMPARE(Testforms(&main).size(), 0);
    main.show();
    QTRY_COMPARE(Testforms(&main).size(), 1);
    auto *button = Child<QPushButton>(&main, "Button1");
    QCOMPARE(button->text(), QStringLiteral("Dll-Test"));
    // The library that provided KX_MsgClientIntf, named without a terminal.
    const QString library = KX_FullText(Child<QLabel>(&main, "lblLibrary"));
    QVERIFY2(library.startsWith(QLatin1String("Library: /")) && library.endsWith(QLatin1String("/libKX_MsgClient.so")),
             qPrintable(library));
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    const QList<TTestform *> forms = Testforms(&main);
    QCOMPARE(forms.size(), 3);
    QSet<QString> captions;
    const QRect buttonOnScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
    for (TTestform *f : forms) {
        QVERIFY(f->isWindow());
        QVERIFY(f->isVisible());
        QVERIFY2(!f->frameGeometry().intersects(buttonOnScreen), "a test window covers Dll-Test");
        captions.insert(f->windowTitle());
    }
    QCOMPARE(captions.size(), 3);
    QVERIFY(forms[1]->y() > forms[0]->y() && forms[2]->y() > forms[1]->y());

    // Closing one leaves the others and the main window as they were.
    QPointer<TTestform> first = forms[0];
    first->close();
    QTRY_VERIFY(first.isNull());
    QCOMPARE(Testforms(&main).size(), 2);
    QVERIFY(main.isVisible());
    for (TTestform *f : Testforms(&main))
        QVERIFY(f->isVisible());
}

void TestWidgets::mainformKeepsButtonRight()
{
    TMainform main;
    auto *button = Child<QPushButton>(&main, "Button1");
    QCOMPARE(button->geometry(), QRect(14, 16, 75, 25));
    main.show();
    main.resize(900, 500);
    QCOMPARE(main.width() - button->geometry().right() - 1, 539);
    QCOMPARE(button->y(), 16);
}

void TestWidgets::mainformKeepsButtonInside_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("as stored") << 628 << 300;
    QTest::newRow("narrower") << 600 << 300;
    QTest::newRow("much narrower") << 300 << 300;
    QTest::newRow("10 pixels high") << 628 << 10;
}

// However narrow or low the user makes it, "Dll-Test" stays inside, anchored right.
void TestWidgets::mainformKeepsButtonInside()
{
    QFETCH(int, width);
    QFETCH(int, height);
    TMainform main;
    auto *button = Child<QPushButton>(&main, "Button1");
    main.show();
    main.resize(width, height);
    QVERIFY2(main.rect().contains(button->geometry()) && button->x() >= 14,
             qPrintable(QStringLiteral("Dll-Test at %1,%2 in %3x%4")
                            .arg(button->x())
                            .arg(button->y())
                            .arg(main.width())
                            .arg(main.height())));
    QCOMPARE(main.width() - button->geometry().right() - 1, 539);
    QCOMPARE(main.width(), 628);
}

// The first test window is placed once the main window is where it will be on
// the screen: a window manager places a window only after it is shown.
void TestWidgets::firstTestformBesideWhereMainformIs()
{
    TMainform main;
    main.show();
    main.move(100, 100); // as a window manager would place it, after the showing
    QTRY_COMPARE(Testforms(&main).size(), 1);
    auto *button = Child<QPushButton>(&main, "Button1");
    const QRect buttonOnScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
    QVERIFY2(!Testforms(&main).first()->frameGeometry().intersects(buttonOnScreen), "the test window covers Dll-Test");
}

// An error while the first test window is made is reported over the main
// window, not over the test window that is still being built (a box parented
// to it would make its native window before its place is set), and the test
// window still opens, placed on the screen.
void TestWidgets::startupErrorAfterMainformIsShown()
{
    TReports reports;
    TMainform main;
    QWidget *reportWindow = nullptr;
    TKX_ExceptionReporter reporter = [&](QObject *aSender, const QString &aMessage) {
        reportWindow = KX_ReportWindow(aSender);
        reports.Messages << aMessage;
    };
    const TKX_ExceptionReporter previous = KX_SetExceptionReporter(reporter);
    KX_StandInSetOption("KX_MSGCLIENT_THROW", "RegisterListener", nullptr, 0);
    main.show();
    QTRY_COMPARE(Testforms(&main).size(), 1);
    KX_StandInSetOption("KX_MSGCLIENT_THROW", "", nullptr, 0);
    KX_SetExceptionReporter(previous);
    QCOMPARE(reports.Messages.size(), 1);
    QCOMPARE(reportWindow, &main);
    TTestform *form = Testforms(&main).first();
    QTRY_VERIFY(form->isVisible());
    QVERIFY(main.screen()->availableGeometry().contains(form->frameGeometry().topLeft()));
}

void TestWidgets::closingMainformEndsProgram()
{
    auto *main = new TMainform;
    main->show();
    QTRY_COMPARE(Testforms(main).size(), 1);
    QTest::mouseClick(Child<QPushButton>(main, "Button1"), Qt::LeftButton);
    QList<QPointer<TTestform>> forms;
    for (TTestform *f : Testforms(main))
        forms << f;
    QCOMPARE(forms.size(), 2);
    // Even test windows that could not leave the library if closed do not keep
    // the program running: they are not closed but destroyed with the main window.
    KX_StandInSetOption("KX_MSGCLIENT_THROW", "UnRegisterListener", nullptr, 0);
    QTimer::singleShot(0, main, &QWidget::close);
    const int result = QCoreApplication::exec(); // returns: the program would end here
    KX_StandInSetOption("KX_MSGCLIENT_THROW", "", nullptr, 0);
    QCOMPARE(result, 0);
    for (const auto &f : forms) {
        QVERIFY2(f, "destroyed with the main window, not closed");
        QVERIFY(f->Logic().IsRegistered());
    }
    delete main; // owns the test windows, which leave the library as they go
    for (const auto &f : forms)
        QVERIFY(f.isNull());
    // A reply now reaches no destroyed window (the sanitizer builds would see it).
    KX_GetMsgClient()->DoRequestLogin(TKX_String(u"{after-the-end}"));
    QVERIFY(KX_StandInWaitIdle(10000));
}

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    TestWidgets test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_widgets.moc"
