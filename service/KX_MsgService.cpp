// KX_MsgService: answers over NATS what the stand-in answers in process.
//
//   KX_MsgService [--servers URLS] [--credentials-file FILE] [--tls-ca FILE]
//                 [--tls-cert FILE --tls-key FILE] [--update-dir DIR]
//                 [--id NAME] [--workers N] [--verbose]
//
// Runs until SIGTERM or SIGINT, then prints a summary and exits 0. A bad
// option, or no server to reach at start, exits 2 with the reason.

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"
#include "uKX_Service.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kx_msglib {
const char *const KLogPrefix = "KX_MsgService";
} // namespace kx_msglib

namespace {

// SIGTERM and SIGINT end the service. libnats starts threads of its own as soon
// as it is loaded, before main could block these signals for them, so whichever
// thread the kernel picks runs this handler: it only notes the signal and wakes
// main through a pipe.
int GWakePipe[2] = {-1, -1};
volatile std::sig_atomic_t GReceived = 0;

extern "C" void OnStopSignal(int aSignal)
{
    // A second signal while the service drains: the user wants it gone now.
    if (GReceived != 0)
        _exit(128 + aSignal);
    const int saved = errno;
    GReceived = aSignal;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(GWakePipe[1], &byte, 1);
    errno = saved;
}

// Until SIGTERM or SIGINT has come; returns which.
int WaitForStopSignal()
{
    char byte = 0;
    while (read(GWakePipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return GReceived;
}

constexpr const char *KUsage = R"(Usage: KX_MsgService [options]

Answers login, update, client-list and service-list requests of KX_MsgClient
libraries over a NATS broker. Several services form one queue group: any one
answers a request. Runs until SIGTERM or SIGINT (Ctrl+C).

Options (each also read from the environment variable beside it; the option wins):
  --servers URLS           nats:// or tls:// URLs, comma-separated      KX_MSGCLIENT_SERVERS
                           (default nats://127.0.0.1:4222)
  --credentials-file FILE  user=/password= or token= lines, mode 600   KX_MSGCLIENT_CREDENTIALS_FILE
  --tls-ca FILE            CA certificates that the server's must chain to  KX_MSGCLIENT_TLS_CA
  --tls-cert FILE          client certificate                         KX_MSGCLIENT_TLS_CERT
  --tls-key FILE           its private key, mode 600                  KX_MSGCLIENT_TLS_KEY
  --update-dir DIR         the update source: files compared by name with the requester's
  --id NAME                this service's id in service lists (default KX_MsgService-<host>-<pid>)
  --workers N              each kind of request answered on N threads of its own (default 2)
  --verbose                one line on stderr per request
  --help                   this text

Exit status: 0 after SIGTERM or SIGINT, 2 for a bad option or no server to reach.
Secrets are read only from files, never from the command line.
)";

struct TUsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::u16string DefaultID()
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return TKX_String::FromUtf8(std::string("KX_MsgService-") + host + "-" + std::to_string(getpid())).ToU16();
}

kx_service::TServiceOptions ParseArguments(int aCount, char **aArgs, bool &aHelp)
{
    static const std::map<std::string, const char *> KSettingOptions = {
        {"--servers", kx_nats::KServersVar}, {"--credentials-file", kx_nats::KCredentialsVar},
        {"--tls-ca", kx_nats::KTlsCaVar},    {"--tls-cert", kx_nats::KTlsCertVar},
        {"--tls-key", kx_nats::KTlsKeyVar},
    };
    std::map<std::string, std::string> given; // variable name -> value
    kx_service::TServiceOptions options;
    options.ServiceID = DefaultID();
    for (int i = 1; i < aCount; ++i) {
        std::string arg = aArgs[i];
        std::optional<std::string> inlineValue;
        if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= aCount)
                throw TUsageError(arg + " needs a value");
            return aArgs[++i];
        };
        if (arg == "--help" || arg == "-h") {
            aHelp = true;
        } else if (arg == "--verbose" || arg == "-v") {
            options.Verbose = true;
        } else if (arg == "--workers") {
            const std::string text = value();
            char *end = nullptr;
            const long workers = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || workers < 1 || workers > 64)
                throw TUsageError("--workers needs a whole number from 1 to 64");
            options.Workers = static_cast<int>(workers);
        } else if (arg == "--update-dir") {
            options.UpdateDir = value();
        } else if (arg == "--id") {
            const TKX_String id = TKX_String::FromUtf8(value());
            if (id.IsEmpty() || !kx_msglib::IsPlainValue(std::u16string_view(id.Data(), id.Length())))
                throw TUsageError("--id needs a name without line breaks");
            options.ServiceID = id.ToU16();
        } else if (const auto it = KSettingOptions.find(arg); it != KSettingOptions.end()) {
            given[it->second] = value();
        } else if (arg == "--password" || arg == "--token" || arg == "--user") {
            throw TUsageError(arg
                              + ": secrets are not taken from the command line; put them in a file named by "
                                "--credentials-file");
        } else {
            throw TUsageError("unknown option " + arg);
        }
    }
    try {
        options.Settings = kx_nats::ReadSettings([&](const char *aName) -> std::optional<std::string> {
            if (const auto it = given.find(aName); it != given.end())
                return it->second;
            return kx_nats::FromEnvironment(aName);
        });
    } catch (const std::invalid_argument &e) {
        // A value given as an option is named by the option, not by its variable.
        std::string what = e.what();
        for (const auto &[option, variable] : KSettingOptions) {
            const std::string prefix = std::string(variable) + ":";
            if (given.count(variable) && what.rfind(prefix, 0) == 0) {
                what = option + what.substr(std::strlen(variable));
                break;
            }
        }
        throw TUsageError(what);
    }
    return options;
}

} // namespace

int main(int aCount, char **aArgs)
{
    bool help = false;
    kx_service::TServiceOptions options;
    try {
        options = ParseArguments(aCount, aArgs, help);
    } catch (const TUsageError &e) {
        std::fprintf(stderr, "KX_MsgService: %s\n(KX_MsgService --help tells more)\n", e.what());
        return 2;
    }
    if (help) {
        std::fputs(KUsage, stdout);
        return 0;
    }

    // A broker that goes away in the middle of a write is the connection's
    // error, not the end of the service (over TLS, OpenSSL writes with write()).
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe2(GWakePipe, O_CLOEXEC) != 0 || fcntl(GWakePipe[1], F_SETFL, O_NONBLOCK) != 0) {
        std::fprintf(stderr, "KX_MsgService: cannot make a pipe: %s\n", std::strerror(errno));
        return 3;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const std::string servers = options.Settings.ServerList();
    const std::string id = TKX_String(options.ServiceID).ToUtf8();
    // Not fatal: the folder may be made later, and is looked for at each request.
    if (!options.UpdateDir.empty() && !kx_msglib::IsFolder(options.UpdateDir))
        std::fprintf(stderr,
                     "KX_MsgService: the update folder %s is not there: update requests are answered Unreadable "
                     "until it is\n",
                     options.UpdateDir.c_str());
    kx_service::TMsgService service(std::move(options));
    try {
        service.Start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "KX_MsgService: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "KX_MsgService: %s answering on %s\n", id.c_str(), servers.c_str());

    const int received = WaitForStopSignal();
    service.Stop();
    std::fprintf(stderr, "KX_MsgService: stopped by %s; %s\n", received == SIGINT ? "SIGINT" : "SIGTERM",
                 service.Summary().c_str());
    // A handler that outlived the drain may still run on a thread of libnats:
    // the service and its connection are left to the end of the process
    // rather than destroyed under it.
    std::fflush(nullptr);
    std::_Exit(0);
}
