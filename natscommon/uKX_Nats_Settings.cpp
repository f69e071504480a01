// uKX_Nats_Settings.cpp

#include "uKX_Nats_Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kx_nats {

namespace {

std::string Trim(const std::string &aText)
{
    const char *blanks = " \t\r\n\f\v";
    const size_t first = aText.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return aText.substr(first, aText.find_last_not_of(blanks) - first + 1);
}

[[noreturn]] void Reject(const char *aVariable, const std::string &aWhy)
{
    throw std::invalid_argument(std::string(aVariable) + ": " + aWhy);
}

// nats://host[:port] or tls://host[:port]. Credentials in a URL are refused:
// URLs appear in messages, and an option's value on a command line is seen by
// every user of the machine.
std::string CheckUrl(const std::string &aUrl)
{
    const std::string url = Trim(aUrl);
    const size_t scheme = url.find("://");
    const std::string name = scheme == std::string::npos ? std::string() : url.substr(0, scheme);
    if (name != "nats" && name != "tls")
        Reject(KServersVar, "\"" + url + "\" is not a nats:// or tls:// URL");
    const std::string rest = url.substr(scheme + 3);
    if (rest.find('@') != std::string::npos)
        Reject(KServersVar, "a URL holds credentials; put them in the file named by " + std::string(KCredentialsVar));
    const size_t colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon == std::string::npos || rest.back() == ']' ? rest.size() : colon);
    if (host.empty() || rest.find_first_of("/?# ") != std::string::npos)
        Reject(KServersVar, "\"" + url + "\" is not of the form nats://HOST[:PORT]");
    if (colon != std::string::npos && rest.back() != ']') {
        const std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        const long value = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || value < 1 || value > 65535 || port[0] == '+' || port[0] == '-')
            Reject(KServersVar, "\"" + url + "\" has no port from 1 to 65535");
    }
    return url;
}

// Files are judged as ssh judges key files, each check one function: a
// secret's file (OpenPrivate) and a file that decides whom we trust
// (CheckTrusted) are opened once, and what was opened is judged, then the
// folders of its path; each names the first fault.

bool OwnedByUsOrRoot(uid_t aUid)
{
    return aUid == 0 || aUid == geteuid();
}

// Whether anyone but the owner and us has any of aRights (the bits of
// S_IRWXO: 4 read, 2 write, 1 run) on the file aFd. With a POSIX ACL the group
// bits show the ACL's mask, not the group's right, and the entries decide:
// systemd's credentials on tmpfs are root's files of mode 0400 that the
// service's user reads through an ACL entry of her own.
bool OthersMay(int aFd, const struct stat &aInfo, uint32_t aRights)
{
    if ((aInfo.st_mode & aRights) != 0)
        return true;
    if ((aInfo.st_mode & (aRights << 3)) == 0)
        return false;
    // The kernel's form: a 4-byte version (2), then entries of a 2-byte tag,
    // 2-byte rights and 4-byte id, little-endian.
    unsigned char acl[4 + 8 * 64];
    const ssize_t size = fgetxattr(aFd, "system.posix_acl_access", acl, sizeof(acl));
    if (size < 4 || (size - 4) % 8 != 0 || acl[0] != 2)
        return true; // no ACL: the group bits are the group's
    const auto word = [&](size_t aAt, int aBytes) {
        uint32_t value = 0;
        for (int i = aBytes - 1; i >= 0; --i)
            value = (value << 8) | acl[aAt + static_cast<size_t>(i)];
        return value;
    };
    constexpr uint32_t KUser = 0x02, KGroupObj = 0x04, KGroup = 0x08, KMask = 0x10;
    uint32_t mask = 7;
    for (ssize_t at = 4; at < size; at += 8) {
        if (word(static_cast<size_t>(at), 2) == KMask)
            mask = word(static_cast<size_t>(at) + 2, 2);
    }
    for (ssize_t at = 4; at < size; at += 8) {
        const uint32_t tag = word(static_cast<size_t>(at), 2);
        const uint32_t rights = word(static_cast<size_t>(at) + 2, 2) & mask & aRights;
        const uint32_t id = word(static_cast<size_t>(at) + 4, 4);
        if (rights != 0 && ((tag == KUser && id != geteuid()) || tag == KGroupObj || tag == KGroup))
            return true;
    }
    return false;
}

// Whether someone but us and root could change aFolder or what it holds: it
// belongs to another user, or others may write to it and it is not sticky (in
// a sticky folder such as /tmp only a file's owner may move it).
bool UnsafeFolderOf(const std::string &aFolder, std::string &aWhy)
{
    struct stat info = {};
    if (stat(aFolder.c_str(), &info) != 0)
        return false;
    if (!OwnedByUsOrRoot(info.st_uid)) {
        aWhy = "belongs to user " + std::to_string(info.st_uid);
        return true;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        aWhy = "may be written to by others";
        return true;
    }
    return false;
}

