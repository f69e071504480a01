#include "uKX_Msg_LeakReport.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#if defined(KX_LEAK_CHECK)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include "KX_LsanSuppressions.h"

extern "C" {
// The program runs the check itself, once its windows are gone, rather than
// at exit; long-lived caches are still reachable then and are not reported.
__attribute__((visibility("default"), used)) const char *__lsan_default_options()
{
    return "leak_check_at_exit=0:print_suppressions=0";
}

// Blocks that system libraries keep until exit by design: shell/lsan.supp.
__attribute__((visibility("default"), used)) const char *__lsan_default_suppressions()
{
    return KLsanSuppressions;
}
}
#endif

namespace {

const QString LeakCaption = QStringLiteral("Unexpected Memory Leak");
constexpr int MaxListed = 20;
constexpr int MaxFrames = 6;

bool IsAllocatorFrame(const QString &aFrame)
{
    return aFrame.contains(QLatin1String("__interceptor_")) || aFrame.contains(QLatin1String("libsanitizer"))
        || aFrame.contains(QLatin1String("compiler-rt")) || aFrame.contains(QLatin1String("liblsan"))
        || aFrame.contains(QLatin1String("libasan"));
}

} // namespace

QList<TKX_LeakBlock> KX_ParseLeakReport(const QString &aReport)
{
    static const QRegularExpression head(
        QStringLiteral(R"(^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:)"));
    static const QRegularExpression frame(QStringLiteral(R"(^\s*#\d+ 0x[0-9a-fA-F]+ in (.+)$)"));
    static const QRegularExpression bareFrame(QStringLiteral(R"(^\s*#\d+ 0x[0-9a-fA-F]+\s+\((.+)\)$)"));

    QList<TKX_LeakBlock> leaks;
    TKX_LeakBlock *current = nullptr;
    for (const QString &line : aReport.split(u'\n')) {
        if (const auto m = head.match(line); m.hasMatch()) {
            TKX_LeakBlock block;
            block.Direct = m.captured(1) == QLatin1String("Direct");
            block.Bytes = m.captured(2).toLongLong();
            block.Blocks = m.captured(3).toLongLong();
            leaks.append(block);
            current = &leaks.last();
            continue;
        }
        if (!current)
            continue;
        QRegularExpressionMatch m = frame.match(line);
        if (!m.hasMatch())
            m = bareFrame.match(line);
        if (!m.hasMatch()) {
            if (line.trimmed().isEmpty())
                current = nullptr;
            continue;
        }
        const QString where = m.captured(1).trimmed();
        if (!IsAllocatorFrame(where))
            current->AllocatedAt.append(where);
    }
    return leaks;
}

QString KX_FormatLeakReport(const QList<TKX_LeakBlock> &aLeaks)
{
    QList<TKX_LeakBlock> sorted = aLeaks;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TKX_LeakBlock &a, const TKX_LeakBlock &b) { return a.Bytes > b.Bytes; });
    qint64 totalBytes = 0, totalBlocks = 0;
    for (const TKX_LeakBlock &b : sorted)
        totalBytes += b.Bytes, totalBlocks += b.Blocks;

    QString text = QStringLiteral("The program ended with %1 byte(s) in %2 block(s) that were never freed:\n")
                       .arg(totalBytes)
                       .arg(totalBlocks);
    int listed = 0;
    for (const TKX_LeakBlock &b : std::as_const(sorted)) {
        if (listed++ == MaxListed) {
            text += QStringLiteral("\n… and %1 more.").arg(sorted.size() - MaxListed);
            break;
        }
        text += QStringLiteral("\n%1 byte(s) in %2 block(s)%3")
                    .arg(b.Bytes)
                    .arg(b.Blocks)
                    .arg(b.Direct ? QString() : QStringLiteral(", reached only from other leaked blocks"));
        if (b.AllocatedAt.isEmpty()) {
            text += QStringLiteral(", allocated at an unknown place");
            continue;
        }
        text += QStringLiteral(", allocated at:");
        for (const QString &f : b.AllocatedAt.mid(0, MaxFrames))
            text += QStringLiteral("\n    ") + f;
    }
    return text;
}

bool KX_LeakCheckAvailable()
{
#if defined(KX_LEAK_CHECK)
    return true;
#else
    return false;
#endif
}

QString KX_TracerOf(const QByteArray &aProcStatus)
{
    static const QRegularExpression tracer(QStringLiteral(R"(^TracerPid:\s*(\d+)\s*$)"),
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = tracer.match(QString::fromLatin1(aProcStatus));
    if (!m.hasMatch() || m.captured(1).toLongLong() == 0)
        return {};
    const QString pid = m.captured(1);
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid) : QStringLiteral("%1, process %2").arg(name, pid);
}

