/*
 * Handles the command line before Qt starts and covers the moment when the application object is
 * made. KX_HandleCommandLine scans the arguments and either answers at once with an exit status or
 * returns -1, leaving argv untouched for QApplication to read. TNoDisplayGuard then swaps in a Qt
 * message handler that turns a fatal message into an explanation and a fixed exit status. Guard
 * and handler share file-wide state, so one guard may live at a time, and it must be made before
 * the application object.
 */
#include "uKX_Msg_CommandLine.h"

#include "KX_Version.h"
#include "uKX_Msg_LibraryInfo.h"

#include <QString>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

const char KUsage[] = "Usage: " KX_APP_NAME " [--help] [--version] [--leak-exit-status=N] [Qt's options]\n"
                      "\n"
                      "Opens the main window and a test window that drive the message-client\n"
                      "library libKX_MsgClient.so, found through LD_LIBRARY_PATH first, then beside\n"
                      "the program. \"Dll-Test\" opens one more test window; closing the main window\n"
                      "ends the program. Started without options, it does just that. The library\n"
                      "it drives is named on stderr at start and in the main window.\n"
                      "\n"
                      "  -h, --help     print this text and end\n"
                      "  --version      print the version and the library's path, and end\n"
                      "  --leak-exit-status=N\n"
                      "                 end with status N (1 to 255) when the memory report at the\n"
                      "                 end found a leak, so that a script can tell; without it\n"
                      "                 such a run ends with 0, as any other\n"
                      "\n"
                      "Qt's own options (-platform NAME, -display DISPLAY, ...) are passed on to Qt.\n"
                      "The stand-in library reads KX_MSGCLIENT_* variables, the NATS library\n"
                      "KX_MSGCLIENT_SERVERS and more: see the project's docs/library-authors.md\n"
                      "and docs/broker-operators.md.\n"
                      "\n"
                      "Exit status: 0 when the main window was closed; N of --leak-exit-status when\n"
                      "the memory report found a leak; 2 for an option it does not take; 3 when no\n"
                      "display could be opened (DISPLAY and WAYLAND_DISPLAY unset, or a display that\n"
                      "cannot be reached).\n";

// File-wide because a QtMessageHandler is a plain function pointer, which cannot carry the guard's
// data along.
std::function<void()> GCleanup;
QtMessageHandler GPrevious = nullptr;

// A variable set to an empty value is reported as unset too.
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
    // std::_Exit runs no destructors and no atexit handlers, so whatever must not stay behind,
    // such as main's runtime folder, has to go here.
    if (GCleanup)
        GCleanup();
    std::_Exit(KX_ExitNoDisplay);
}

} // namespace

int KX_HandleCommandLine(int argc, char **argv, FILE *aOut, TKX_StartOptions *aOptions)
{
    TKX_StartOptions options;
    // The first argument that answers or fails decides: "--version --leak-exit-status=0" prints
    // the version and returns 0, while the reverse order returns 2. Arguments not recognised here
    // are passed over.
    for (int i = 1; i < argc; ++i) {
        static const char LeakOption[] = "--leak-exit-status";
        if (strncmp(argv[i], LeakOption, sizeof LeakOption - 1) == 0) {
            // What follows the name selects the form: "=5" gives "5", nothing takes the next
            // argument, and any other tail, as in "--leak-exit-statusX", leaves value null and is
            // refused.
            const char *value = argv[i] + sizeof LeakOption - 1;
            if (*value == '=')
                ++value;
            else if (*value == '\0' && i + 1 < argc)
                value = argv[++i];
            else
                value = nullptr;
            char *end = nullptr;
            const long status = value && *value ? strtol(value, &end, 10) : 0;
            // The order matters: end stays null unless strtol ran, so *end may be read only after
            // both tests of value. "5x" stops at the x and "300" is out of range; an overflowing
            // number becomes LONG_MAX or LONG_MIN and fails the range too.
            if (!value || !*value || *end != '\0' || status < 1 || status > 255) {
                fprintf(stderr, KX_APP_NAME ": --leak-exit-status needs a whole number from 1 to 255, not \"%s\"\n",
                        value ? value : "");
                return KX_ExitUsage;
            }
            // When the option is repeated, the last one counts.
            options.LeakExitStatus = int(status);
            continue;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(KUsage, aOut);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(aOut, KX_APP_NAME " " KX_APP_VERSION "\n%s\n", qPrintable(KX_LoadedLibraryLine()));
            return 0;
        }
    }
    // Written only when the program goes on to start; after an answer or an error the caller's
    // options are unchanged.
    if (aOptions)
        *aOptions = options;
    return -1;
}

TNoDisplayGuard::TNoDisplayGuard(std::function<void()> aCleanup)
{
    // Set before the handler is installed, so that a fatal message finds its cleanup from the
    // start.
    GCleanup = std::move(aCleanup);
    FPrevious = qInstallMessageHandler(NoDisplayHandler);
    GPrevious = FPrevious;
}

TNoDisplayGuard::~TNoDisplayGuard()
{
    // The old handler returns first; only then is the state that NoDisplayHandler reads cleared.
    qInstallMessageHandler(FPrevious);
    GPrevious = nullptr;
    GCleanup = nullptr;
}
