// uKX_MsgLib_File_Posix.cpp - the POSIX side of uKX_MsgLib_File.h.

#include "uKX_MsgLib_File.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx_msglib {

namespace {

// Opens, examines and reads files through POSIX calls, and answers questions about links, the
// clock and where an object lives. A path is walked folder by folder, with TFd holding the folder
// reached so far and closing it on every way out. The descriptor of the last component passes to
// TFileReader, which closes it in its destructor, so Info and Read need a successful Open first.
// Failures travel as errno values, which SetError turns into a flag and an English text.
class TFd
{
public:
    explicit TFd(int aFd = -1) noexcept
        : FFd(aFd)
    { }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    ~TFd()
    {
        if (FFd >= 0)
            close(FFd);
    }
    int Get() const noexcept { return FFd; }
    // Closes the folder held so far, so the next one must be opened relative to it before this
    // call.
    void Reset(int aFd) noexcept
    {
        if (FFd >= 0)
            close(FFd);
        FFd = aFd;
    }

private:
    int FFd;
};

#if defined(O_PATH)
// O_PATH lets the walk pass a folder that may be searched but not read; without that flag each
// folder on the way needs read permission too.
constexpr int KDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int KDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

void SetError(TFileError &aError, int aErrno)
{
    // ENOTDIR counts as missing too: a path that goes through a plain file leads nowhere.
    aError.NotFound = aErrno == ENOENT || aErrno == ENOTDIR;
#if defined(__GLIBC__)
    // Not strerror: the program may have set a locale, and the reply stays English.
    const char *text = strerrordesc_np(aErrno);
    aError.Text = text ? text : "error " + std::to_string(aErrno);
#else
    aError.Text = strerror(aErrno);
#endif
}

// Opens aPath one folder at a time, so that no length limit of the system's
// path calls applies. O_NONBLOCK: a FIFO must not hang the check.
int OpenForReading(const std::string &aPath, int &aErrno)
{
    TFd dir;
    if (!aPath.empty() && aPath[0] == '/') {
        dir.Reset(open("/", KDirFlags));
        if (dir.Get() < 0) {
            aErrno = errno;
            return -1;
        }
    }
    size_t pos = 0;
    while (true) {
        while (pos < aPath.size() && aPath[pos] == '/')
            ++pos;
        const size_t end = aPath.find('/', pos);
        std::string component = aPath.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // For "/" nothing is left after the slashes, so "." opens the root folder that dir already
        // holds.
        if (component.empty())
            component = ".";
        // Skips repeated slashes to learn whether another component follows. For "a//b/", end is 1
        // and next is 3, so "a" is opened as a folder on the way; then end is 4 and next is 5, the
        // size, so "b" is the last component, and must be a folder.
        size_t next = end;
        while (next < aPath.size() && aPath[next] == '/')
            ++next;
        const int at = dir.Get() >= 0 ? dir.Get() : AT_FDCWD;
        if (next >= aPath.size()) {
            // A trailing '/' asks for a folder, as the system's own lookup would.
            const int flags =
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (end != std::string::npos ? O_DIRECTORY : 0);
            const int fd = openat(at, component.c_str(), flags);
            // Saved before dir's destructor runs, because its close may change errno.
            if (fd < 0)
                aErrno = errno;
            return fd;
        }
        const int fd = openat(at, component.c_str(), KDirFlags);
        if (fd < 0) {
            aErrno = errno;
            return -1;
        }
        dir.Reset(fd);
        pos = next;
    }
}

TFileTime TimeOf(const timespec &aTime) noexcept
{
    return {static_cast<int64_t>(aTime.tv_sec), static_cast<int64_t>(aTime.tv_nsec)};
}

} // namespace

TFileReader::~TFileReader()
{
    if (FHandle >= 0)
        close(static_cast<int>(FHandle));
}

bool TFileReader::Open(const std::string &aPath, TFileError &aError)
{
    int error = 0;
    const int fd = OpenForReading(aPath, error);
    if (fd < 0) {
        SetError(aError, error);
        return false;
    }
    FHandle = fd;
    return true;
}

bool TFileReader::Info(TFileInfo &aInfo, TFileError &aError) const
{
    struct stat info = {};
    // Asks the descriptor, not the path, so the answer describes the opened file even if its name
    // now leads elsewhere.
    if (fstat(static_cast<int>(FHandle), &info) != 0) {
        SetError(aError, errno);
        return false;
    }
    aInfo.Volume = static_cast<uint64_t>(info.st_dev);
    aInfo.Id = static_cast<uint64_t>(info.st_ino);
    aInfo.Size = static_cast<uint64_t>(info.st_size);
    aInfo.Modified = TimeOf(info.st_mtim);
    aInfo.Changed = TimeOf(info.st_ctim);
    aInfo.Kind = S_ISREG(info.st_mode) ? TFileKind::Regular
        : S_ISDIR(info.st_mode)        ? TFileKind::Directory
                                       : TFileKind::Other;
    return true;
}

int64_t TFileReader::Read(void *aBuffer, size_t aSize, TFileError &aError)
{
    while (true) {
        const ssize_t got = read(static_cast<int>(FHandle), aBuffer, aSize);
        if (got >= 0)
            return got;
        if (errno != EINTR && errno != EAGAIN) {
            SetError(aError, errno);
            return -1;
        }
    }
}

bool IsSymbolicLink(const std::string &aPath)
{
    struct stat link = {};
    // lstat describes the link itself, not its target; a path that cannot be examined answers
    // false.
    return lstat(aPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

std::string RealPath(const std::string &aPath, TFileError &aError)
{
    // Given a null buffer, realpath allocates one that fits, which must go back through free.
    char *resolved = realpath(aPath.c_str(), nullptr);
    if (!resolved) {
        SetError(aError, errno);
        return std::string();
    }
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool IsPathSeparator(char16_t aChar) noexcept
{
    return aChar == u'/';
}

TFileTime WallClock() noexcept
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return TimeOf(now);
}

bool IsStaticObject(const void *aObject) noexcept
{
    // dladdr looks for the loaded image whose addresses include aObject; heap and stack belong to
    // none, so it returns 0.
    Dl_info info{};
    return dladdr(aObject, &info) != 0 && info.dli_fbase != nullptr;
}

} // namespace kx_msglib
