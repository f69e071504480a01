// Where the main window puts its test windows: never over its button, inside
// the screen's available area, and cascaded so that every caption shows.

#include "uKX_Msg_Placement.h"

#include <QTest>

namespace {

const QSize Testform(841, 442);
const int Step = 30;

} // namespace

class TestPlacement : public QObject
{
    Q_OBJECT

private slots:
    void placesTestforms_data();
    void placesTestforms();
};

void TestPlacement::placesTestforms_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("main");   // with its frame
    QTest::addColumn<QRect>("button"); // in screen coordinates
    QTest::addColumn<QPoint>("first");

    // No window manager: the main window at 0,0 without a frame.
    QTest::newRow("beside, wide screen") << QRect(0, 0, 1600, 1000) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25)
                                         << QPoint(636, 0);
    QTest::newRow("below the button, narrow screen")
        << QRect(0, 0, 1024, 768) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25) << QPoint(0, 49);
    QTest::newRow("panel at the top, framed main window")
        << QRect(0, 32, 1920, 1048) << QRect(100, 60, 640, 475) << QRect(120, 106, 75, 25) << QPoint(748, 60);
    QTest::newRow("screen smaller than a test window")
        << QRect(0, 0, 800, 600) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25) << QPoint(0, 49);
}

void TestPlacement::placesTestforms()
{
    QFETCH(QRect, available);
    QFETCH(QRect, main);
    QFETCH(QRect, button);
    QFETCH(QPoint, first);

    QCOMPARE(KX_TestformPlace(available, main, button, Testform, 0, Step), first);
    QRect before;
    for (int i = 0; i < 40; ++i) {
        const QRect place(KX_TestformPlace(available, main, button, Testform, i, Step), Testform);
        QVERIFY2(!place.intersects(button), qPrintable(QStringLiteral("window %1 covers the button").arg(i)));
        if (Testform.width() <= available.width() && Testform.height() <= available.height() - (button.bottom() + 9))
            QVERIFY2(available.contains(place), qPrintable(QStringLiteral("window %1 leaves the screen").arg(i)));
        // Within a cascade each window starts a step below the one before, so
        // the caption of that one stays visible.
        if (i > 0 && place.top() > before.top())
            QVERIFY(place.top() >= before.top() + Step && place.left() >= before.left());
        else if (i > 0)
            QVERIFY2(place.topLeft() != before.topLeft(), "a new cascade hides the window before it");
        before = place;
    }
}

QTEST_GUILESS_MAIN(TestPlacement)
#include "tst_placement.moc"
