// uKX_Check_CaseEntry.cpp - the client and its listeners: promises 1 to 3

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

namespace kx_check {

namespace {

// All 100 references are held at once and released only after the last call, so the calls are made
// while earlier references are still alive. Each pointer in the list stands for one reference and
// gets exactly one Release.
std::string EntryNotNull(TCaseEnv &aEnv)
{
    const int calls = 100;
    std::vector<IKX_MsgClient *> references;
    for (int i = 1; i <= calls; ++i) {
        // Reset on every turn, so a pointer left from the call before cannot pass for a result.
        IKX_MsgClient *client = nullptr;
        Call("KX_MsgClientIntf() (call " + std::to_string(i) + ")", [&] { client = aEnv.Entry()(); });
        if (!client)
            Fail("call " + std::to_string(i) + " of " + std::to_string(calls) + " of KX_MsgClientIntf() returned null");
        references.push_back(client);
    }
    for (IKX_MsgClient *client : references)
        Call("Release() of a client reference", [&] { client->Release(); });
    return {};
}

// The order matters: register through the first reference, release it, and only then ask for a
// second. The registration has to outlive the reference it was made through.
std::string EntrySameClient(TCaseEnv &aEnv)
{
    TProbe &probe = aEnv.Keep(new TProbe);
    IKX_MsgClient *first = aEnv.NewReference();
    Register(first, &probe, "the listener, through the first reference");
    Call("Release() of the first reference", [&] { first->Release(); });
    IKX_MsgClient *second = aEnv.NewReference();
    const TWait wait = aEnv.Wait();
    const long seq = Login(aEnv, second);
    if (!probe.WaitSeq(seq, wait.Until())) {
        // Differing pointers alone do not fail the case. They are only added as evidence, because
        // two objects that share their listeners would still deliver the reply.
        Fail("a listener registered through the first reference (released since) heard no reply to "
             + LoginCall(TCaseEnv::Id(seq)) + " made through a second reference " + wait.Text()
             + (first != second ? "; the two calls returned different objects" : ""));
    }
    UnRegister(second, &probe);
    return {};
}

// The object registered and the listener it answers with are two separate objects. A library that
// casts the pointer ends up on the first, which counts such calls in BlindCalls; one that asks
// QueryInterface reaches target.
std::string RegisterQueryInterface(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &target = aEnv.Keep(new TProbe);
    TSplitRef &reference = aEnv.Keep(new TSplitRef(target));
    Register(client, &reference, "an IInterface whose IKX_MsgListener is another object");
    const TWait wait = aEnv.Wait();
    const long seq = Login(aEnv, client);
    // The wait ends on either outcome, a blind call or the reply. The second half of the condition
    // then makes sure that a reply counts as heard only when no blind call was made.
    const bool heard = target.WaitUntil(wait.Until(), [&] { return reference.BlindCalls > 0 || target.Has(seq); })
        && reference.BlindCalls == 0;
    // Tested before the missing reply, because a blind call explains the silence and gives the
    // more exact reason.
    if (reference.BlindCalls > 0) {
        Fail("DoOnMsg was called on the IInterface object given to RegisterListener, not on the IKX_MsgListener "
             "its QueryInterface answered: the library casts the reference instead of asking QueryInterface");
    }
    if (!heard) {
        // ListenerQueries splits the silence in two: the library never asked for the interface, or
        // it asked, got the answer and still did not deliver.
        Fail(reference.ListenerQueries == 0
                 ? "the library never asked QueryInterface for IKX_MsgListener, and no reply to "
                     + LoginCall(TCaseEnv::Id(seq)) + " reached the listener " + wait.Text()
                 : "QueryInterface answered IKX_MsgListener, but no reply to " + LoginCall(TCaseEnv::Id(seq))
                     + " reached that listener " + wait.Text());
    }
    UnRegister(client, &reference);
    return {};
}

std::string RegisterMinusOneRefs(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe(true));
    const std::string who = "a listener whose AddRef and Release answer -1";
    Register(client, &probe, who);
    // A burst, every reply counted: a library may drop the listener only after
    // the first call, when its Release answers -1.
    const int count = 10;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    std::vector<std::string> missing;
    for (const long seq : seqs) {
        if (!probe.Has(seq))
            missing.push_back(LoginCall(TCaseEnv::Id(seq)));
    }
    // The missing list never holds more than the ten requests, so the subtraction cannot go below
    // zero: 9 missing reads as 1 of 10 heard. The hint about -1 is added only when at least one
    // call came, since a listener that heard nothing does not fit that pattern.
    if (!missing.empty()) {
        Fail(who + " heard " + std::to_string(count - missing.size()) + " of " + std::to_string(count)
             + " replies: " + Missing(missing, seqs.size(), wait, probe)
             + (probe.Count() > 0 ? " (a library that takes -1 from Release for \"gone\" drops it after the first call)"
                                  : ""));
    }
    UnRegister(client, &probe, who);
    return {};
}

// Both rounds use the same probe, so a library that remembers a listener as gone shows up in the
// second.
std::string RegisterAgain(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    const long first = Login(aEnv, client);
    // The first reply is awaited before unregistering. This proves that the first registration
    // worked, so a later failure points to the second one.
    if (!probe.WaitSeq(first, wait.Until()))
        Fail("no reply to the first " + LoginCall(TCaseEnv::Id(first)) + " reached the listener " + wait.Text());
    UnRegister(client, &probe);
    Register(client, &probe, "the same listener again");
    const long second = Login(aEnv, client);
    // Waits for the new sequence number, so a repeated or late reply to the first login cannot
    // stand in for it.
    if (!probe.WaitSeq(second, wait.Until())) {
        Fail("after RegisterListener, UnRegisterListener and RegisterListener again, no reply to "
             + LoginCall(TCaseEnv::Id(second)) + " reached the listener " + wait.Text());
    }
    UnRegister(client, &probe);
    return {};
}

} // namespace

const std::vector<TCaseInfo> &EntryCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"entry.not-null", "KX_MsgClientIntf returns a client on every call", K::Promise, &P::EntryNotNull,
         EntryNotNull},
        {"entry.same-client", "every call reaches the same client, also after earlier references are released",
         K::Promise, &P::EntrySameClient, EntrySameClient},
        {"register.query-interface", "the listener is reached through QueryInterface, not a cast", K::Promise,
         &P::QueryInterface, RegisterQueryInterface},
        {"register.minus-one-refs", "a listener whose AddRef and Release answer -1 hears every reply", K::Promise,
         &P::MinusOne, RegisterMinusOneRefs},
        {"register.again", "register, unregister and register the same listener again", K::Promise, &P::Delivery,
         RegisterAgain},
    };
    return rows;
}

} // namespace kx_check