// The first folder that someone but us and root could change, on the path as
// given (each folder it names, made absolute) and on its real path (where its
// links lead): whoever may change either could put another file in its place.
// Empty when there is none.
std::string UnsafeFolder(const std::string &aPath, std::string &aWhy)
{
    std::vector<std::string> paths;
    if (!aPath.empty() && aPath[0] == '/') {
        paths.push_back(aPath);
    } else if (char *cwd = getcwd(nullptr, 0)) {
        paths.push_back(std::string(cwd) + "/" + aPath);
        std::free(cwd);
    }
    if (char *real = realpath(aPath.c_str(), nullptr)) {
        paths.emplace_back(real);
        std::free(real);
    }
    for (std::string folder : paths) {
        while (folder.size() > 1) {
            const size_t slash = folder.rfind('/');
            folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
            if (UnsafeFolderOf(folder, aWhy))
                return folder;
        }
    }
    return {};
}

// An open file descriptor that closes itself.
struct TFd
{
    int Fd = -1;
    explicit TFd(int aFd)
        : Fd(aFd)
    { }
    TFd(TFd &&aOther) noexcept
        : Fd(std::exchange(aOther.Fd, -1))
    { }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    ~TFd()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

// Opens aPath for reading, once: what is judged is what was opened.
TFd OpenToJudge(const char *aVariable, const std::string &aPath, struct stat &aInfo)
{
    TFd file(open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.Fd < 0 || fstat(file.Fd, &aInfo) != 0)
        Reject(aVariable, "cannot read \"" + aPath + "\": " + std::strerror(errno));
    if (!S_ISREG(aInfo.st_mode))
        Reject(aVariable, "\"" + aPath + "\" is not a regular file");
    return file;
}

// The folders of aPath; and that aPath still names the file aInfo describes,
// so that a link flipped after the open is seen.
void CheckFolders(const char *aVariable, const std::string &aPath, const struct stat &aInfo)
{
    std::string why;
    const std::string folder = UnsafeFolder(aPath, why);
    if (!folder.empty()) {
        Reject(aVariable,
               "\"" + aPath + "\" lies in \"" + folder + "\", which " + why
                   + ", so another file could be put in its place; move it to a folder of your own");
    }
    struct stat now = {};
    if (stat(aPath.c_str(), &now) != 0 || now.st_dev != aInfo.st_dev || now.st_ino != aInfo.st_ino)
        Reject(aVariable, "\"" + aPath + "\" changed while it was read; try again");
}

// A secret's file, opened once and judged as ssh judges key files: it must
// belong to us (the effective user) or root, nobody else may read it, and no
// folder of its path, as given or where its links lead, may let anyone else
// put another file in its place. Returns the open file.
TFd OpenPrivate(const char *aVariable, const std::string &aPath)
{
    struct stat info = {};
    TFd file = OpenToJudge(aVariable, aPath, info);
    if (!OwnedByUsOrRoot(info.st_uid)) {
        Reject(aVariable,
               "\"" + aPath + "\" belongs to user " + std::to_string(info.st_uid) + ", not to you (user "
                   + std::to_string(geteuid()) + ") or root; it holds a secret: chown it");
    }
    if (OthersMay(file.Fd, info, S_IRWXO)) {
        Reject(aVariable,
               "\"" + aPath
                   + "\" may be read by others (permissions are too open); it holds a secret: "
                     "chmod 600 it");
    }
    CheckFolders(aVariable, aPath, info);
    return file;
}

void CheckPrivate(const char *aVariable, const std::string &aPath)
{
    OpenPrivate(aVariable, aPath);
}

// A file that decides whom we trust (the CA): anyone may read it, but only
// we or root may change it, and no folder of its path may let anyone else
// put another in its place; whoever could would make us trust her server and
// send it the password.
void CheckTrusted(const char *aVariable, const std::string &aPath)
{
    struct stat info = {};
    const TFd file = OpenToJudge(aVariable, aPath, info);
    if (!OwnedByUsOrRoot(info.st_uid)) {
        Reject(aVariable,
               "\"" + aPath + "\" belongs to user " + std::to_string(info.st_uid) + ", not to you (user "
                   + std::to_string(geteuid()) + ") or root; it decides which servers are trusted: chown it");
    }
    if (OthersMay(file.Fd, info, S_IWOTH)) {
        Reject(aVariable,
               "\"" + aPath + "\" may be changed by others; it decides which servers are trusted: chmod go-w it");
    }
    CheckFolders(aVariable, aPath, info);
}

void CheckReadable(const char *aVariable, const std::string &aPath)
{
    if (access(aPath.c_str(), R_OK) != 0)
        Reject(aVariable, "cannot read \"" + aPath + "\": " + std::strerror(errno));
}

void ReadCredentials(TSettings &aSettings)
{
    const char *variable = KCredentialsVar;
    const TFd file = OpenPrivate(variable, aSettings.CredentialsFile);
    // Read from what was judged, never by name again.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.Fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Reject(variable, "cannot read \"" + aSettings.CredentialsFile + "\": " + std::strerror(errno));
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > 64 * 1024)
            Reject(variable, "\"" + aSettings.CredentialsFile + "\" is larger than 64 KiB: no credentials file");
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const size_t equals = text.find('=');
        const std::string key = equals == std::string::npos ? text : Trim(text.substr(0, equals));
        // The value as written, but for the line's end: a password may begin or end with blanks.
        std::string value = equals == std::string::npos ? std::string() : line.substr(line.find('=') + 1);
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        if (key == "user")
            aSettings.User = Trim(value);
        else if (key == "password")
            aSettings.Password = value;
        else if (key == "token")
            aSettings.Token = value;
        else // the line itself is never shown: it may be a secret
            Reject(variable,
                   "line " + std::to_string(number) + " of \"" + aSettings.CredentialsFile
                       + "\" is not user=, password= or token=");
    }
    if (!aSettings.Token.empty() && (!aSettings.User.empty() || !aSettings.Password.empty()))
        Reject(variable, "\"" + aSettings.CredentialsFile + "\" holds both a token and a user or password");
    if (aSettings.Token.empty() && aSettings.User.empty())
        Reject(variable, "\"" + aSettings.CredentialsFile + "\" holds neither user= nor token=");
}

} // namespace

