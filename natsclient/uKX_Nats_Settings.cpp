// uKX_Nats_Settings.cpp

#include "uKX_Nats_Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// A secret's file is judged as ssh judges key files: it must belong to us
// (the effective user) or root, nobody else may read it, and no folder on its
// real path may let anyone else put another file in its place. Each check is
// one function; CheckPrivate runs them in order and names the first fault.

bool OwnedByUsOrRoot(uid_t aUid)
{
    return aUid == 0 || aUid == geteuid();
}

// Whether anyone but the owner and us may read or change the file. With a
// POSIX ACL the group bits show the ACL's mask, not the group's right, and
// the entries decide: systemd's credentials on tmpfs are root's files of mode
// 0400 that the service's user reads through an ACL entry of her own.
bool OthersMayUse(const std::string &aPath, const struct stat &aInfo)
{
    if ((aInfo.st_mode & S_IRWXO) != 0)
        return true;
    if ((aInfo.st_mode & S_IRWXG) == 0)
        return false;
    // The kernel's form: a 4-byte version (2), then entries of a 2-byte tag,
    // 2-byte rights and 4-byte id, little-endian.
    unsigned char acl[4 + 8 * 64];
    const ssize_t size = getxattr(aPath.c_str(), "system.posix_acl_access", acl, sizeof(acl));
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
        const uint32_t rights = word(static_cast<size_t>(at) + 2, 2) & mask;
        const uint32_t id = word(static_cast<size_t>(at) + 4, 4);
        if (rights != 0 && ((tag == KUser && id != geteuid()) || tag == KGroupObj || tag == KGroup))
            return true;
    }
    return false;
}

// The first folder on aPath's real path that someone but us and root could
// change: one of another user, or one that others may write to and that is
// not sticky (in a sticky folder such as /tmp only a file's owner may move
// it). Empty when there is none.
std::string UnsafeFolder(const std::string &aPath, std::string &aWhy)
{
    char *real = realpath(aPath.c_str(), nullptr);
    if (!real)
        return {};
    std::string folder = real;
    std::free(real);
    while (folder.size() > 1) {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        struct stat info = {};
        if (stat(folder.c_str(), &info) != 0)
            continue;
        if (!OwnedByUsOrRoot(info.st_uid)) {
            aWhy = "belongs to user " + std::to_string(info.st_uid);
            return folder;
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            aWhy = "may be written to by others";
            return folder;
        }
    }
    return {};
}

void CheckPrivate(const char *aVariable, const std::string &aPath)
{
    struct stat info = {};
    if (stat(aPath.c_str(), &info) != 0)
        Reject(aVariable, "cannot read \"" + aPath + "\": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        Reject(aVariable, "\"" + aPath + "\" is not a regular file");
    if (!OwnedByUsOrRoot(info.st_uid)) {
        Reject(aVariable,
               "\"" + aPath + "\" belongs to user " + std::to_string(info.st_uid) + ", not to you (user "
                   + std::to_string(geteuid()) + ") or root; it holds a secret: chown it");
    }
    if (OthersMayUse(aPath, info)) {
        Reject(aVariable,
               "\"" + aPath
                   + "\" may be read by others (permissions are too open); it holds a secret: "
                     "chmod 600 it");
    }
    std::string why;
    const std::string folder = UnsafeFolder(aPath, why);
    if (!folder.empty()) {
        Reject(aVariable,
               "\"" + aPath + "\" lies in \"" + folder + "\", which " + why
                   + ", so another file could be put in its place; move it to a folder of your own");
    }
}

void CheckReadable(const char *aVariable, const std::string &aPath)
{
    if (access(aPath.c_str(), R_OK) != 0)
        Reject(aVariable, "cannot read \"" + aPath + "\": " + std::strerror(errno));
}

void ReadCredentials(TSettings &aSettings)
{
    const char *variable = KCredentialsVar;
    CheckPrivate(variable, aSettings.CredentialsFile);
    std::ifstream in(aSettings.CredentialsFile);
    if (!in)
        Reject(variable, "cannot read \"" + aSettings.CredentialsFile + "\"");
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
        CheckReadable(KTlsCaVar, settings.TlsCa);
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
