#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The memory report at the end of the program. LeakSanitizer tells a leaked
// block (unreachable) from a cache that lives until exit (still reachable), so
// a clean run reports nothing.

struct TKX_LeakBlock
{
    qint64 Bytes = 0;
    qint64 Blocks = 0;
    bool Direct = true;      // not reachable even through another leaked block
    QStringList AllocatedAt; // innermost first; empty where unknown
};

// The leaked blocks of a LeakSanitizer report.
QList<TKX_LeakBlock> KX_ParseLeakReport(const QString &aReport);

// The text of the report: leaked blocks by size, largest first, each with where
// it was allocated where that is known.
QString KX_FormatLeakReport(const QList<TKX_LeakBlock> &aLeaks);

// True when this build carries the leak check.
bool KX_LeakCheckAvailable();

// The tracer named by the "TracerPid" line of a /proc/<pid>/status text, as
// "name, process N", or an empty string when nothing traces the process.
QString KX_TracerOf(const QByteArray &aProcStatus);

// Why the check cannot run now (the program runs under gdb, strace or another
// tracer), or an empty string when it can or is not built in.
QString KX_LeakCheckSkipReason();

// Runs the leak check now and returns what LeakSanitizer wrote (empty when it
// wrote nothing, the check is not built in or is skipped); aLeaked says whether
// it found a leak. Where LeakSanitizer cannot inspect the process after all,
// the process ends here with aExitStatus, after saying why on stderr.
QString KX_RunLeakCheck(int aExitStatus = 0, bool *aLeaked = nullptr);

using TKX_LeakReporter = std::function<void(const QString &aCaption, const QString &aText, const QString &aDetails)>;

// Runs the check and, if anything leaked, shows "Unexpected Memory Leak" (a
// message box unless aReporter is given) and writes the report to stderr; what
// the check says without a leak goes to stderr. When the check cannot run,
// says so and why on stderr, and a check that cannot finish ends the process
// with aExitStatus. Returns whether anything leaked.
bool KX_ReportMemoryLeaks(const TKX_LeakReporter &aReporter = {}, int aExitStatus = 0);
