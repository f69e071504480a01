// KX_MsgClient_Test: opens test windows that drive the message-client library.

#include "uKX_Msg_Application.h"
#include "uKX_Msg_CommandLine.h"
#include "uKX_Msg_LeakReport.h"
#include "uKX_Msg_LibraryInfo.h"
#include "uKX_Msg_Mainform.h"

#include "KX_Version.h"

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    // --help and --version answer without a display; no option changes the start.
    TKX_StartOptions options;
    const int answered = KX_HandleCommandLine(argc, argv, stdout, &options);
    if (answered >= 0)
        return answered;
    // Which library answers: the one bound at load time, whatever was meant.
    fprintf(stderr, KX_APP_NAME ": %s\n", qPrintable(KX_LoadedLibraryLine()));
    int result = 0;
    TRuntimeDir runtimeDir; // before Qt starts
    {
        // Without a display, a clear message and exit status instead of Qt's abort.
        auto noDisplay = std::make_unique<TNoDisplayGuard>([&runtimeDir] { runtimeDir.Remove(); });
        TApplication app(argc, argv);
        noDisplay.reset();
        // A top-level window gets its own task-bar entry from the window manager.
        // The leak check runs below, once the windows are gone.
        Mainform = new TMainform;
        Mainform->show();
        result = app.exec();

        // Test windows still open are unregistered as their owner destroys them.
        delete Mainform;
        Mainform = nullptr;
        // Removed before the check, which may end the process on its own.
        runtimeDir.Remove();
        // A leak ends the run with the status asked for, where one was.
        if (KX_ReportMemoryLeaks({}, result) && options.LeakExitStatus != 0 && result == 0)
            result = options.LeakExitStatus;
    }
    return result;
}
