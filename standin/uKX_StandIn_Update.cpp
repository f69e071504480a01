// uKX_StandIn_Update.cpp

#include "uKX_StandIn_Update.h"

#include "uKX_StandIn_Sha256.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx_standin {

namespace {

// Answers an update request by hashing the named file and, when an update folder is given, the
// file of the same name there. CheckUpdate calls Examine for each of the two; Examine opens the
// path through OpenForReading and reads the file to its end. A system call that fails is turned
// into a TFileFacts by Failed, so a missing file is an ordinary answer and not an exception. Only
// the hashes decide whether there is an update; sizes and times are merely reported.
enum class TFileState { Read, NotFound, Unreadable };

// Size, Modified and Sha256 are meaningful only when State is Read, and Error only when it is not.
struct TFileFacts
{
    TFileState State = TFileState::NotFound;
    std::string Error;
    uint64_t Size = 0;
    struct timespec Modified = {};
    std::string Sha256;
};

// Sole owner of a descriptor, with -1 for none. It cannot be copied, as two owners would close the
// same number twice, and the second close could hit a file opened in between.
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
    // aFd must not be the descriptor already held, since that one is closed first.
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
// With O_PATH a folder on the way needs only search permission, as in a normal path lookup; the
// fallback below also needs read permission.
constexpr int KDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int KDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

TFileFacts Failed(int aErrno)
{
    TFileFacts facts;
    // ENOTDIR means that a part of the path used as a folder is something else, so the file cannot
    // exist there.
    facts.State = (aErrno == ENOENT || aErrno == ENOTDIR) ? TFileState::NotFound : TFileState::Unreadable;
#if defined(__GLIBC__)
    // Not strerror: the program may have set a locale, and the reply stays English.
    const char *text = strerrordesc_np(aErrno);
    facts.Error = text ? text : "error " + std::to_string(aErrno);
#else
    facts.Error = strerror(aErrno);
#endif
    return facts;
}

// Opens aPath one folder at a time, so that no length limit of the system's
// path calls applies. O_NONBLOCK: a FIFO must not hang the check.
int OpenForReading(const std::string &aPath, int &aErrno)
{
    TFd dir;
    if (aPath[0] == '/') {
        dir.Reset(open("/", KDirFlags));
        if (dir.Get() < 0) {
            aErrno = errno;
            return -1;
        }
    }
    // For "/a//b", "/" is open and pos moves to 1; "a" ends at 2, next skips to 4, and "a" is
    // opened as a folder. The second round finds "b" with no slash after it and opens it as the
    // file. An empty path opens ".", which Examine then reports as a folder.
    size_t pos = 0;
    while (true) {
        while (pos < aPath.size() && aPath[pos] == '/')
            ++pos;
        const size_t end = aPath.find('/', pos);
        std::string component = aPath.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (component.empty())
            component = ".";
        size_t next = end;
        while (next < aPath.size() && aPath[next] == '/')
            ++next;
        // A relative path starts at the current folder, as no folder has been opened yet.
        const int at = dir.Get() >= 0 ? dir.Get() : AT_FDCWD;
        if (next >= aPath.size()) {
            // A trailing '/' asks for a folder, as the system's own lookup would.
            const int flags =
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (end != std::string::npos ? O_DIRECTORY : 0);
            // errno is saved at once, before the destructor of dir closes a descriptor and may
            // change it. On success the caller owns the result.
            const int fd = openat(at, component.c_str(), flags);
            if (fd < 0)
                aErrno = errno;
            return fd;
        }
        const int fd = openat(at, component.c_str(), KDirFlags);
        if (fd < 0) {
            aErrno = errno;
            return -1;
        }
        // The parent folder may be closed only now, because openat needed it. However deep the
        // path, no more than two folders are open at a time.
        dir.Reset(fd);
        pos = next;
    }
}

TFileFacts Examine(const std::string &aPath)
{
    int error = 0;
    TFd fd(OpenForReading(aPath, error));
    if (fd.Get() < 0)
        return Failed(error);

    struct stat info = {};
    // Asking the descriptor and not the path makes sure that the facts belong to the very file
    // that is read below.
    if (fstat(fd.Get(), &info) != 0)
        return Failed(errno);
    if (S_ISDIR(info.st_mode))
        return Failed(EISDIR);
    if (!S_ISREG(info.st_mode)) {
        TFileFacts facts;
        facts.State = TFileState::Unreadable;
        facts.Error = "not a regular file";
        return facts;
    }

    TSha256 hash;
    std::vector<unsigned char> buffer(256 * 1024);
    uint64_t size = 0;
    while (true) {
        const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0) {
            // Neither error is final: a signal interrupted the read, or the non-blocking
            // descriptor had no data ready.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Failed(errno);
        }
        if (got == 0)
            break;
        hash.Update(buffer.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    TFileFacts facts;
    facts.State = TFileState::Read;
    facts.Size = size; // what was hashed, so Size and SHA256 agree even for a growing file
    // Taken before the read, so for a file that changes meanwhile this is the earlier time.
    facts.Modified = info.st_mtim;
    facts.Sha256 = hash.FinalHex();
    return facts;
}

std::u16string FromUtf8(const std::string &aText)
{
    return TKX_String::FromUtf8(aText).ToU16();
}

} // namespace

void CheckUpdate(TReply &aReply, const std::string &aUpdateDir)
{
    const std::u16string &path = aReply.FileName;
    const TFileFacts local = Examine(TKX_String(path).ToUtf8());

    std::u16string status;
    std::vector<TEntry> entries;
    entries.push_back({u"File", EscapeValue(path)});
    std::u16string error;
    if (local.State == TFileState::Read) {
        status = u"UpToDate";
        entries.push_back({u"Size", Ascii(std::to_string(local.Size))});
        entries.push_back({u"Modified", FormatUtc(local.Modified.tv_sec, local.Modified.tv_nsec)});
        entries.push_back({u"SHA256", Ascii(local.Sha256)});

        // For "/opt/app/x.bin" the last slash is at 8, so the name is "x.bin". A path without a
        // slash is already the name.
        const size_t slash = path.rfind(u'/');
        const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
        if (!aUpdateDir.empty() && !name.empty()) {
            std::u16string source = FromUtf8(aUpdateDir);
            if (source.back() != u'/')
                source += u'/';
            source += name;
            entries.push_back({u"UpdateSource", EscapeValue(source)});
            const TFileFacts update = Examine(TKX_String(source).ToUtf8());
            // A missing source or an equal hash leaves the status at UpToDate.
            if (update.State == TFileState::Read && update.Sha256 != local.Sha256) {
                status = u"UpdateAvailable";
                entries.push_back({u"NewSize", Ascii(std::to_string(update.Size))});
                entries.push_back({u"NewModified", FormatUtc(update.Modified.tv_sec, update.Modified.tv_nsec)});
                entries.push_back({u"NewSHA256", Ascii(update.Sha256)});
            } else if (update.State == TFileState::Unreadable) {
                // A source that is there but cannot be read is a fault to show, not "no update".
                status = u"Unreadable";
                // The prefix tells this error from one of the local file, whose Size, Modified and
                // SHA256 entries stay in the reply.
                error = u"update source: " + Ascii(update.Error);
            }
        }
    } else {
        status = local.State == TFileState::NotFound ? u"NotFound" : u"Unreadable";
        error = Ascii(local.Error);
    }
    // The status is known only now but belongs right after File, which is always the first entry,
    // so begin() + 1 is valid.
    entries.insert(entries.begin() + 1, {u"Status", status});
    if (!error.empty())
        entries.push_back({u"Error", error});

    aReply.Body = u"Status=" + status + u";File=" + EscapeValue(path);
    aReply.Entries = std::move(entries);
}

} // namespace kx_standin
