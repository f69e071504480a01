// uKX_Check_CaseLoad.cpp - many listeners and threads at once

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

namespace kx_check {

namespace {

// The gate and 20 probes make 21 listeners. Two phases of 4 threads with 100 logins each send 800
// requests, and ten probes leave between the first phase's start and the second. The eleven that
// stay must hear all 800 replies; the ten that left must hear nothing after leaving.
std::string LoadManyListeners(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    const int listeners = 20;
    const int leaving = 10; // the second half leaves halfway through
    const int senders = 4;
    const int perSender = 100;
    const TWait wait = aEnv.Wait();
    // Registered first, so that a library that calls a copy of its list in order
    // still has the leaving listeners ahead of the held delivery.
    TProbe &gate = aEnv.Keep(new TProbe);
    Register(client, &gate, "listener 1");
    // The hold is set at 50, far below the 400 logins of the first phase, so traffic is still
    // running when the listeners leave.
    gate.HoldAt(perSender / 2, wait.Until());
    std::vector<TProbe *> probes;
    for (int i = 0; i < listeners; ++i) {
        probes.push_back(&aEnv.Keep(new TProbe));
        Register(client, probes.back(), "listener " + std::to_string(i + 2));
    }

    std::vector<long> seqs;
    const auto phase = [&] {
        // All numbers are drawn on this thread before any worker starts, so seqs needs no lock and
        // is complete even while requests are still being made.
        std::vector<std::vector<long>> planned(senders);
        for (auto &plan : planned) {
            for (int i = 0; i < perSender; ++i) {
                plan.push_back(aEnv.NextSeq());
                seqs.push_back(plan.back());
            }
        }
        std::vector<std::unique_ptr<TWorker>> workers;
        for (const auto &plan : planned) {
            // The plan is copied into the worker, because planned is gone once phase returns and
            // the workers run on.
            workers.push_back(std::make_unique<TWorker>([&aEnv, client, plan] {
                for (const long seq : plan)
                    Login(aEnv, client, seq);
            }));
        }
        return workers;
    };
    const auto finish = [&](std::vector<std::unique_ptr<TWorker>> &aWorkers) {
        for (auto &worker : aWorkers) {
            if (!worker->WaitDone(wait.Until()))
                Fail("requests from " + std::to_string(senders) + " threads did not return " + wait.Text());
            worker->Check();
        }
    };

    // Half the listeners leave, on two threads, while the first phase's replies are on their way.
    auto first = phase();
    // Finds out whether the held delivery sits on a sending thread, inside its request call. That
    // sender cannot finish until the gate opens, so waiting for it here would only use up the
    // time. Otherwise the senders are let finish first, so that their requests are all made before
    // anyone leaves.
    if (gate.WaitHeld(wait.Until())) {
        bool held = false;
        for (const auto &worker : first)
            held = held || worker->Id() == gate.HeldThread();
        for (auto &worker : first) {
            if (!held)
                worker->WaitDone(wait.Until());
        }
    }
    std::vector<std::unique_ptr<TWorker>> leavers;
    for (int half = 0; half < 2; ++half) {
        leavers.push_back(std::make_unique<TWorker>([&, half] {
            // The two threads split the leavers by parity: indexes 10, 12 to 18 and 11, 13 to 19.
            // Names are the index plus 2, because the gate is listener 1.
            for (int i = leaving + half; i < listeners; i += 2) {
                UnRegister(client, probes[i], "listener " + std::to_string(i + 2));
                probes[i]->Close();
            }
        }));
    }
    // The result is ignored on purpose: UnRegisterListener may wait for the held delivery to end,
    // and then only opening the gate lets it return. finish checks both leavers afterwards.
    leavers[0]->WaitDone(wait.Grace(1.0));
    gate.Open();
    finish(leavers);
    finish(first);
    auto second = phase();
    finish(second);

    std::vector<TProbe *> staying(probes.begin(), probes.begin() + leaving);
    // The gate goes in front, so that position i matches the name "listener i + 1" used in the
    // failure.
    staying.insert(staying.begin(), &gate);
    for (size_t i = 0; i < staying.size(); ++i) {
        TProbe &probe = *staying[i];
        probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
        std::vector<std::string> missing;
        for (const long seq : seqs) {
            if (!probe.Has(seq))
                missing.push_back(LoginCall(TCaseEnv::Id(seq)));
        }
        if (!missing.empty()) {
            Fail("at listener " + std::to_string(i + 1) + " of " + std::to_string(listeners + 1) + ", "
                 + Missing(missing, seqs.size(), wait, probe) + " (" + std::to_string(senders) + " threads sending)");
        }
    }
    for (int i = leaving; i < listeners; ++i) {
        // A late call breaks a different promise from a lost reply, so this failure names
        // NoLateCall itself.
        const std::vector<TReceived> late = probes[i]->LateCalls();
        if (!late.empty())
            Fail(LateCallsReason("listener " + std::to_string(i + 2), late), promise::NoLateCall);
    }
    return {};
}

} // namespace

const std::vector<TCaseInfo> &LoadCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"load.many-listeners", "21 listeners, 4 sending threads, 10 leaving; nothing lost, nothing late", K::Promise,
         &P::Delivery, LoadManyListeners, &P::NoLateCall},
    };
    return rows;
}

} // namespace kx_check
