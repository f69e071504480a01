// The end-of-program memory report: reading LeakSanitizer's report, and the
// check itself in a build that carries it.

#include "uKX_Msg_Application.h"
#include "uKX_Msg_LeakReport.h"
#include "uKX_Msg_Mainform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <cerrno>
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Tests the parsing and layout of leak reports on a fixed sample, and the real check on a block
// leaked on purpose. The same executable is also the child process of its own tests: they start it
// again with an environment variable set, and main then takes a child's path instead of running
// the tests. A child is needed because LeakSanitizer may end the whole process, and because a
// tracer, a seccomp filter or a hidden /proc would stay in force for the tests that follow. The
// child answers through its exit code and stderr, which the parent compares.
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

// The pointer itself is volatile, so the compiler has to carry out both stores and cannot drop the
// allocation as unused.
void *volatile Sink;

// The allocating lambda's symbol contains this function's name, and leakedBlockIsReported looks
// for that name and for the size 4242 in the report.
__attribute__((noinline)) void LeakOneBlock()
{
    // On a thread of its own, so that no stale copy of the pointer stays in a
    // register or stack slot that the check still scans.
    std::thread([] {
        Sink = std::malloc(4242);
        // A global is among the places the check scans for pointers; while the address stood here,
        // the block would count as reachable.
        Sink = nullptr;
    }).join();
}

// The child of leakCheckIsSkippedUnderATracer: traced by its parent, as under
// gdb or strace, it leaks a block and runs the report.
int RunTracedChild()
{
    // Makes the parent test process the tracer. It has to come before the report, which is
    // expected to notice the tracer and skip the check.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        std::perror("PTRACE_TRACEME");
        return 3;
    }
    LeakOneBlock();
    const bool shown = KX_ReportMemoryLeaks([](const QString &, const QString &, const QString &) {});
    // 0 tells the parent that nothing was shown, although a block did leak; 4 means a report was
    // shown, and 3 above that tracing could not be set up.
    return shown ? 4 : 0;
}

// Refuses ptrace to this thread and every process it starts, as Flatpak's and
// other sandboxes' seccomp filters do.
bool RefusePtrace()
{
    // Loads the system call number and compares it with ptrace. If equal, it jumps 0 instructions,
    // to the return that makes the call fail with EPERM; otherwise it jumps 1, to the return that
    // allows it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    // The order matters: without no_new_privs the kernel refuses a filter from a process that
    // lacks privileges.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Hides /proc from this process alone, in a mount namespace of its own.
bool HideProc()
{
    // Each step relies on the one before. The mounts are made private in the new namespace first,
    // since the empty tmpfs laid over /proc could otherwise spread to the rest of the system.
    // Without the right to do this the result is false, and the test is skipped.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// The child of leakCheckThatCannotRun: where the check cannot run, it leaks a
// block and runs the report as the program does at its end. 77: the place
// could not be made here.
int RunHostileChild(const QByteArray &aPlace)
{
    // LeakSanitizer stops the process's threads through ptrace, so with the call refused it cannot
    // scan them.
    if (aPlace == "seccomp" && !RefusePtrace())
        return 77;
    if (aPlace == "no-proc" && !HideProc())
        return 77;
    // "quiet" is the place where the check does run: it has no leak to find, and only the text
    // LeakSanitizer writes is of interest.
    if (aPlace != "quiet")
        LeakOneBlock();
    const bool shown = KX_ReportMemoryLeaks([](const QString &, const QString &, const QString &) {});
    return shown ? 4 : 0;
}

} // namespace

// QtTest runs the slots in the order declared here. cleanRunReportsNothing has to stay ahead of
// leakedBlockIsReported, because the block leaked there stays leaked for the rest of the process
// and would spoil a check that expects none.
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
    void leakCheckThatCannotRun_data();
    void leakCheckThatCannotRun();
    void nothingLeftBehind_data();
    void nothingLeftBehind();
};

// Allocator frames such as __interceptor_malloc and operator new are left out of the places. The
// first block therefore keeps two of its three frames, the second, which has no function name,
// keeps its module and offset, and the third has nothing left. Empty input gives an empty list.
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

