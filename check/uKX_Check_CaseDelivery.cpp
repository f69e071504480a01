// uKX_Check_CaseDelivery.cpp - delivery: what comes back, to whom, and when

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

#include <atomic>
#include <optional>
#include <set>

namespace kx_check {

namespace {

// Sends the whole batch before waiting for anything, so the replies may come in any order and one
// TWait covers them all. With aUpdate there is one request per entry of TUpdateFiles, otherwise 20
// logins. seqs[i] belongs to files.Files()[i], and the failure text relies on that pairing to name
// the right path.
std::string DeliveryRequests(TCaseEnv &aEnv, bool aUpdate)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // Updates of every kind of path the header allows, each once.
    const TUpdateFiles files;
    const size_t count = aUpdate ? files.Files().size() : 20;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (size_t i = 0; i < count; ++i)
        seqs.push_back(aUpdate ? Update(aEnv, client, files.Files()[i]) : Login(aEnv, client));
    // The count only ends the wait early. The loop below decides, looking up each sequence number
    // by itself, so a total that is large enough cannot hide one request that got no reply.
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    std::vector<std::string> missing;
    for (size_t i = 0; i < count; ++i) {
        const TKX_String id = TCaseEnv::Id(seqs[i]);
        if (!probe.Has(seqs[i]))
            missing.push_back(aUpdate ? UpdateCall(id, files.Files()[i]) : LoginCall(id));
    }
    if (!missing.empty())
        Fail(Missing(missing, seqs.size(), wait, probe));
    UnRegister(client, &probe);
    return {};
}

std::string DeliveryLogin(TCaseEnv &aEnv)
{
    return DeliveryRequests(aEnv, false);
}

std::string DeliveryUpdate(TCaseEnv &aEnv)
{
    return DeliveryRequests(aEnv, true);
}

// Five probes on one client and five logins give 25 pairs of listener and reply, and each pair is
// checked. The logins all go through the same client, so "made for listener k" is only a label
// that pairs the k-th request with the k-th probe.
std::string DeliveryAllListeners(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    const int count = 5;
    std::vector<TProbe *> probes;
    for (int i = 0; i < count; ++i) {
        probes.push_back(&aEnv.Keep(new TProbe));
        Register(client, probes.back(), "listener " + std::to_string(i + 1));
    }
    // One request on behalf of each listener; every listener must hear all of them.
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    for (int i = 0; i < count; ++i) {
        // All pairs wait against the one TWait taken before the first login, so a silent library
        // does not cost a fresh waiting time for each pair.
        for (int k = 0; k < count; ++k) {
            if (probes[i]->WaitSeq(seqs[k], wait.Until()))
                continue;
            // The tally tells a listener that heard nothing (0 of 5) from one that lost a single
            // reply (4 of 5).
            int heard = 0;
            for (const long seq : seqs)
                heard += probes[i]->Has(seq) ? 1 : 0;
            Fail("listener " + std::to_string(i + 1) + " of " + std::to_string(count) + " did not receive the reply to "
                 + LoginCall(TCaseEnv::Id(seqs[k])) + " (made for listener " + std::to_string(k + 1) + "); it heard "
                 + std::to_string(heard) + " of the " + std::to_string(count) + " replies " + wait.Text());
        }
    }
    return {};
}

// Where a reply came, as observed: on the requesting thread inside its call,
// on another thread while the call still ran, or after it had returned.
enum TWhere { NotYet, InsideOnCaller, DuringOnOther, AfterReturn };

// Watches one request made on the calling thread: Set from DoOnMsg, any thread.
class TRequestWatch
{
public:
    void Begin()
    {
        // The thread id is stored before the flag is raised. An Observe that finds FRunning true
        // therefore also finds the id of this request's thread, not an empty one.
        FCaller.store(std::this_thread::get_id());
        FRunning.store(true);
    }
    void End() { FRunning.store(false); }
    // Never answers NotYet; that value is left for callers to mean that no reply was seen. Before
    // Begin the flag is false and the answer is AfterReturn, so Begin has to run ahead of the
    // request. The span ends at End, not at the return of the request itself.
    TWhere Observe() const
    {
        if (!FRunning.load())
            return AfterReturn;
        return std::this_thread::get_id() == FCaller.load() ? InsideOnCaller : DuringOnOther;
    }
    static const char *Words(TWhere aWhere)
    {
        switch (aWhere) {
        case InsideOnCaller:
            return "on the requesting thread, inside the request call";
        case DuringOnOther:
            return "on another thread while the request call was still running";
        case AfterReturn:
            return "after the request call had returned";
        case NotYet:
            break;
        }
        // Reached for NotYet, and also for a number outside the enum, since callers cast a stored
        // int to TWhere.
        return "not at all";
    }

private:
    // Both fields are atomic because Begin and End run on the requesting thread while Observe runs
    // on whichever thread delivers the reply.
    std::atomic<std::thread::id> FCaller{};
    std::atomic<bool> FRunning{false};
};

// The login runs on a worker, so this thread can still time out and report when the request call
// never returns. The probe's hook notes where the first reply came, and that place becomes the
// case's result text or part of its failure.
std::string DeliveryBeforeReturn(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    // The watch and the place are handed to aEnv instead of being locals, and the hook below holds
    // plain pointers to them, because a delivery may still run the hook when this function has
    // already left.
    TRequestWatch &watch = aEnv.Keep(new TRequestWatch);
    std::atomic<int> &where = aEnv.Keep(new std::atomic<int>(NotYet));
    probe.SetHook([watch = &watch, where = &where](const TKX_String &) {
        // The exchange succeeds only while NotYet stands, so the first message fixes the place and
        // later ones leave it alone. It needs a local variable because a failed exchange writes
        // the value it found into it.
        int none = NotYet;
        where->compare_exchange_strong(none, watch->Observe());
    });
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    // Taken here and not inside the worker, so this thread knows which reply to wait for while
    // Login is still running.
    const long seq = aEnv.NextSeq();
    TWorker sender([&] {
        watch.Begin();
        Login(aEnv, client, seq);
        watch.End();
    });
    if (!probe.WaitSeq(seq, wait.Until()))
        Fail("no reply to " + LoginCall(TCaseEnv::Id(seq)) + " arrived " + wait.Text());
    // Checked after the reply was seen, so a failure here means the call hung although its answer
    // had been delivered, which is a different finding from no reply at all.
    if (!sender.WaitDone(wait.Until())) {
        Fail(LoginCall(TCaseEnv::Id(seq)) + " did not return " + wait.Text() + " after its reply had been delivered "
             + TRequestWatch::Words(static_cast<TWhere>(where.load())));
    }
    sender.Check();
    return std::string("the reply arrived ") + TRequestWatch::Words(static_cast<TWhere>(where.load()));
}

// The hook moves a signal to Parsing just before it calls GetMsgType and to Parsed just after. A
// signal that stays at Parsing shows that the call is stuck inside DoOnMsg, while one still at 0
// shows that no reply came.
std::string DeliveryGetMsgTypeInside(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    enum { Parsing = 1, Parsed = 2 };
    TSignal &state = aEnv.Keep(new TSignal);
    TRequestWatch &watch = aEnv.Keep(new TRequestWatch);
    std::atomic<int> &where = aEnv.Keep(new std::atomic<int>(NotYet));
    std::atomic<bool> &once = aEnv.Keep(new std::atomic<bool>(false));
    // A listener that looks at what it got through the library (the program never does).
    probe.SetHook([client, state = &state, watch = &watch, where = &where, once = &once](const TKX_String &aText) {
        // Only the first delivery is examined. A second one would set the signal back to Parsing
        // and overwrite the place already noted.
        if (once->exchange(true))
            return;
        where->store(watch->Observe());
        state->Set(Parsing);
        {
            const TStep step("GetMsgType(the reply) from inside DoOnMsg");
            // Whatever GetMsgType throws is dropped, because the question here is only whether it
            // comes back; a throw leads on to Parsed just as a return does.
            try {
                TKX_MsgHeader header;
                client->GetMsgType(aText, header);
            } catch (...) {
            }
        }
        state->Set(Parsed);
    });
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    TWorker sender([&] {
        watch.Begin();
        Login(aEnv, client);
        watch.End();
    });
    if (state.WaitAtLeast(Parsing, wait.Until()) == 0)
        Fail("no reply arrived " + wait.Text());
    // This second TWait is made only once the hook has been entered, so the time the reply took to
    // arrive is not reported as time spent in GetMsgType.
    const TWait call(wait.Grace(2.0), aEnv.Limit);
    // Can be read by now, since the hook stores the place before it signals Parsing.
    const std::string delivered = TRequestWatch::Words(static_cast<TWhere>(where.load()));
    if (state.WaitAtLeast(Parsed, call.Until()) == Parsing) {
        Fail("GetMsgType, called from DoOnMsg of a reply delivered " + delivered + ", did not return " + call.Text()
             + ": the library holds a lock while it calls listeners");
    }
    return "GetMsgType returned inside DoOnMsg of a reply delivered " + delivered;
}

// Reports and does not judge: it fails only when nothing came at all. Fewer than ten replies still
// give a result, and the text says how many it rests on.
std::string DeliveryThread(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const int count = 10;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    const std::vector<TReceived> received = probe.Received();
    if (received.empty())
        Fail("no reply arrived " + wait.Text());
    std::set<std::thread::id> threads;
    size_t onCaller = 0;
    for (const TReceived &item : received) {
        threads.insert(item.Thread);
        // The logins were made on this very thread, so its id is the caller's id.
        onCaller += item.Thread == std::this_thread::get_id() ? 1 : 0;
    }
    const std::string of = " (" + std::to_string(received.size()) + " replies)";
    if (onCaller == received.size())
        return "replies come on the caller's thread, inside the request call" + of;
    if (onCaller == 0) {
        return "replies come on "
            + (threads.size() == 1 ? std::string("one thread") : std::to_string(threads.size()) + " threads")
            + " of the library's own" + of;
    }
    // The set of threads holds the caller too in this mixed case, hence the minus one. With 3 of
    // 10 replies on the caller and 7 spread over two threads, the set has 3 ids and the text says
    // 2 other threads.
    return std::to_string(onCaller) + " replies came on the caller's thread, the others on "
        + std::to_string(threads.size() - 1) + " other thread(s)" + of;
}

std::string DeliveryOtherRequests(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    struct TOther
    {
        const char *Name;
        // A member pointer lets one loop make both requests. KX_CALL is part of the pointer's type
        // and has to match the interface's declaration.
        void (KX_CALL IKX_MsgClient::*Request)(const TKX_String &);
        long Seq;
        // Stays empty while the outcome is open. After the sending loop, an empty What means that
        // the request returned and its reply is still to be looked up.
        std::string What;
    };
    TOther others[] = {{"DoRequestClientList", &IKX_MsgClient::DoRequestClientList, 0, {}},
                       {"DoRequestServiceList", &IKX_MsgClient::DoRequestServiceList, 0, {}}};
    const TWait wait = aEnv.Wait();
    std::vector<long> sent;
    for (TOther &other : others) {
        other.Seq = aEnv.NextSeq();
        const TKX_String id = TCaseEnv::Id(other.Seq);
        const TStep step(std::string(other.Name) + "(" + Quoted(View(id)) + ")");
        try {
            (client->*other.Request)(id);
            // Reached only when the request returned. One that threw is not waited for, so it
            // cannot use up the time meant for the other.
            sent.push_back(other.Seq);
        } catch (...) {
            other.What = "threw " + DescribeCurrentException();
        }
    }
    probe.WaitUntil(wait.Until(), [&] {
        for (const long seq : sent) {
            if (!probe.Has(seq))
                return false;
        }
        return true;
    });
    std::string report;
    bool allAnswered = true;
    for (TOther &other : others) {
        if (other.What.empty()) {
            if (const std::optional<TKX_String> text = probe.FirstWith(other.Seq)) {
                other.What = "\"" + Visible(*text, 160) + "\"";
            } else {
                other.What = "no reply " + wait.Text();
                allAnswered = false;
            }
        } else {
            allAnswered = false;
        }
        report += (report.empty() ? "" : "; ") + std::string(other.Name) + ": " + other.What;
    }
    // Fails only after both outcomes are in the report, so a missing answer to one request does
    // not hide what the other brought.
    if (!allAnswered)
        Fail(report + " (the header leaves these requests to the library)");
    return report;
}

} // namespace

// The table is built on the first call and lives until the process ends, so callers may keep the
// reference.
const std::vector<TCaseInfo> &DeliveryCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"delivery.login", "a reply for each login request", K::Promise, &P::Delivery, DeliveryLogin},
        {"delivery.update", "a reply for each update request, for paths long, beyond ASCII and not there", K::Promise,
         &P::Delivery, DeliveryUpdate},
        {"delivery.all-listeners", "each reply reaches every registered listener", K::Promise, &P::Delivery,
         DeliveryAllListeners},
        {"delivery.before-return", "a reply may come inside the request call, which still returns", K::Promise,
         &P::BeforeReturn, DeliveryBeforeReturn},
        {"delivery.get-msg-type-inside", "GetMsgType called from inside DoOnMsg", K::Recommended, &P::AnyThread,
         DeliveryGetMsgTypeInside},
        {"delivery.thread", "the thread replies come on", K::Report, &P::DeliveryThread, DeliveryThread},
        {"delivery.other-requests", "what client and service list requests bring", K::Report, &P::OtherRequests,
         DeliveryOtherRequests},
    };
    return rows;
}

} // namespace kx_check