std::string TSettings::ServerList() const
{
    std::string out;
    for (const std::string &url : Servers)
        out += (out.empty() ? "" : ",") + url;
    return out;
}

bool TSettings::WantsTls() const
{
    for (const std::string &url : Servers) {
        if (url.rfind("tls://", 0) == 0)
            return true;
    }
    return !TlsCa.empty();
}

std::optional<std::string> FromEnvironment(const char *aName)
{
    if (const char *value = std::getenv(aName))
        return std::string(value);
    return std::nullopt;
}

TSettings ReadSettings(const TLookup &aLookup)
{
    TSettings settings;
    const auto value = [&](const char *aName) { return Trim(aLookup(aName).value_or(std::string())); };

    if (const std::string servers = value(KServersVar); !servers.empty()) {
        settings.Servers.clear();
        size_t start = 0;
        while (start <= servers.size()) {
            const size_t comma = std::min(servers.find(',', start), servers.size());
            const std::string item = Trim(servers.substr(start, comma - start));
            if (!item.empty())
                settings.Servers.push_back(CheckUrl(item));
            start = comma + 1;
        }
        if (settings.Servers.empty())
            Reject(KServersVar, "no URL given");
    }

    const auto number = [&](const char *aVariable, uint32_t aMin, uint32_t aMax, uint32_t &aResult, const char *aUnit) {
        const std::string text = value(aVariable);
        if (text.empty())
            return;
        bool digits = text.size() <= 8;
        uint32_t n = 0;
        for (char c : text) {
            digits = digits && c >= '0' && c <= '9';
            if (digits)
                n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!digits || n < aMin || n > aMax) {
            Reject(aVariable,
                   "\"" + text + "\" is not a whole number of " + aUnit + " from " + std::to_string(aMin) + " to "
                       + std::to_string(aMax));
        }
        aResult = n;
    };
    number(KDeadlineVar, 1, KMaxDeadlineMs, settings.DeadlineMs, "milliseconds");
    number(KPendingVar, KMinPendingLimit, KMaxPendingLimit, settings.PendingLimit, "messages");

    settings.TlsCa = value(KTlsCaVar);
    settings.TlsCert = value(KTlsCertVar);
    settings.TlsKey = value(KTlsKeyVar);
    if (!settings.TlsCa.empty())
        CheckTrusted(KTlsCaVar, settings.TlsCa);
    if (settings.TlsCert.empty() != settings.TlsKey.empty())
        Reject(settings.TlsCert.empty() ? KTlsKeyVar : KTlsCertVar,
               "a client certificate needs both " + std::string(KTlsCertVar) + " and " + KTlsKeyVar);
    if (!settings.TlsCert.empty()) {
        CheckReadable(KTlsCertVar, settings.TlsCert);
        CheckPrivate(KTlsKeyVar, settings.TlsKey);
    }

    settings.CredentialsFile = value(KCredentialsVar);
    if (!settings.CredentialsFile.empty()) {
        ReadCredentials(settings);
        // A password or token in a plain connection's CONNECT line can be read
        // by anyone on the way.
        for (const std::string &url : settings.Servers) {
            if (url.rfind("tls://", 0) != 0) {
                Reject(KServersVar,
                       "\"" + url + "\": credentials (" + KCredentialsVar
                           + ") are sent only over TLS; use tls:// URLs");
            }
        }
    }
    return settings;
}

} // namespace kx_nats