// The sample lists 64, 4242 and 8 bytes in that order, and the text must give 4242, 64, 8. The
// heading holds their sums: 4314 bytes, and 2 + 1 + 1 = 4 blocks.
void TestLeakReport::formatsLargestFirst()
{
    const QString text = KX_FormatLeakReport(KX_ParseLeakReport(QString::fromUtf8(SampleReport)));
    QVERIFY2(text.startsWith(QLatin1String("The program ended with 4314 byte(s) in 4 block(s)")), qPrintable(text));
    const qsizetype big = text.indexOf(QLatin1String("4242 byte(s) in 1 block(s), reached only from other leaked"));
    const qsizetype mid = text.indexOf(QLatin1String("64 byte(s) in 2 block(s), allocated at:\n    TKX_Cache::Grow()"));
    const qsizetype small = text.indexOf(QLatin1String("8 byte(s) in 1 block(s), allocated at an unknown place"));
    // A text not found has position -1, so this chain fails for a missing entry as well as for a
    // wrong order.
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
    // The window has to be gone before the check, which looks at what is left after its whole
    // life.
    delete main;
    const QString report = KX_RunLeakCheck();
    QVERIFY2(report.isEmpty(), qPrintable(report));
    bool shown = false;
    // Without a leak the result is false and the callback is not called.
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
    // Linux keeps at most 15 characters of a process name, so a longer file name is cut the same
    // way.
    const QString comm = QCoreApplication::applicationFilePath().section(u'/', -1).left(15);
    QTest::newRow("untraced") << QByteArray("Name:\tx\nTracerPid:\t0\nUid:\t0\n") << QString();
    QTest::newRow("no such line") << QByteArray("Name:\tx\n") << QString();
    // This process stands in as the tracer: it is sure to be running, and its name is known.
    QTest::newRow("traced") << QByteArray("Name:\tx\nTracerPid:\t" + self + "\nUid:\t0\n")
                            << QStringLiteral("%1, process %2").arg(comm, QString::fromLatin1(self));
    // The number is above the highest process ID Linux gives out, so no name can be found and the
    // ID stands alone.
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
    // Sends the child's main to RunTracedChild instead of the tests.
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

void TestLeakReport::leakCheckThatCannotRun_data()
{
    QTest::addColumn<QByteArray>("place");
    QTest::addColumn<QByteArray>("lsanOptions");
    QTest::addColumn<QString>("said"); // on stderr
    QTest::newRow("ptrace refused by a seccomp filter")
        << QByteArray("seccomp") << QByteArray() << QStringLiteral("skipped the memory leak check: LeakSanitizer");
    QTest::newRow("/proc cannot be read")
        << QByteArray("no-proc") << QByteArray() << QStringLiteral("skipped the memory leak check: LeakSanitizer");
    // The higher verbosity makes LeakSanitizer write text even without a leak. That text must be
    // passed on as a remark and not be taken for a leak.
    QTest::newRow("a report without a leak") << QByteArray("quiet") << QByteArray("verbosity=2")
                                             << QStringLiteral("the memory leak check found no leak and said:");
}

void TestLeakReport::leakCheckThatCannotRun()
{
    QFETCH(QByteArray, place);
    QFETCH(QByteArray, lsanOptions);
    QFETCH(QString, said);
    if (!KX_LeakCheckAvailable())
        QSKIP("built without the leak check");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX_LEAKREPORT_HOSTILE_CHILD"), QString::fromLatin1(place));
    if (!lsanOptions.isEmpty())
        env.insert(QStringLiteral("LSAN_OPTIONS"), QString::fromLatin1(lsanOptions));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    // Has to come before the check for exit code 0, or a machine that forbids the filter or the
    // mount would fail the test instead of skipping it.
    if (child.exitCode() == 77)
        QSKIP(qPrintable("this machine cannot make the place: " + err));
    // LeakSanitizer that cannot inspect the process ends it with exit code 23.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("exit code %1: %2").arg(child.exitCode()).arg(err)));
    QVERIFY2(err.contains(said), qPrintable(err));
}

void TestLeakReport::nothingLeftBehind_data()
{
    QTest::addColumn<QString>("runtimeDir"); // "{tmp}" is the child's TMPDIR; "-": not set
    QTest::addColumn<int>("mode");           // of a folder made there; 0: none
    QTest::newRow("XDG_RUNTIME_DIR not set") << QStringLiteral("-") << 0;
    QTest::newRow("XDG_RUNTIME_DIR missing") << QStringLiteral("{tmp}/gone") << 0;
    // Qt wants this folder open to its owner alone, mode 0700, and warns about any other mode;
    // 0755 lets others read it.
    QTest::newRow("XDG_RUNTIME_DIR open to others") << QStringLiteral("{tmp}/open") << 0755;
    QTest::newRow("XDG_RUNTIME_DIR fit for use") << QStringLiteral("{tmp}/fit") << 0700;
}

void TestLeakReport::nothingLeftBehind()
{
    // Started as sudo, ssh or CI start it: the program starts Qt and ends, and
    // its temporary folder is as it was.
    QFETCH(QString, runtimeDir);
    QFETCH(int, mode);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    runtimeDir.replace(QStringLiteral("{tmp}"), tmp.path());
    if (mode != 0) {
        QVERIFY(QDir().mkdir(runtimeDir));
        // Set explicitly, because the mode mkdir gives depends on the umask.
        QVERIFY(chmod(QFile::encodeName(runtimeDir).constData(), mode_t(mode)) == 0);
    }
    // Taken after the row's own folder is made, so that the folder is not counted as left behind.
    const QStringList before = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX_LEAKREPORT_APP_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Removed first, so that the "-" row really runs without it and does not inherit the session's
    // value.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (runtimeDir != u"-")
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err));
    // Qt's warnings about a missing or unfit runtime folder begin with this name; their absence
    // shows that a fit one was in place before Qt looked.
    QVERIFY2(!err.contains(QLatin1String("QStandardPaths")), qPrintable(err));
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

// The child variables are looked at before the tests are set up; a child that got as far as qExec
// would run the whole suite and start children of its own. The two leak children need only a
// QCoreApplication, while the suite needs a QApplication because it shows a real window.
int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("KX_LEAKREPORT_APP_CHILD")) {
        // As the program starts and ends.
        TRuntimeDir runtimeDir;
        TApplication app(argc, argv);
        // Called by hand while the application object still exists; nothingLeftBehind then
        // compares the temporary folder with its earlier state.
        runtimeDir.Remove();
        return 0;
    }
    if (qEnvironmentVariableIsSet("KX_LEAKREPORT_HOSTILE_CHILD")) {
        QCoreApplication app(argc, argv);
        return RunHostileChild(qgetenv("KX_LEAKREPORT_HOSTILE_CHILD"));
    }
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
