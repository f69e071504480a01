#include "uKX_Msg_CommandLine.h"

#include "KX_Version.h"
#include "uKX_Msg_LibraryInfo.h"

#include <QString>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

const char KUsage[] = "Usage: " KX_APP_NAME " [--help] [--version] [Qt's options]\n"
                      "\n"
                      "Opens the main window and a test window that drive the message-client\n"
                      "library libKX_MsgClient.so, found through LD_LIBRARY_PATH first, then beside\n"
                      "the program. \"Dll-Test\" opens one more test window; closing the main window\n"
                      "ends the program. Started without options, it does just that. The library\n"
                      "it drives is named on stderr at start and in the main window.\n"
                      "\n"
                      "  -h, --help     print this text and end\n"
                      "  --version      print the version and the library's path, and end\n"
                      "\n"
                      "Qt's own options (-platform NAME, -display DISPLAY, ...) are passed on to Qt.\n"
                      "The stand-in library reads KX_MSGCLIENT_* variables, the NATS library\n"
                      "KX_MSGCLIENT_SERVERS and more: see the README.\n"
                      "\n"
                      "Exit status: 0 when the main window was closed; 3 when no display could be\n"
                      "opened (DISPLAY and WAYLAND_DISPLAY unset, or a display that cannot be reached).\n";

std::function<void()> GCleanup;
QtMessageHandler GPrevious = nullptr;

QString Variable(const char *aName)
{
    const QByteArray value = qgetenv(aName);
    return value.isEmpty() ? QStringLiteral("%1 is unset").arg(QLatin1String(aName))
                           : QStringLiteral("%1=%2").arg(QLatin1String(aName), QString::fromLocal8Bit(value));
}

void NoDisplayHandler(QtMsgType aType, const QMessageLogContext &aContext, const QString &aMessage)
{
    if (aType != QtFatalMsg) {
        if (GPrevious)
            GPrevious(aType, aContext, aMessage);
        else
            fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(aType, aContext, aMessage)));
        return;
    }
    // The only fatal message while the application object is made: its
    // platform could not start.
    fprintf(stderr,
            KX_APP_NAME ": no display found (%s, %s): the program needs a desktop session.\n"
                        "Without one, start it on a virtual screen (xvfb-run " KX_APP_NAME
                        ") or with QT_QPA_PLATFORM=offscreen.\n",
            qPrintable(Variable("DISPLAY")), qPrintable(Variable("WAYLAND_DISPLAY")));
    fflush(stderr);
    if (GCleanup)
        GCleanup();
    std::_Exit(KX_ExitNoDisplay);
}

} // namespace

int KX_HandleCommandLine(int argc, char **argv, FILE *aOut)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(KUsage, aOut);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(aOut, KX_APP_NAME " " KX_APP_VERSION "\n%s\n", qPrintable(KX_LoadedLibraryLine()));
            return 0;
        }
    }
    return -1;
}

TNoDisplayGuard::TNoDisplayGuard(std::function<void()> aCleanup)
{
    GCleanup = std::move(aCleanup);
    FPrevious = qInstallMessageHandler(NoDisplayHandler);
    GPrevious = FPrevious;
}

TNoDisplayGuard::~TNoDisplayGuard()
{
    qInstallMessageHandler(FPrevious);
    GPrevious = nullptr;
    GCleanup = nullptr;
}