QString KX_LeakCheckSkipReason()
{
    if (!KX_LeakCheckAvailable())
        return {};
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    const QString tracer = KX_TracerOf(status.readAll());
    if (tracer.isEmpty())
        return {};
    // LeakSanitizer stops the process's threads with ptrace, which a traced
    // process refuses; it would end the program with exit code 23 instead.
    return QStringLiteral("the program runs under a tracer (%1), and LeakSanitizer cannot inspect a traced "
                          "process")
        .arg(tracer);
}

#if defined(KX_LEAK_CHECK)
namespace {

// What the death callback needs, set before the check: it runs inside the
// sanitizer's own end and may use nothing but system calls.
int ReportFd = -1;
int ExitStatus = 0;
char DeathPrefix[512];

void WriteAll(int aFd, const char *aData, size_t aSize)
{
    while (aSize > 0) {
        const ssize_t n = write(aFd, aData, aSize);
        if (n <= 0)
            return;
        aData += n;
        aSize -= size_t(n);
    }
}

// LeakSanitizer ends the process (exit code 23) where it cannot inspect it:
// ptrace refused by a seccomp filter or by the kernel's settings, /proc not
// readable, and whatever else. Its reason is in the report file: say it, and
// end the program as it would have ended.
void LeakCheckDied()
{
    WriteAll(STDERR_FILENO, DeathPrefix, strlen(DeathPrefix));
    if (ReportFd >= 0 && lseek(ReportFd, 0, SEEK_SET) == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(ReportFd, buffer, sizeof buffer)) > 0;)
            WriteAll(STDERR_FILENO, buffer, size_t(n));
    }
    _exit(ExitStatus);
}

} // namespace
#endif

QString KX_RunLeakCheck(int aExitStatus, bool *aLeaked)
{
    if (aLeaked)
        *aLeaked = false;
#if defined(KX_LEAK_CHECK)
    if (!KX_LeakCheckSkipReason().isEmpty())
        return {};
    // The report goes to an anonymous file in memory: nothing is left on disk,
    // however the program ends.
    const int fd = memfd_create("KX_MsgClient_Test-leaks", MFD_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: skipped the memory leak check: no file for its report (%s).\n",
                     qPrintable(QCoreApplication::applicationName()), strerror(errno));
        return {};
    }
    ReportFd = fd;
    ExitStatus = aExitStatus;
    std::snprintf(DeathPrefix, sizeof DeathPrefix,
                  "%s: skipped the memory leak check: LeakSanitizer cannot inspect this process here (a sandbox "
                  "that refuses ptrace, or /proc that cannot be read). It said:\n",
                  qPrintable(QCoreApplication::applicationName()));
    __sanitizer_set_death_callback(&LeakCheckDied);
    // LeakSanitizer closes the descriptor it writes to once it is given another.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(dup(fd))));
    const int leaked = __lsan_do_recoverable_leak_check();
    __sanitizer_set_report_path("stderr");
    __sanitizer_set_death_callback(nullptr);
    ReportFd = -1;
    // Read whether or not it found a leak: what it says without one is no
    // less worth showing.
    QByteArray report;
    if (lseek(fd, 0, SEEK_SET) == 0) {
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            report.append(buffer, n);
    }
    close(fd);
    if (aLeaked)
        *aLeaked = leaked != 0;
    return QString::fromUtf8(report);
#else
    Q_UNUSED(aExitStatus);
    return {};
#endif
}

bool KX_ReportMemoryLeaks(const TKX_LeakReporter &aReporter, int aExitStatus)
{
    if (const QString reason = KX_LeakCheckSkipReason(); !reason.isEmpty()) {
        std::fprintf(stderr, "%s: skipped the memory leak check: %s.\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(reason));
        return false;
    }
    bool leaked = false;
    const QString report = KX_RunLeakCheck(aExitStatus, &leaked);
    if (!leaked) {
        if (!report.trimmed().isEmpty())
            std::fprintf(stderr, "%s: the memory leak check found no leak and said:\n%s\n",
                         qPrintable(QCoreApplication::applicationName()), qPrintable(report.trimmed()));
        return false;
    }
    // A report in a form this parser does not know is still shown, as it stands.
    const QList<TKX_LeakBlock> leaks = KX_ParseLeakReport(report);
    const QString text = leaks.isEmpty() ? report : KX_FormatLeakReport(leaks);
    std::fprintf(stderr, "%s\n%s\n%s\n", qPrintable(LeakCaption), qPrintable(text), qPrintable(report));
    if (aReporter) {
        aReporter(LeakCaption, text, report);
    } else {
        QMessageBox box(QMessageBox::Warning, LeakCaption, text, QMessageBox::Ok);
        box.setDetailedText(report);
        box.exec();
    }
    return true;
}
