// uKX_Nats_Settings.cpp

#include "uKX_Nats_Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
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

// Refuses a file that others than its owner may read, as ssh does with keys.
void CheckPrivate(const char *aVariable, const std::string &aPath)
{
    struct stat info = {};
    if (stat(aPath.c_str(), &info) != 0)
        Reject(aVariable, "cannot read \"" + aPath + "\": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        Reject(aVariable, "\"" + aPath + "\" is not a regular file");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        Reject(aVariable,
               "\"" + aPath
                   + "\" may be read by others (permissions are too open); it holds a secret: "
                     "chmod 600 it");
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
