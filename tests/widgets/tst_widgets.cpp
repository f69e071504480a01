// Widget tests of the test window and the main window, on Qt's offscreen platform,
// against the stand-in library.

#include "KX_StandIn.h"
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
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <stdexcept>

namespace {

const QRegularExpression TestformCaption(
    QStringLiteral(R"(^Testform \{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$)"));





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
    void handlerExceptionsAreReported();
    void escapedExceptionIsReported();
    void mainformOpensTestforms();
    void mainformKeepsButtonRight();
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
    QTRY_VERIFY2(update->text().startsWith(QLatin1String("Reply after")), qPrintable(update->text()));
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
    QCOMPARE(Child<QLabel>(&form, "lblCallbackLogin")->text(), QStringLiteral("..."));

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
    QCOMPARE(Testforms(&main).size(), 1);
    auto *button = Child<QPushButton>(&main, "Button1");
    QCOMPARE(button->text(), QStringLiteral("Dll-Test"));
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    const QList<TTestform *> forms = Testforms(&main);
    QCOMPARE(forms.size(), 3);
    QSet<QString> captions;
    for (TTestform *f : forms) {
        QVERIFY(f->isWindow());
        QVERIFY(f->isVisible());
        captions.insert(f->windowTitle());
    }
    QCOMPARE(captions.size(), 3);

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

void TestWidgets::closingMainformEndsProgram()
{
    auto *main = new TMainform;
    main->show();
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
