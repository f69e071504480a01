// uKX_MsgLib_File_Windows.cpp - the Windows side of uKX_MsgLib_File.h.
//
// Paths arrive in UTF-8 and go to the wide (UTF-16) calls, made absolute and
// put in their long form (\\?\C:\..., \\?\UNC\server\...), so that neither the
// ANSI code page nor MAX_PATH limits what can be examined.

#include "uKX_MsgLib_File.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

namespace kx_msglib {

namespace {

// Opens, examines and reads files through the wide Windows calls, while callers see only UTF-8
// paths and English errors. A path passes through Wide and LongForm on its way in, and RealPath's
// answer through Narrow on its way out. TFileReader keeps the handle from a successful Open until
// its destructor, and Info and Read work on that handle. Failures carry a GetLastError code to
// SetError, and both kinds of system time are brought to the 1970 clock by TimeOf.
std::wstring Wide(const std::string &aText)
{
    if (aText.empty())
        return std::wstring();
    // The first call only measures. The length is passed explicitly, so no terminator is counted;
    // a length of 0 would make the call fail, hence the early return above.
    const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), &out[0], size);
    return out;
}

std::string Narrow(const std::wstring &aText)
{
    if (aText.empty())
        return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// aPath absolute and in its long form; a path already in that form stays as it is.
std::wstring LongForm(const std::string &aPath)
{
    std::wstring path = Wide(aPath);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path;
    // The system takes a long-form path literally, so relative parts, "." and ".." and forward
    // slashes must be resolved before the prefix is added.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    // The measured size counts the terminator, the final length does not: "C:\a" gives 5, then 4.
    // A length that reaches size means the result did not fit, as when the current folder changed
    // between the calls; the path then goes on unprefixed.
    if (length == 0 || length >= size)
        return path;
    full.resize(length);
    // The two leading backslashes give way to the UNC prefix: \\server\share becomes
    // \\?\UNC\server\share.
    if (full.compare(0, 2, L"\\\\") == 0) // \\server\share\...
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

void SetError(TFileError &aError, DWORD aCode)
{
    // Names the system cannot accept count as not found too, although their text below differs.
    aError.NotFound = aCode == ERROR_FILE_NOT_FOUND || aCode == ERROR_PATH_NOT_FOUND || aCode == ERROR_INVALID_NAME
        || aCode == ERROR_BAD_NETPATH || aCode == ERROR_INVALID_DRIVE || aCode == ERROR_DIRECTORY;
    switch (aCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        aError.Text = "No such file or directory";
        break;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        aError.Text = "Invalid file name";
        break;
    case ERROR_ACCESS_DENIED:
        aError.Text = "Permission denied";
        break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        aError.Text = "The file is in use by another process";
        break;
    default:
        // Not FormatMessage: its text follows the user's language, and the reply stays English.
        aError.Text = "Windows error " + std::to_string(aCode);
    }
}

// 100-nanosecond ticks since 1601 as seconds and nanoseconds since 1970.
TFileTime TimeOf(uint64_t aTicks) noexcept
{
    const int64_t since1970 = static_cast<int64_t>(aTicks) - 116444736000000000LL;
    int64_t seconds = since1970 / 10000000;
    int64_t rest = since1970 % 10000000;
    // Division rounds toward zero, so a moment before 1970 leaves a negative rest. One tick before
    // gives seconds 0 and rest -1, corrected to -1 and 9999999, that is 999999900 nanoseconds; the
    // nanoseconds thus stay between 0 and 999999900.
    if (rest < 0) {
        --seconds;
        rest += 10000000;
    }
    return {seconds, rest * 100};
}

TFileTime TimeOf(const FILETIME &aTime) noexcept
{
    return TimeOf((static_cast<uint64_t>(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime);
}

HANDLE Handle(intptr_t aHandle) noexcept
{
    return reinterpret_cast<HANDLE>(aHandle);
}

} // namespace

TFileReader::~TFileReader()
{
    // Only -1 means no open file; it is also the value of INVALID_HANDLE_VALUE.
    if (FHandle != -1)
        CloseHandle(Handle(FHandle));
}

bool TFileReader::Open(const std::string &aPath, TFileError &aError)
{
    // Backup semantics open folders too, so that a folder is told apart from a
    // missing file; readers do not stop others from writing, renaming or deleting.
    const HANDLE file =
        CreateFileW(LongForm(aPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetError(aError, GetLastError());
        return false;
    }
    FHandle = reinterpret_cast<intptr_t>(file);
    return true;
}

bool TFileReader::Info(TFileInfo &aInfo, TFileError &aError) const
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(Handle(FHandle), &info)) {
        SetError(aError, GetLastError());
        return false;
    }
    aInfo.Volume = info.dwVolumeSerialNumber;
    aInfo.Id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    aInfo.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    aInfo.Modified = TimeOf(info.ftLastWriteTime);
    FILE_BASIC_INFO basic = {};
    // If the change time cannot be had, Changed repeats Modified, and then tells a caller nothing
    // more than Modified does.
    aInfo.Changed = GetFileInformationByHandleEx(Handle(FHandle), FileBasicInfo, &basic, sizeof(basic))
        ? TimeOf(static_cast<uint64_t>(basic.ChangeTime.QuadPart))
        : aInfo.Modified;
    // Asked first, because the handle of a folder on a disk reports FILE_TYPE_DISK as well.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        aInfo.Kind = TFileKind::Directory;
    else if (GetFileType(Handle(FHandle)) == FILE_TYPE_DISK)
        aInfo.Kind = TFileKind::Regular;
    else
        aInfo.Kind = TFileKind::Other;
    return true;
}

int64_t TFileReader::Read(void *aBuffer, size_t aSize, TFileError &aError)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Uncapped, a request of 0x100000000 bytes would be cut to 0
    // and its result would look like the end of the file. A large request may thus return fewer
    // bytes than asked for before the end is reached.
    const DWORD want = aSize > 0x40000000 ? 0x40000000 : static_cast<DWORD>(aSize);
    if (!ReadFile(Handle(FHandle), aBuffer, want, &got, nullptr)) {
        const DWORD code = GetLastError();
        // A pipe whose writer has closed its end counts as the end of the data, not as a failure.
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE)
            return 0;
        SetError(aError, code);
        return -1;
    }
    return got;
}

