// uKX_Check_CaseExit.cpp - the end of a process, as the program ends

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

namespace kx_check {

namespace {

// Works as a window does, then leaves as the program leaves: every listener
// unregistered, every client reference released, and exit() from the main
// thread. The runner ends the
// process through exit() after the PASS: a crash or a hang in the library's
// exit handlers, static destructors or threads then fails the case.
std::string ExitClean(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.NewReference();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // A login, so that the library's threads and queues are at work; whether
    // its reply comes is other cases' business.
    const TWait wait = aEnv.Wait();
    const long seq = Login(aEnv, client);
    const bool replied = probe.WaitSeq(seq, wait.Grace(1.0));
    UnRegister(client, &probe);
    probe.Close();
    Call("Release() of the client reference", [&] { client->Release(); });
    return replied ? std::string() : "the login's reply had not come when the process ended";
}

} // namespace

const std::vector<TCaseInfo> &ExitCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"exit.clean", "after every listener has left, exit() ends the process cleanly and at once", K::Promise,
         &P::ExitClean, ExitClean, nullptr, false, true},
    };
    return rows;
}

} // namespace kx_check
