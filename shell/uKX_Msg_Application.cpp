#include "uKX_Msg_Application.h"

#include "KX_Version.h"
#include "uKX_Msg_FormSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

TRuntimeDir::TRuntimeDir()
{
    // What Qt asks of the folder: a folder of this user's that only it may use.
    const QByteArray given = qgetenv("XDG_RUNTIME_DIR");
    struct stat info;
    if (!given.isEmpty() && stat(given.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()
        && (info.st_mode & 07777) == 0700)
        return;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/" KX_APP_NAME "-runtime-XXXXXX"));
    if (!dir->isValid())
        return; // Qt's own fallback, with its warning
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir->path()));
    FDir = std::move(dir);
}

TRuntimeDir::~TRuntimeDir() = default;

void TRuntimeDir::Remove()
{
    FDir.reset();
}

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral(KX_APP_NAME));
    setApplicationVersion(QStringLiteral(KX_APP_VERSION));
    setDesktopFileName(QStringLiteral(KX_APP_ID));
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
