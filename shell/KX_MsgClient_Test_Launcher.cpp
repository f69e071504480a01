// KX_MsgClient_Test_Launcher: what the desktop entry starts. It runs the
// program and passes its arguments, output and exit status through. The
// program binds the message-client library when it is loaded; where that
// fails (no libKX_MsgClient.so to be found, or one without KX_MsgClientIntf)
// the loader ends it with status 127 and one line on stderr, which nobody
// reads who started it from a menu. The launcher then shows that line in a
// message box, with how to find out more. It does not itself depend on the
// library, so it always starts.

#include "KX_Version.h"

#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The loader's status when it cannot load or bind what a program needs.
constexpr int LoaderFailed = 127;
// How much of the program's stderr is kept for the box: its last lines.
constexpr std::size_t KeptBytes = 8192;

pid_t GChild = 0;

void ForwardSignal(int aSignal)
{
    if (GChild > 0)
        kill(GChild, aSignal);
}

std::string DirOf(const std::string &aPath)
{
    const auto slash = aPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash);
}

// The program beside the launcher (the build tree), else where the packages
// install it relative to the launcher.
std::string FindProgram()
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return KX_APP_NAME;
    self[length] = '\0';
    const std::string dir = DirOf(self);
    for (const std::string &candidate : {dir + "/" KX_APP_NAME, dir + "/" KX_LAUNCHER_TO_PROGRAM})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return KX_APP_NAME; // on the PATH
}

// What the loader said, or an empty string when it did not speak.
std::string LoaderLine(const std::string &aErr)
{
    for (const char *marker : {"error while loading shared libraries", "symbol lookup error"}) {
        const auto at = aErr.find(marker);
        if (at == std::string::npos)
            continue;
        const auto start = aErr.rfind('\n', at);
        const auto end = aErr.find('\n', at);
        return aErr.substr(start == std::string::npos ? 0 : start + 1,
                           end == std::string::npos ? std::string::npos
                                                    : end - (start == std::string::npos ? 0 : start + 1));
    }
    return {};
}

std::string Explain(const std::string &aLine)
{
    std::string what = aLine.find("cannot open shared object file") != std::string::npos
        ? "The message-client library libKX_MsgClient.so was not found: neither through "
          "LD_LIBRARY_PATH nor where the program looks for it by itself."
        : aLine.find("KX_MsgClientIntf") != std::string::npos
        ? "The message-client library that was found does not export KX_MsgClientIntf, "
          "the entry function the program calls."
        : "The message-client library could not be loaded.";
    return KX_APP_NAME " could not start. " + what + "\n\nThe loader said:\n" + aLine
        + "\n\nTo learn where a library breaks the contract, run:\n"
          "    KX_MsgClient_Check --library /path/to/libKX_MsgClient.so\n"
          "and to see which library the program finds:\n"
          "    " KX_APP_NAME " --version";
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string program = FindProgram();
    int err[2];
    if (pipe(err) != 0) {
        perror(KX_APP_NAME " launcher: pipe");
        return 1;
    }
    struct sigaction forward
    { };
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &forward, nullptr);

    GChild = fork();
    if (GChild < 0) {
        perror(KX_APP_NAME " launcher: fork");
        return 1;
    }
    if (GChild == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        std::vector<char *> args(argv, argv + argc + 1);
        args[0] = const_cast<char *>(program.c_str());
        execvp(args[0], args.data());
        fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], program.c_str(), strerror(errno));
        _exit(LoaderFailed);
    }
    close(err[1]);

    // Passed through as it comes; the last of it kept for the box.
    std::string kept;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(err[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        (void)!write(STDERR_FILENO, buffer, std::size_t(got));
        kept.append(buffer, std::size_t(got));
        if (kept.size() > KeptBytes)
            kept.erase(0, kept.size() - KeptBytes);
    }
    close(err[0]);
    int status = 0;
    while (waitpid(GChild, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    const std::string line = code == LoaderFailed ? LoaderLine(kept) : std::string();
    if (line.empty())
        return code;

    const std::string text = Explain(line);
    fprintf(stderr, "%s\n", text.c_str());
    // Shown where a display is; without one stderr has said it all.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return code;
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral(KX_APP_NAME), QString::fromLocal8Bit(text.c_str()));
    return code;
}
