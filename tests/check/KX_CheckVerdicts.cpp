// KX_CheckVerdicts: runs KX_MsgClient_Check on one library and checks its
// verdicts: exactly the expected cases fail or skip, every selected case has one
// line, the summary and the exit status agree with them, the JUnit file is
// well-formed and says the same, and the run ends within its time limits.
//
//   KX_CheckVerdicts TOOL [--library PATH | --on-search-path PATH | --elf 32|aarch64|text]
//       [--fail ID,...] [--skip ID,...] [--reason ID=REGEX]... [--output ID=REGEX]... [--library-line REGEX]
//       [--exit N --stderr REGEX] [--bench N [--bench-says REGEX]] [--timeout S] [--strict] [--no-ld-path]
//       [--arg ARG]...
//       [-- CASE...]
//
// --arg passes one more argument to the tool.
//
// A FAIL line must end by citing the promise that --list names for the case.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>

namespace {

// Runs the check tool as a child process and compares its output with what the command line
// expects. After reading the options, main prepares the environment and the library, then takes
// one of three routes: a benchmark, a run that must end with a given status without passing cases,
// or a full run. The full route first asks for the case list, which tells how each verdict line
// must look, then compares the report, the exit status and the JUnit file. Check records a failure
// and lets the run go on, so one run can show several.
struct TRun
{
    // Stays -1 for a crashed or killed process, so it cannot be mistaken for a normal status.
    int Exit = -1;
    QString Out;
    QString Err;
    double Seconds = 0;
};

// One verdict, in the same shape whether it comes from the report or from the JUnit file, so the
// two can be compared field by field. Text is the reason after the title and may be empty.
struct TLine
{
    QString Status;
    QString Text;
};

// Set by Check and never cleared; it decides the exit status on each route through main.
bool GFailed = false;

// Does not stop the program, so code after a failed check must still cope with the state that
// failed it, such as an empty list of lines.
void Check(bool aOk, const QString &aWhat)
{
    if (!aOk) {
        fprintf(stderr, "FAILED: %s\n", qPrintable(aWhat));
        GFailed = true;
    }
}

TRun Run(const QString &aTool, const QStringList &aArgs, const QProcessEnvironment &aEnv, int aLimitMs)
{
    TRun run;
    QProcess process;
    process.setProcessEnvironment(aEnv);
    QElapsedTimer timer;
    timer.start();
    process.start(aTool, aArgs);
    // This is also false when the tool could not be started, so that too counts as a failed check.
    if (!process.waitForFinished(aLimitMs)) {
        process.kill();
        // Waits for the killed process to be gone before its status and remaining output are read.
        process.waitForFinished();
        Check(false, QStringLiteral("%1 %2 did not end in %3 ms").arg(aTool, aArgs.join(' ')).arg(aLimitMs));
    }
    run.Seconds = timer.elapsed() / 1000.0;
    run.Exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.Out = QString::fromUtf8(process.readAllStandardOutput());
    run.Err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A file that is an ELF header of another architecture, or no ELF at all.
QString MakeForeignFile(const QString &aDir, const QString &aKind)
{
    // 64 bytes is the length of a 64-bit ELF header; fields not set below stay zero.
    QByteArray bytes(64, '\0');
    if (aKind == QLatin1String("text")) {
        // The assignment replaces the whole array, so the text file carries no zero padding.
        bytes = "this is a text file, not a library\n";
    } else {
        const bool is32 = aKind == QLatin1String("32");
        // The literal is split because a hex escape takes in all hex digits that follow, and the E
        // of ELF is one.
        bytes.replace(0, 4,
                      "\x7f"
                      "ELF");
        bytes[4] = is32 ? 1 : 2;          // EI_CLASS
        bytes[5] = 1;                     // little-endian
        bytes[6] = 1;                     // EV_CURRENT
        bytes[16] = 3;                    // ET_DYN
        // The field is two bytes, low byte first. Both values fit in the low byte, so byte 19 can
        // stay zero.
        bytes[18] = is32 ? 3 : char(183); // EM_386 or EM_AARCH64
    }
    const QString path = aDir + QStringLiteral("/libKX_MsgClient.so");
    QFile file(path);
    // The file is flushed and closed when this function returns, before the tool is started on it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        Check(false, QStringLiteral("cannot write %1").arg(path));
    return path;
}

// testcase name -> failure/skipped/passed and the message, from the JUnit file.
QMap<QString, TLine> ReadJUnit(const QString &aPath, QMap<QString, int> &aCounts)
{
    QMap<QString, TLine> out;
    QFile file(aPath);
    Check(file.open(QIODevice::ReadOnly), QStringLiteral("no JUnit file %1").arg(aPath));
    QXmlStreamReader xml(&file);
    // The elements inside a testcase carry no name of their own, so the latest testcase name says
    // where they belong.
    QString current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto attributes = xml.attributes();
            if (xml.name() == QLatin1String("testsuite")) {
                for (const char *name : {"tests", "failures", "skipped"})
                    aCounts[QLatin1String(name)] = attributes.value(QLatin1String(name)).toInt();
            } else if (xml.name() == QLatin1String("testcase")) {
                current = attributes.value(QLatin1String("name")).toString();
                // A case counts as passed until a failure, error or skipped element inside it
                // replaces this entry.
                out[current] = {QStringLiteral("PASS"), QString()};
            } else if (xml.name() == QLatin1String("failure")) {
                out[current] = {QStringLiteral("FAIL"), attributes.value(QLatin1String("message")).toString()};
            } else if (xml.name() == QLatin1String("error")) {
                out[current] = {QStringLiteral("ERROR"), attributes.value(QLatin1String("message")).toString()};
            } else if (xml.name() == QLatin1String("skipped")) {
                out[current] = {QStringLiteral("SKIP"), attributes.value(QLatin1String("message")).toString()};
            } else if (xml.name() == QLatin1String("system-out")) {
                // Only the text is set; the status found so far stays.
                out[current].Text = xml.readElementText();
            }
        }
    }
    // The loop also ends on a parse error, since atEnd is then true, so only this check tells a
    // broken or cut-off file from a complete one.
    Check(!xml.hasError(),
          QStringLiteral("the JUnit file is not well-formed: %1 at line %2")
              .arg(xml.errorString())
              .arg(xml.lineNumber()));
    return out;
}

