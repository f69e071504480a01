// A headless stand-in for the program: test windows' logic against fake views,
// linked like the program, so that LD_LIBRARY_PATH puts the NATS library (or
// any other) under it. Used by the broker tests, which start several of these
// on one or several servers.
//
//   kx_nats_program [--windows N] [--bursts K] [--expect-clients N]
//                   [--unreachable-first] [--wait-ms MS] [--steps DIR]
//                   [--expect-no-reply] [--expect-error TEXT] [--reject-text TEXT]
//
// Each window sends K bursts of ten logins, one after the other, and every
// line must turn "done". --expect-clients: then asks for the client list until
// it names N clients, this one among them, and prints it. --unreachable-first:
// the first login must fail with an error naming the servers; the driver then
// says "unreachable: <error>" on stdout and retries until a server answers.
// --steps DIR: burst b starts once the file DIR/go.<b> exists; the driver then
// says "sent <b>" and, when every line is "done", "done <b> first=<ns> last=<ns>"
// with the wall-clock times (ns since the epoch) of the burst's first and last
// reply, so that a test can kill things in between and time the recovery.
// --expect-error TEXT: the first login must fail with an error that holds TEXT
// (and the servers' URLs); the driver prints it and ends.
// --reject-text TEXT: no message that holds TEXT may reach the program.
// --expect-no-reply: no service runs; every line must still read "Req." once
// the deadline has passed (a reply is never made up).
// --update-then-exit FILE: asks for an update check of FILE, says "asked"
// 300 ms later, while the library may still be hashing it, and ends the process.
//
// Prints "client <id>" and "clients <id>,<id>..." lines; exit 0 when
// everything held, 1 with the reason on stderr.

#include "uKX_DriverSupport.h"
#include "uKX_Msg_NameValue.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_TestFakes.h"
#include "uKX_Msg_TestformLogic.h"
#include "uKX_MsgClientImpl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

struct TArgs
{
    int Windows = 1;
    int Bursts = 1;
    int ExpectClients = 0;
    bool UnreachableFirst = false;
    bool ExpectNoReply = false;
    int WaitMs = 30000;
    QString Steps;
    QString ExpectError;
    QString UpdateThenExit;
    QString RejectText;
};

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}


// Keeps the client-list replies and this client's id, as a listener beside the windows.
class TProbe final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        const QString text = KX_ToQt(aMsgText);
        std::lock_guard<std::mutex> lock(FLock);
        const QString kind = KX_MsgValue(text, u"MsgType").toString();
        if (kind == u"msgLogin" && FClientID.isEmpty())
            FClientID = KX_MsgValue(text, u"FromClientID").toString();
        if (kind == u"msgLogin") {
            const qint64 now = NowNs();
            if (FFirstNs == 0)
                FFirstNs = now;
            FLastNs = now;
        }
        if (!FReject.isEmpty() && text.contains(FReject))
            ++FRejected;
        if (kind == u"msgClientList") {
            const QString body = KX_MsgValue(text, u"Body").toString();
            FClients = body.section(u'=', 1).split(u',', Qt::SkipEmptyParts);
        }
    }
    QString ClientID() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FClientID;
    }
    QStringList Clients() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FClients;
    }
    // The first and last login reply since the last call, in ns since the epoch.
    std::pair<qint64, qint64> TakeTimes()
    {
        std::lock_guard<std::mutex> lock(FLock);
        const std::pair<qint64, qint64> times(FFirstNs, FLastNs);
        FFirstNs = FLastNs = 0;
        return times;
    }

    void Reject(const QString &aText) { FReject = aText; }
    int Rejected() const
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FRejected;
    }

private:
    mutable std::mutex FLock;
    QString FReject;
    int FRejected = 0;
    QString FClientID;
    QStringList FClients;
    qint64 FFirstNs = 0;
    qint64 FLastNs = 0;
};

struct TWindow
{
    TFakeView View;
    std::unique_ptr<TTestformLogic> Logic;
};

