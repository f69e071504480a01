// The program as a command: --help and --version answer without a display,
// and without a display the program says so and ends with a clear status
// instead of Qt's abort, leaving nothing behind.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Starts the program as a process of its own for each row of answers_data and checks its exit
// status, both output streams and its temporary folder. A row gives the arguments, the display and
// the library path, then the status and the patterns expected. answers builds the environment from
// the row, so the desktop the test runs on has no say in the result. Library paths go through
// Escaped before they join a pattern, so that a dot in a path matches only a dot.
QString Escaped(const char *aText)
{
    return QRegularExpression::escape(QString::fromUtf8(aText));
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs the two slots by name: the one ending in _data fills the table, and the other
    // runs once for each row.
    void answers_data();
    void answers();
};

void TestCommandLine::answers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("display"); // DISPLAY; empty: unset, and no Wayland either
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("out");         // pattern of stdout
    QTest::addColumn<QString>("err");         // pattern of stderr
    QTest::addColumn<QString>("libraryPath"); // LD_LIBRARY_PATH; empty: unset

    QTest::newRow("--help") << QStringList{"--help"} << QString() << 0
                            << "^Usage: KX_MsgClient_Test \\[--help\\] \\[--version\\].*Exit status: 0"
                            << "^$" << QString();
    QTest::newRow("-h") << QStringList{"-h"} << QString() << 0 << "^Usage: KX_MsgClient_Test "
                        << "^$" << QString();
    // The library that provided KX_MsgClientIntf, whichever the loader found.
    QTest::newRow("--version") << QStringList{"--version"} << QString() << 0
                               << QStringLiteral("^KX_MsgClient_Test 1\\.0\\.0\\.0\\nlibrary: ") + Escaped(KX_STANDIN)
            + "\\n$"
                               << "^$" << QString();
    // The other library's folder is put on the loader's search path, so the path printed has to
    // follow the library really loaded, not one fixed at build time.
    QTest::newRow("--version, another library first")
        << QStringList{"--version"} << QString() << 0
        << QStringLiteral("^KX_MsgClient_Test 1\\.0\\.0\\.0\\nlibrary: ") + Escaped(KX_OTHER) + "\\n$"
        << "^$" << QFileInfo(QStringLiteral(KX_OTHER)).path();
    // Status 2 stands for a bad argument, apart from the 3 of a missing display; 0 lies just below
    // the range allowed.
    QTest::newRow("--leak-exit-status, not a status") << QStringList{"--leak-exit-status=0"} << QString() << 2 << "^$"
                                                      << "--leak-exit-status needs a whole number from 1 to 255, "
                                                         "not \"0\""
                                                      << QString();
    QTest::newRow("--leak-exit-status, no number") << QStringList{"--leak-exit-status"} << QString() << 2 << "^$"
                                                   << "--leak-exit-status needs a whole number" << QString();
    QTest::newRow("no display") << QStringList() << QString() << 3 << "^$"
                                << QStringLiteral("^KX_MsgClient_Test: library: ") + Escaped(KX_STANDIN)
            + "\\n.*KX_MsgClient_Test: no display found \\(DISPLAY is unset, WAYLAND_DISPLAY is "
              "unset\\): the program needs a desktop session\\.\\n.*xvfb-run"
                                << QString();
    QTest::newRow("a display that is not there")
        << QStringList() << QStringLiteral(":4999") << 3 << "^$"
        << "no display found \\(DISPLAY=:4999, WAYLAND_DISPLAY is unset\\)" << QString();
}

void TestCommandLine::answers()
{
    QFETCH(QStringList, args);
    QFETCH(QString, display);
    QFETCH(int, exit);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, libraryPath);

    QTemporaryDir temp; // the program's TMPDIR: what it leaves there stays visible
    QVERIFY(temp.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Whatever the caller's session has set would let the program find a display or another
    // library. WAYLAND_DISPLAY is not put back for any row, which is why the patterns expect it to
    // be unset.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH"})
        env.remove(QLatin1String(name));
    if (!libraryPath.isEmpty())
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryPath);
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(KX_PROGRAM), args);
    // This also fails when the program could not be started at all.
    QVERIFY(program.waitForFinished(30000));
    const QString stdOut = QString::fromUtf8(program.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(program.readAllStandardError());
    // An exit code means something only after a normal exit; an abort ends here as a crash.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exit, qPrintable(QStringLiteral("exit %1: %2").arg(program.exitCode()).arg(stdErr)));
    // The dot also matches line ends, so ".*" can span lines. Without the multiline option, ^
    // stands for the start of the whole output and not of each line.
    const auto matches = [](const QString &aPattern, const QString &aText) {
        return QRegularExpression(aPattern, QRegularExpression::DotMatchesEverythingOption).match(aText).hasMatch();
    };
    QVERIFY2(matches(out, stdOut), qPrintable(stdOut));
    QVERIFY2(matches(err, stdErr), qPrintable(stdErr));
    // Part of Qt's own message when no platform plugin could start, which the program's own
    // message must replace.
    QVERIFY2(!stdErr.contains(QLatin1String("Reinstalling")), qPrintable(stdErr));
    // Hidden entries count too, so a leftover dot file fails the test.
    QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// Uses a QCoreApplication, so the test itself runs without a display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