bool IsSymbolicLink(const std::string &aPath)
{
    const DWORD attributes = GetFileAttributesW(LongForm(aPath).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass for a link. Any reparse point counts, a junction as well as a symbolic link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string RealPath(const std::string &aPath, TFileError &aError)
{
    // Access 0 is enough to ask for the name and needs no right to read the content. Links are
    // followed on opening, so the handle belongs to the final target.
    const HANDLE file = CreateFileW(LongForm(aPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetError(aError, GetLastError());
        return std::string();
    }
    std::wstring path(1024, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, &path[0], static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
    // A result that does not fit returns the size needed instead of a length, so the buffer grows
    // and the call is repeated once.
    if (length >= path.size()) {
        path.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, &path[0], static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
    }
    // Read before CloseHandle, which may overwrite it.
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (length == 0 || length >= path.size()) {
        SetError(aError, code);
        return std::string();
    }
    path.resize(length);
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    return Narrow(path);
}

bool IsPathSeparator(char16_t aChar) noexcept
{
    return aChar == u'/' || aChar == u'\\';
}

TFileTime WallClock() noexcept
{
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return TimeOf(now);
}

bool IsStaticObject(const void *aObject) noexcept
{
    HMODULE module = nullptr;
    // The flags make aObject an address to look up, not a module name, and leave the module's
    // reference count alone, so nothing needs to be freed.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(aObject), &module)
        && module != nullptr;
}

} // namespace kx_msglib