int DoneLines(const TWindow &aWindow)
{
    int done = 0;
    for (const QString &line : aWindow.View.Lines())
        done += line.endsWith(QStringLiteral("=done")) ? 1 : 0;
    return done;
}

void Run(const TArgs &aArgs)
{
    const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
    TProbe probe;
    probe.Reject(aArgs.RejectText);
    client->RegisterListener(probe.AsIInterface());

    if (!aArgs.UpdateThenExit.isEmpty()) {
        client->DoRequestUpdate(KX_ToKX(aArgs.UpdateThenExit), TKX_String(u"update-then-exit"));
        QThread::msleep(300);
        std::printf("asked\n");
        std::fflush(stdout);
        client->UnRegisterListener(probe.AsIInterface());
        return;
    }

    if (!aArgs.ExpectError.isEmpty()) {
        try {
            client->DoRequestLogin(TKX_String(u"expect-error-probe"));
        } catch (const std::exception &e) {
            const QString what = QString::fromUtf8(e.what());
            std::printf("error: %s\n", e.what());
            KX_Require(
                what.contains(aArgs.ExpectError, Qt::CaseInsensitive) && what.contains(u"://"),
                QStringLiteral("the error does not say \"%1\" and name the servers: %2").arg(aArgs.ExpectError, what));
            return;
        }
        throw std::runtime_error("the first login did not fail");
    }

    if (aArgs.UnreachableFirst) {
        try {
            client->DoRequestLogin(TKX_String(u"unreachable-probe"));
            throw std::runtime_error("the first login did not fail, though no server should run yet");
        } catch (const std::runtime_error &e) {
            const QString what = QString::fromUtf8(e.what());
            KX_Require(what.contains(u"nats://"), QStringLiteral("the error names no server: %1").arg(what));
            std::printf("unreachable: %s\n", e.what());
            std::fflush(stdout);
        }
        KX_Require(KX_WaitFor(aArgs.WaitMs,
                              [&] {
                                  try {
                                      client->DoRequestLogin(TKX_String(u"reachable-probe"));
                                      return true;
                                  } catch (const std::runtime_error &) {
                                      QThread::msleep(100);
                                      return false;
                                  }
                              }),
                   QStringLiteral("no server came within %1 ms").arg(aArgs.WaitMs));
    }

    std::vector<std::unique_ptr<TWindow>> windows;
    for (int i = 0; i < aArgs.Windows; ++i) {
        auto window = std::make_unique<TWindow>();
        window->Logic = std::make_unique<TTestformLogic>(window->View);
        window->Logic->FormCreate(nullptr);
        windows.push_back(std::move(window));
    }
    if (aArgs.ExpectNoReply) {
        for (auto &window : windows)
            window->Logic->btnMultiLoginClick(nullptr);
        // Past the deadline, and a little more for the note on stderr.
        QThread::msleep(static_cast<unsigned long>(qEnvironmentVariableIntValue("KX_MSGCLIENT_DEADLINE_MS")) + 500);
        QCoreApplication::processEvents();
        for (const auto &window : windows) {
            for (const QString &line : window->View.Lines())
                KX_Require(line.endsWith(QStringLiteral("=Req.")), QStringLiteral("a line changed: %1").arg(line));
        }
        return;
    }
    for (int burst = 0; burst < aArgs.Bursts; ++burst) {
        if (!aArgs.Steps.isEmpty()) {
            const QString go = QStringLiteral("%1/go.%2").arg(aArgs.Steps).arg(burst + 1);
            KX_Require(KX_WaitFor(aArgs.WaitMs, [&] { return QFile::exists(go); }), QStringLiteral("no %1").arg(go));
            probe.TakeTimes();
        }
        for (auto &window : windows)
            window->Logic->btnMultiLoginClick(nullptr);
        if (!aArgs.Steps.isEmpty()) {
            std::printf("sent %d\n", burst + 1);
            std::fflush(stdout);
        }
        const bool done = KX_WaitFor(aArgs.WaitMs, [&] {
            for (const auto &window : windows) {
                if (DoneLines(*window) != 10)
                    return false;
            }
            return true;
        });
        if (!done) {
            int total = 0;
            for (const auto &window : windows)
                total += DoneLines(*window);
            throw std::runtime_error(QStringLiteral("burst %1: %2 of %3 lines turned \"done\" within %4 ms")
                                         .arg(burst + 1)
                                         .arg(total)
                                         .arg(10 * aArgs.Windows)
                                         .arg(aArgs.WaitMs)
                                         .toStdString());
        }
        if (!aArgs.Steps.isEmpty()) {
            const auto [first, last] = probe.TakeTimes();
            std::printf("done %d first=%lld last=%lld\n", burst + 1, static_cast<long long>(first),
                        static_cast<long long>(last));
            if (burst == 0)
                std::printf("client %s\n", qPrintable(probe.ClientID()));
            std::fflush(stdout);
        }
    }
    KX_Require(KX_WaitFor(aArgs.WaitMs, [&] { return !probe.ClientID().isEmpty(); }),
               QStringLiteral("no login reply named this client"));
    std::printf("client %s\n", qPrintable(probe.ClientID()));
    std::fflush(stdout);

    if (aArgs.ExpectClients > 0) {
        int asked = 0;
        const bool named = KX_WaitFor(aArgs.WaitMs, [&] {
            const QStringList clients = probe.Clients();
            if (clients.size() >= aArgs.ExpectClients && clients.contains(probe.ClientID()))
                return true;
            client->DoRequestClientList(KX_ToKX(QStringLiteral("client-list-%1").arg(++asked)));
            QThread::msleep(200);
            return false;
        });
        KX_Require(named,
                   QStringLiteral("the client list named %1, not %2 clients with this one")
                       .arg(probe.Clients().join(u','))
                       .arg(aArgs.ExpectClients));
        std::printf("clients %s\n", qPrintable(probe.Clients().join(u',')));
        std::fflush(stdout);
    }

    KX_Require(
        probe.Rejected() == 0,
        QStringLiteral("%1 messages holding \"%2\" reached the program").arg(probe.Rejected()).arg(aArgs.RejectText));
    for (auto &window : windows) {
        TCloseAction action = TCloseAction::caNone;
        window->Logic->FormClose(nullptr, action);
    }
    client->UnRegisterListener(probe.AsIInterface());
}