// Empty parts and duplicates vanish. An option that was not given yields the empty set, which
// means that no such case is expected.
QSet<QString> IdSet(const QString &aList)
{
    QSet<QString> out;
    for (const QString &id : aList.split(',', Qt::SkipEmptyParts))
        out.insert(id);
    return out;
}

// The order of a QSet can differ between runs, so the ids are sorted to keep the messages stable.
QString Sorted(const QSet<QString> &aSet)
{
    QStringList list(aSet.begin(), aSet.end());
    list.sort();
    return list.join(',');
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        fprintf(stderr, "usage: KX_CheckVerdicts TOOL [options] [-- CASE...]\n");
        return 2;
    }
    const QString tool = args.takeFirst();
    QString library, searchPath, elf, fail, skip, libraryLine, stderrPattern;
    QMap<QString, QString> reasons;
    QMap<QString, QString> outputs; // id -> a pattern of the case's last output, shown under its line
    // -1 means that --exit was not given, as 0 is a status one may expect.
    int expectedExit = -1;
    int bench = 0;
    QString benchSays; // a pattern the figures must match
    double timeout = 10;
    bool noLdPath = false;
    bool strict = false;
    QStringList cases, extra;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        // Takes the next argument off the list. At the end of the list it yields an empty string,
        // which the numeric options read as 0.
        const auto value = [&] { return args.isEmpty() ? QString() : args.takeFirst(); };
        if (arg == QLatin1String("--library"))
            library = value();
        else if (arg == QLatin1String("--on-search-path"))
            searchPath = value();
        else if (arg == QLatin1String("--elf"))
            elf = value();
        else if (arg == QLatin1String("--fail"))
            fail = value();
        else if (arg == QLatin1String("--skip"))
            skip = value();
        else if (arg == QLatin1String("--library-line"))
            libraryLine = value();
        else if (arg == QLatin1String("--stderr"))
            stderrPattern = value();
        else if (arg == QLatin1String("--exit"))
            expectedExit = value().toInt();
        else if (arg == QLatin1String("--bench"))
            bench = value().toInt();
        else if (arg == QLatin1String("--bench-says"))
            benchSays = value();
        else if (arg == QLatin1String("--timeout"))
            timeout = value().toDouble();
        else if (arg == QLatin1String("--no-ld-path"))
            noLdPath = true;
        else if (arg == QLatin1String("--strict"))
            strict = true;
        else if (arg == QLatin1String("--arg"))
            extra << value();
        else if (arg == QLatin1String("--output")) {
            const QString pair = value();
            // Only the first '=' separates, so the pattern may contain more: "c1=a=b" gives the id
            // c1 and the pattern "a=b". A repeated id keeps its last pattern.
            outputs[pair.section('=', 0, 0)] = pair.section('=', 1);
        } else if (arg == QLatin1String("--reason")) {
            const QString pair = value();
            reasons[pair.section('=', 0, 0)] = pair.section('=', 1);
        } else if (arg == QLatin1String("--")) {
            // Everything after "--" is a case, even if it looks like an option; emptying args ends
            // the loop.
            cases = args;
            args.clear();
        } else {
            fprintf(stderr, "unknown option %s\n", qPrintable(arg));
            return 2;
        }
    }

    // The folder is deleted when main returns, so it outlives each run that uses a file in it.
    QTemporaryDir temp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The stand-in's own switches would change its verdicts.
    for (const QString &key : env.keys()) {
        // keys() returned a separate list, so removing entries from env does not disturb the loop.
        if (key.startsWith(QLatin1String("KX_MSGCLIENT_")))
            env.remove(key);
    }
    // This comes before the search path is set, so with both options the variable holds just the
    // temporary folder.
    if (noLdPath)
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    if (!searchPath.isEmpty()) {
        // As a user drops their library on the search path: named as the program expects.
        const QString copy = temp.path() + QStringLiteral("/libKX_MsgClient.so");
        Check(QFile::copy(searchPath, copy), QStringLiteral("cannot copy %1").arg(searchPath));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), temp.path());
        // The canonical path is used because the temporary folder may be reached through a
        // symbolic link. Escaping makes dots and the like literal, and a pattern given with
        // --library-line takes precedence.
        if (libraryLine.isEmpty())
            libraryLine =
                QRegularExpression::escape(QStringLiteral("Library: ") + QDir(temp.path()).canonicalPath()) + "/";
    }
    if (!elf.isEmpty())
        library = MakeForeignFile(temp.path(), elf);

    QStringList toolArgs;
    if (!library.isEmpty())
        toolArgs << QStringLiteral("--library") << library;
    toolArgs << QStringLiteral("--timeout") << QString::number(timeout);
    if (strict)
        toolArgs << QStringLiteral("--strict");
    toolArgs << extra;
    if (bench > 0) {
        // A benchmark has a fixed limit of five minutes, independent of --timeout.
        const TRun run = Run(
            tool,
            toolArgs + QStringList{QStringLiteral("--bench"), QStringLiteral("--bench-count"), QString::number(bench)},
            env, 300000);
        printf("%s", qPrintable(run.Out));
        Check(run.Exit == 0, QStringLiteral("--bench ended with %1: %2").arg(run.Exit).arg(run.Err));
        // Only the presence of these labels is checked; the figures themselves are tested by
        // --bench-says alone.
        for (const char *figure : {"floor (cv ping-pong)", "1 listener", "10 listeners (last)", "Ratio to the floor",
                                   "deliveries/s", "messages/s", "Spread: each run's p50 and p99", "The floor: "})
            Check(run.Out.contains(QLatin1String(figure)), QStringLiteral("--bench printed no \"%1\"").arg(figure));
        if (!benchSays.isEmpty())
            Check(QRegularExpression(benchSays).match(run.Out).hasMatch(),
                  QStringLiteral("--bench printed nothing that matches %1").arg(benchSays));
        return GFailed ? 1 : 0;
    }

    const QString junit = temp.path() + QStringLiteral("/report.xml");
    if (expectedExit >= 0) {
        // With the default timeout of 10 s the limit is 20 s, and Run kills the tool at that same
        // point.
        const double limit = timeout + 10;
        const TRun run = Run(tool, toolArgs + cases, env, int(limit * 1000));
        fprintf(stderr, "%s", qPrintable(run.Err));
        Check(run.Seconds <= limit, QStringLiteral("the run took %1 s, more than %2 s").arg(run.Seconds).arg(limit));
        Check(run.Exit == expectedExit, QStringLiteral("exit status %1, expected %2").arg(run.Exit).arg(expectedExit));
        // Without --stderr the pattern is empty and matches whatever was printed.
        Check(QRegularExpression(stderrPattern).match(run.Err).hasMatch(),
              QStringLiteral("stderr does not match %1").arg(stderrPattern));
        Check(!run.Out.contains(QLatin1String("PASS ")), QStringLiteral("cases ran although they should not"));
        return GFailed ? 1 : 0;
    }

    // The list is asked for with the same cases as the real run, so ids holds the selected ones in
    // the order in which their verdicts must appear.
    const TRun list = Run(tool, QStringList{QStringLiteral("--list")} + cases, env, 10000);
    // "id  kind  title", then indented the promises the case checks, and a
    // mark in brackets for a case that only a library throwing exceptions passes.
    // A blank line ends the cases.
    QStringList ids;
    QMap<QString, QString> titles;
    QMap<QString, QStringList> cited;
    for (const QString &line : list.Out.section(QStringLiteral("\n\n"), 0, 0).split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(' ')) {
            // An indented line belongs to the id above it; one before the first id has no owner
            // and is dropped.
            if (!ids.isEmpty() && !line.trimmed().startsWith('['))
                cited[ids.last()] << line.trimmed();
            continue;
        }
        const QString id = line.section(' ', 0, 0);
        ids << id;
        // For "c1  core  Loads", cutting the id and trimming leaves "core  Loads"; dropping the
        // first word then leaves "Loads".
        titles[id] = line.mid(id.size()).trimmed().section(' ', 1).trimmed();
    }
    Check(list.Exit == 0 && !ids.isEmpty(), QStringLiteral("--list failed: %1").arg(list.Err));

    // Each case has its own limit; the load check and the process start-ups come on top.
    const double limit = ids.size() * timeout + 10;
    // The process is killed 30 s after the limit checked below. Five cases of 10 s give a limit of
    // 60 s and a kill at 90 s, so a run that is a little late still delivers a report to compare.
    const TRun run =
        Run(tool, toolArgs + QStringList{QStringLiteral("--junit"), junit} + cases, env, int(limit * 1000) + 30000);
    printf("%s", qPrintable(run.Out));
    fprintf(stderr, "%s", qPrintable(run.Err));
    Check(run.Seconds <= limit, QStringLiteral("the run took %1 s, more than %2 s").arg(run.Seconds).arg(limit));

    QStringList lines = run.Out.split('\n', Qt::SkipEmptyParts);
    Check(!lines.isEmpty() && lines.first().startsWith(QLatin1String("Library: ")),
          QStringLiteral("no Library line first"));
    if (!libraryLine.isEmpty() && !lines.isEmpty())
        Check(QRegularExpression(libraryLine).match(lines.first()).hasMatch(),
              QStringLiteral("\"%1\" does not match %2").arg(lines.first(), libraryLine));
    // With the Library line gone, the line at index i should be the verdict of ids[i].
    if (!lines.isEmpty())
        lines.removeFirst();
    // Indented lines under a verdict are the case's last output: kept apart.
    QStringList shown;
    QList<QStringList> under;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("    ")) && !under.isEmpty()) {
            // The mark is six characters long and is cut off; other indented lines are left out.
            if (line.startsWith(QLatin1String("    | ")))
                under.last() << line.mid(6);
            continue;
        }
        shown << line;
        // One list is added for each line kept, so shown and under share their indexes.
        under << QStringList();
    }
    lines = shown;

    // One line per case, in the list's order, then the summary.
    QMap<QString, TLine> verdicts;
    QMap<QString, int> counts;
    for (int i = 0; i < ids.size(); ++i) {
        // A missing line is taken as empty and fails the check below instead of being read out of
        // range.
        const QString line = i < lines.size() ? lines[i] : QString();
        const QString status = line.section(' ', 0, 0);
        const QString head = status + ' ' + ids[i] + ' ' + titles[ids[i]];
        const bool known = status == QLatin1String("PASS") || status == QLatin1String("FAIL")
            || status == QLatin1String("SKIP") || status == QLatin1String("ERROR");
        if (status == QLatin1String("FAIL")) {
            const QStringList promises = cited.value(ids[i]);
            // The tool must name a promise that --list gave for this very case; one of several is
            // enough.
            Check(std::any_of(promises.begin(), promises.end(),
                              [&](const QString &p) { return line.endsWith(" (breaks " + p + ")"); }),
                  QStringLiteral("the FAIL line of %1 cites none of %2").arg(ids[i], promises.join(" | ")));
        }
        // After the title the line must end or go on with ": ". Otherwise a case titled "Loads"
        // would accept a line that says "Loads twice".
        Check(known && line.startsWith(head)
                  && (line.size() == head.size() || line.mid(head.size(), 2) == QLatin1String(": ")),
              QStringLiteral("line %1 \"%2\" is not the verdict of %3").arg(i + 1).arg(line, ids[i]));
        // Skips the two characters of ": "; for a line without a reason this lies past the end and
        // gives an empty text.
        verdicts[ids[i]] = {status, line.mid(head.size() + 2)};
        if (outputs.contains(ids[i])) {
            const QString text = i < under.size() ? under[i].join('\n') : QString();
            Check(QRegularExpression(outputs[ids[i]]).match(text).hasMatch(),
                  QStringLiteral("the output shown under %1, \"%2\", does not match %3")
                      .arg(ids[i], text, outputs[ids[i]]));
        }
        // An unknown status is counted under its own name and so does not enter the summary, but
        // it has already failed the check above.
        ++counts[status];
    }
    QString summary = QStringLiteral("%1 passed, %2 failed, %3 skipped")
                          .arg(counts.value(QStringLiteral("PASS")))
                          .arg(counts.value(QStringLiteral("FAIL")))
                          .arg(counts.value(QStringLiteral("SKIP")));
    if (counts.value(QStringLiteral("ERROR")) > 0)
        summary += QStringLiteral(", %1 errors").arg(counts.value(QStringLiteral("ERROR")));
    // The exact count rules out extra lines between the verdicts and the summary, and it ensures
    // that last() has a line to return.
    Check(lines.size() == ids.size() + 1 && lines.last() == summary,
          QStringLiteral("the last line is not \"%1\"").arg(summary));

    QSet<QString> failed, skipped;
    for (auto it = verdicts.cbegin(); it != verdicts.cend(); ++it) {
        // An ERROR cannot be declared as expected, unlike a failure or a skip.
        Check(it->Status != QLatin1String("ERROR"),
              QStringLiteral("the tool failed in %1: %2").arg(it.key(), it->Text));
        if (it->Status == QLatin1String("FAIL"))
            failed.insert(it.key());
        if (it->Status == QLatin1String("SKIP"))
            skipped.insert(it.key());
    }
    // Comparing whole sets catches an unexpected failure as well as an expected one that did not
    // happen, including an id that was not among the selected cases.
    Check(failed == IdSet(fail), QStringLiteral("failed: %1, expected: %2").arg(Sorted(failed), Sorted(IdSet(fail))));
    Check(skipped == IdSet(skip),
          QStringLiteral("skipped: %1, expected: %2").arg(Sorted(skipped), Sorted(IdSet(skip))));
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it) {
        // value() gives an empty text for an id without a verdict and adds no entry to the map.
        Check(QRegularExpression(it.value()).match(verdicts.value(it.key()).Text).hasMatch(),
              QStringLiteral("the reason of %1, \"%2\", does not match %3")
                  .arg(it.key(), verdicts.value(it.key()).Text, it.value()));
    }
    // Failed cases alone call for status 1; skipped ones leave the expected status at 0.
    Check(run.Exit == (failed.isEmpty() ? 0 : 1), QStringLiteral("exit status %1").arg(run.Exit));

    QMap<QString, int> junitCounts;
    const QMap<QString, TLine> reported = ReadJUnit(junit, junitCounts);
    // The totals are compared separately because they are attributes written next to the cases,
    // which could disagree with them.
    Check(junitCounts.value(QStringLiteral("tests")) == ids.size()
              && junitCounts.value(QStringLiteral("failures")) == failed.size()
              && junitCounts.value(QStringLiteral("skipped")) == skipped.size(),
          QStringLiteral("the JUnit counts differ from the report"));
    for (const QString &id : ids) {
        // Status and reason must both be the same as in the report, so a pass with a note needs
        // that note in the file as well.
        Check(reported.contains(id) && reported[id].Status == verdicts[id].Status
                  && reported[id].Text == verdicts[id].Text,
              QStringLiteral("the JUnit file says %1 \"%2\" for %3")
                  .arg(reported.value(id).Status, reported.value(id).Text, id));
    }
    return GFailed ? 1 : 0;
}
