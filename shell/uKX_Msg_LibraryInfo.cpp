#include "uKX_Msg_LibraryInfo.h"

#include "uKX_MsgClientIntf.h"

#include <QDir>
#include <QFileInfo>

#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

QString DoFindLibraryPath()
{
#ifdef _WIN32
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&KX_MsgClientIntf), &module))
        return {};
    wchar_t name[32768];
    const DWORD length = GetModuleFileNameW(module, name, DWORD(std::size(name)));
    if (length == 0 || length >= std::size(name))
        return {};
    return QDir::toNativeSeparators(QString::fromWCharArray(name, int(length)));
#else
    // The definition the loader bound, not an address inside the program.
    void *entry = dlsym(RTLD_DEFAULT, "KX_MsgClientIntf");
    Dl_info info{};
    if (!entry || dladdr(entry, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return {};
    // As the loader found it (a link keeps its name), made absolute.
    return QDir::cleanPath(QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath());
#endif
}

} // namespace

QString KX_LoadedLibraryPath()
{
    static const QString path = DoFindLibraryPath(); // bound once, at load time
    return path;
}

QString KX_LoadedLibraryLine()
{
    const QString path = KX_LoadedLibraryPath();
    return QStringLiteral("library: ") + (path.isEmpty() ? QStringLiteral("unknown") : path);
}