TArgs Parse(const QStringList &aArgs)
{
    TArgs args;
    for (qsizetype i = 1; i < aArgs.size(); ++i) {
        const QString &arg = aArgs[i];
        const auto number = [&] {
            bool ok = false;
            const int value = i + 1 < aArgs.size() ? aArgs[++i].toInt(&ok) : 0;
            if (!ok || value < 0)
                throw std::invalid_argument(arg.toStdString() + " needs a whole number");
            return value;
        };
        if (arg == u"--windows")
            args.Windows = number();
        else if (arg == u"--bursts")
            args.Bursts = number();
        else if (arg == u"--expect-clients")
            args.ExpectClients = number();
        else if (arg == u"--wait-ms")
            args.WaitMs = number();
        else if (arg == u"--unreachable-first")
            args.UnreachableFirst = true;
        else if (arg == u"--expect-no-reply")
            args.ExpectNoReply = true;
        else if (arg == u"--steps" && i + 1 < aArgs.size())
            args.Steps = aArgs[++i];
        else if (arg == u"--expect-error" && i + 1 < aArgs.size())
            args.ExpectError = aArgs[++i];
        else if (arg == u"--update-then-exit" && i + 1 < aArgs.size())
            args.UpdateThenExit = aArgs[++i];
        else if (arg == u"--reject-text" && i + 1 < aArgs.size())
            args.RejectText = aArgs[++i];
        else
            throw std::invalid_argument("unknown option " + arg.toStdString());
    }
    return args;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    try {
        Run(Parse(app.arguments()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kx_nats_program: FAILED: %s\n", e.what());
        return 1;
    }
    return 0;
}
