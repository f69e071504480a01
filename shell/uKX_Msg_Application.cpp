#include "uKX_Msg_Application.h"

#include "KX_Version.h"
#include "uKX_Msg_FormSupport.h"

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral(KX_APP_NAME));
    setApplicationVersion(QStringLiteral(KX_APP_VERSION));
    setDesktopFileName(QStringLiteral(KX_APP_NAME));
    // Per-monitor DPI awareness is Qt 6's default and needs nothing here.
}

bool TApplication::notify(QObject *aReceiver, QEvent *aEvent)
{
    // Handlers catch their own exceptions; this is the net under everything else.
    try {
        return QApplication::notify(aReceiver, aEvent);
    } catch (...) {
        KX_HandleException(aReceiver);
        return false;
    }
}
