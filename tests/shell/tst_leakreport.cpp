// The end-of-program memory report: reading LeakSanitizer's report, and the
// check itself in a build that carries it.

#include "uKX_Msg_LeakReport.h"
#include "uKX_Msg_Mainform.h"

#include <QApplication>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/ptrace.h>
#include <unistd.h>

namespace {

const char *const SampleReport = R"(
=================================================================
==4955==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 2 object(s) allocated from:
    #0 0x7f0932a13545 in __interceptor_malloc ../../../../src/libsanitizer/lsan/lsan_interceptors.cpp:75
    #1 0x55eaee34c183 in TKX_Cache::Grow() /src/standin/cache.cpp:7
    #2 0x55eaee34c1a5 in main /src/main.cpp:8

Indirect leak of 4242 byte(s) in 1 object(s) allocated from:
    #0 0x7f0932a13545 in operator new(unsigned long) ../../../../src/libsanitizer/lsan/lsan_interceptors.cpp:230
    #1 0x7f09aa000010  (/usr/lib/libsomething.so+0x1234)

Direct leak of 8 byte(s) in 1 object(s) allocated from:
    #0 0x7f0932a13545 in __interceptor_malloc ../../../../src/libsanitizer/lsan/lsan_interceptors.cpp:75

SUMMARY: LeakSanitizer: 4314 byte(s) leaked in 4 allocation(s).
)";

void *volatile Sink;

__attribute__((noinline)) void LeakOneBlock()
{
    // On a thread of its own, so that no stale copy of the pointer stays in a
    // register or stack slot that the check still scans.
    std::thread([] {
        Sink = std::malloc(4242);
        Sink = nullptr;
    }).join();
}

// The child of leakCheckIsSkippedUnderATracer: traced by its parent, as under
// gdb or strace, it leaks a block and runs the report.
int RunTracedChild()
{
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        std::perror("PTRACE_TRACEME");
        return 3;
    }
    LeakOneBlock();
    const bool shown = KX_ReportMemoryLeaks([](const QString &, const QString &, const QString &) {});
    return shown ? 4 : 0;
}

} // namespace

class TestLeakReport : public QObject
{
    Q_OBJECT

private slots:
    void parsesBlocksAndPlaces();
    void formatsLargestFirst();
    void cleanRunReportsNothing();
    void leakedBlockIsReported();
    void tracerIsNamed_data();
    void tracerIsNamed();
    void leakCheckIsSkippedUnderATracer();
};

void TestLeakReport::parsesBlocksAndPlaces()
{
    const QList<TKX_LeakBlock> leaks = KX_ParseLeakReport(QString::fromUtf8(SampleReport));
    QCOMPARE(leaks.size(), 3);
    QCOMPARE(leaks[0].Bytes, 64);
    QCOMPARE(leaks[0].Blocks, 2);
    QVERIFY(leaks[0].Direct);
    QCOMPARE(leaks[0].AllocatedAt, (QStringList{"TKX_Cache::Grow() /src/standin/cache.cpp:7", "main /src/main.cpp:8"}));
    QVERIFY(!leaks[1].Direct);
    QCOMPARE(leaks[1].AllocatedAt, QStringList{"/usr/lib/libsomething.so+0x1234"});
    QVERIFY(leaks[2].AllocatedAt.isEmpty());
    QVERIFY(KX_ParseLeakReport(QString()).isEmpty());
}

void TestLeakReport::formatsLargestFirst()
{
    const QString text = KX_FormatLeakReport(KX_ParseLeakReport(QString::fromUtf8(SampleReport)));
    QVERIFY2(text.startsWith(QLatin1String("The program ended with 4314 byte(s) in 4 block(s)")), qPrintable(text));
    const qsizetype big = text.indexOf(QLatin1String("4242 byte(s) in 1 block(s), reached only from other leaked"));
    const qsizetype mid = text.indexOf(QLatin1String("64 byte(s) in 2 block(s), allocated at:\n    TKX_Cache::Grow()"));
    const qsizetype small = text.indexOf(QLatin1String("8 byte(s) in 1 block(s), allocated at an unknown place"));
    QVERIFY2(big > 0 && mid > big && small > mid, qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("__interceptor_")));
}

void TestLeakReport::cleanRunReportsNothing()
{
    if (!KX_LeakCheckAvailable())
        QSKIP("built without the leak check");
    // Windows and Qt's caches come and go; what stays reachable is no leak.
    auto *main = new TMainform;
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    delete main;
    const QString report = KX_RunLeakCheck();
    QVERIFY2(report.isEmpty(), qPrintable(report));
    bool shown = false;
    QVERIFY(!KX_ReportMemoryLeaks([&](const QString &, const QString &, const QString &) { shown = true; }));
    QVERIFY(!shown);
}

void TestLeakReport::leakedBlockIsReported()
{
    if (!KX_LeakCheckAvailable())
        QSKIP("built without the leak check");
    LeakOneBlock();
    QString caption, text;
    QVERIFY(KX_ReportMemoryLeaks([&](const QString &aCaption, const QString &aText, const QString &) {
        caption = aCaption;
        text = aText;
    }));
    QCOMPARE(caption, QStringLiteral("Unexpected Memory Leak"));
    QVERIFY2(text.contains(QLatin1String("4242 byte(s) in 1 block(s), allocated at:")), qPrintable(text));
    QVERIFY2(text.contains(QLatin1String("LeakOneBlock")), qPrintable(text));
}

void TestLeakReport::tracerIsNamed_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("tracer");
    const QByteArray self = QByteArray::number(qint64(getpid()));
    const QString comm = QCoreApplication::applicationFilePath().section(u'/', -1).left(15);
    QTest::newRow("untraced") << QByteArray("Name:\tx\nTracerPid:\t0\nUid:\t0\n") << QString();
    QTest::newRow("no such line") << QByteArray("Name:\tx\n") << QString();
    QTest::newRow("traced") << QByteArray("Name:\tx\nTracerPid:\t" + self + "\nUid:\t0\n")
                            << QStringLiteral("%1, process %2").arg(comm, QString::fromLatin1(self));
    QTest::newRow("tracer gone") << QByteArray("TracerPid:\t2147483646\n") << QStringLiteral("process 2147483646");
}

void TestLeakReport::tracerIsNamed()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, tracer);
    QCOMPARE(KX_TracerOf(status), tracer);
}

void TestLeakReport::leakCheckIsSkippedUnderATracer()
{
    if (!KX_LeakCheckAvailable())
        QSKIP("built without the leak check");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX_LEAKREPORT_TRACED_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    // LeakSanitizer under a tracer ends the process with exit code 23.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("exit code %1: %2").arg(child.exitCode()).arg(err)));
    QVERIFY2(err.contains(QLatin1String("skipped the memory leak check: the program runs under a tracer")),
             qPrintable(err));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("KX_LEAKREPORT_TRACED_CHILD")) {
        QCoreApplication app(argc, argv);
        return RunTracedChild();
    }
    QApplication app(argc, argv);
    TestLeakReport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_leakreport.moc"
