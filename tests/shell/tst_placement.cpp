// Where the main window puts its test windows: never over its button, inside
// the screen's available area, and cascaded so that every caption shows.

#include "uKX_Msg_Placement.h"

#include <QTest>

namespace {

const QSize Testform(841, 442);
const QSize Framed(853, 476); // with a window manager's frame
const int MinHeight = 390;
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
    QTest::addColumn<QSize>("size");   // the test window with its frame
    QTest::addColumn<QRect>("first");

    // No window manager: the main window at 0,0 without a frame.
    QTest::newRow("beside, wide screen") << QRect(0, 0, 1600, 1000) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25)
                                         << Testform << QRect(QPoint(636, 0), Testform);
    // Not beside the main window: where the longest cascade fits.
    QTest::newRow("narrow screen: right of the button, from the top")
        << QRect(0, 0, 1024, 768) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25) << Testform
        << QRect(QPoint(97, 0), Testform);
    QTest::newRow("main window centred on 1600x1000: right of the button, from the top")
        << QRect(0, 0, 1600, 1000) << QRect(485, 266, 630, 467) << QRect(500, 306, 75, 25) << Framed
        << QRect(QPoint(583, 0), Framed);
    QTest::newRow("panel at the top, framed main window")
        << QRect(0, 32, 1920, 1048) << QRect(100, 60, 640, 475) << QRect(120, 106, 75, 25) << Testform
        << QRect(QPoint(748, 60), Testform);
    QTest::newRow("screen smaller than a test window")
        << QRect(0, 0, 800, 600) << QRect(0, 0, 628, 442) << QRect(14, 16, 75, 25) << Testform
        << QRect(QPoint(0, 49), Testform);

    // Neither beside the main window nor below the button is room enough.
    QTest::newRow("800x480: lower, below the button") << QRect(0, 0, 800, 480) << QRect(0, 0, 628, 442)
                                                      << QRect(14, 16, 75, 25) << Testform << QRect(0, 49, 841, 431);
    QTest::newRow("1024x768, main window at y=400: right of the button")
        << QRect(0, 0, 1024, 768) << QRect(0, 400, 628, 442) << QRect(14, 416, 75, 25) << Testform
        << QRect(QPoint(97, 0), Testform);
    // Little room on the right: the cascade goes on down from its left edge
    // instead of stacking windows on one left edge at the screen's border.
    QTest::newRow("1600x1000, framed: the cascade turns at the right edge")
        << QRect(0, 0, 1600, 1000) << QRect(0, 0, 640, 476) << QRect(20, 46, 75, 25) << Framed
        << QRect(QPoint(648, 0), Framed);
    QTest::newRow("1920x1080, main window at 1280,560: left of it")
        << QRect(0, 0, 1920, 1080) << QRect(1280, 560, 640, 476) << QRect(1300, 606, 75, 25) << Framed
        << QRect(QPoint(0, 0), Framed);
}

void TestPlacement::placesTestforms()
{
    QFETCH(QRect, available);
    QFETCH(QRect, main);
    QFETCH(QRect, button);
    QFETCH(QSize, size);
    QFETCH(QRect, first);

    QCOMPARE(KX_TestformPlace(available, main, button, size, MinHeight, 0, Step), first);
    const int roomRight = available.right() - first.right();
    QRect before;
    for (int i = 0; i < 40; ++i) {
        const QRect place = KX_TestformPlace(available, main, button, size, MinHeight, i, Step);
        QVERIFY2(!place.intersects(button), qPrintable(QStringLiteral("window %1 covers the button").arg(i)));
        QVERIFY(place.height() >= MinHeight && place.height() <= size.height());
        QCOMPARE(place.width(), size.width());
        if (place.width() <= available.width() && place.height() <= available.height())
            QVERIFY2(available.contains(place), qPrintable(QStringLiteral("window %1 leaves the screen").arg(i)));
        // Within a cascade each window starts a step below the one before, so
        // the caption of that one stays visible; a new cascade starts half a
        // step off the one before.
        if (i > 0 && place.top() > before.top()) {
            QVERIFY(place.top() >= before.top() + Step / 2);
            if (roomRight >= Step)
                QVERIFY2(place.left() != before.left(),
                         qPrintable(QStringLiteral("windows %1 and %2 stand on one left edge").arg(i - 1).arg(i)));
        } else if (i > 0)
            QVERIFY2(place.topLeft() != before.topLeft(), "a new cascade hides the window before it");
        before = place;
    }
}

QTEST_GUILESS_MAIN(TestPlacement)
#include "tst_placement.moc"
