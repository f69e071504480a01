// uKX_MsgLib_Registry.cpp

#include "uKX_MsgLib_Registry.h"

#include "uKX_MsgLib_Log.h"

#include <algorithm>
#include <stdexcept>

namespace kx_msglib {

struct TRegistration
{
    IInterface *Ref = nullptr;           // the caller's reference: its identity is the key
    IKX_MsgListener *Listener = nullptr; // what Ref answered for IKX_MsgListener
    bool Active = true;
    bool Released = false;
    int InFlight = 0; // DoOnMsg calls running, on all threads
};

namespace {

// The deliveries running on this thread, innermost first. A listener that
// unregisters from inside its DoOnMsg must not wait for its own thread.
struct TDeliveryFrame
{
    const TRegistration *Registration;
    TDeliveryFrame *Outer;
};
thread_local TDeliveryFrame *GInnermost = nullptr;

int OwnDeliveries(const TRegistration *aRegistration) noexcept
{
    if (!aRegistration) {
        int all = 0;
        for (const TDeliveryFrame *frame = GInnermost; frame; frame = frame->Outer)
            ++all;
        return all;
    }
    int count = 0;
    for (const TDeliveryFrame *frame = GInnermost; frame; frame = frame->Outer) {
        if (frame->Registration == aRegistration)
            ++count;
    }
    return count;
}

struct TReleaseLater
{
    IInterface *Ref = nullptr;
    IKX_MsgListener *Listener = nullptr;

    // Called outside the lock: a Release may run any code of the caller's.
    void Run() noexcept
    {
        if (Listener)
            Listener->Release();
        if (Ref)
            Ref->Release();
    }
};

// Under the lock: takes the references of a registration that UnRegister has
// taken out, unless they were taken already. UnRegister calls it before it
// returns, also while the listener's own DoOnMsg is still running further up
// this thread's stack: once UnRegister has returned, the listener may be gone,
// and a Release then would reach a freed object.
TReleaseLater TakeReferences(TRegistration &aRegistration, bool aStopped) noexcept
{
    TReleaseLater out;
    if (!aRegistration.Active && !aRegistration.Released && !aStopped) {
        aRegistration.Released = true;
        out.Ref = aRegistration.Ref;
        out.Listener = aRegistration.Listener;
    }
    return out;
}

} // namespace

void TListenerRegistry::Register(IInterface *aRef)
{
    if (!aRef)
        throw std::invalid_argument("RegisterListener: the listener reference is null");
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (const auto &item : FItems) {
            if (item->Ref == aRef)
                return;
        }
    }

    void *obj = nullptr;
    const TKX_Result result = aRef->QueryInterface(IKX_MsgListener::IID(), &obj);
    if (result != KX_S_OK || !obj) {
        throw std::invalid_argument(
            "RegisterListener: the object does not implement IKX_MsgListener (QueryInterface refused its IID)");
    }
    auto registration = std::make_shared<TRegistration>();
    registration->Listener = static_cast<IKX_MsgListener *>(obj);
    registration->Ref = aRef;
    aRef->AddRef();

    TReleaseLater duplicate;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const bool known =
            std::any_of(FItems.begin(), FItems.end(), [&](const auto &item) { return item->Ref == aRef; });
        if (known)
            duplicate = {registration->Ref, registration->Listener}; // another thread was quicker
        else
            FItems.push_back(std::move(registration));
    }
    duplicate.Run();
}

void TListenerRegistry::UnRegister(IInterface *aRef)
{
    TReleaseLater release;
    {
        std::unique_lock<std::mutex> lock(FLock);
        const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto &item) { return item->Ref == aRef; });
        if (it == FItems.end())
            return;
        const std::shared_ptr<TRegistration> registration = *it;
        FItems.erase(it);
        registration->Active = false;
        const int own = OwnDeliveries(registration.get());
        FChanged.wait(lock, [&] { return registration->InFlight <= own; });
        // Released here, before returning, even with this listener's own
        // DoOnMsg still running further up the stack: the delivery touches only
        // the registration once the call has come back.
        release = TakeReferences(*registration, FStopped);
    }
    release.Run();
}

void TListenerRegistry::Deliver(const std::function<TKX_String()> &aBuildText)
{
    std::vector<std::shared_ptr<TRegistration>> targets;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopped || FItems.empty())
            return;
        targets = FItems;
    }
    const TKX_String text = aBuildText();

    for (const auto &registration : targets) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FStopped)
                return;
            if (!registration->Active)
                continue; // unregistered since this message began
            ++registration->InFlight;
            ++FInFlight;
        }
        TDeliveryFrame frame{registration.get(), GInnermost};
        GInnermost = &frame;
        LogAndGoOn("a listener threw from DoOnMsg", "; delivery goes on",
                   [&] { registration->Listener->DoOnMsg(text); });
        GInnermost = frame.Outer;

        {
            std::lock_guard<std::mutex> lock(FLock);
            --registration->InFlight;
            --FInFlight;
            FChanged.notify_all();
        }
    }
}

void TListenerRegistry::StopCalls()
{
    std::unique_lock<std::mutex> lock(FLock);
    FStopped = true;
    // This thread's own deliveries (exit called from inside a DoOnMsg) return
    // only after this does.
    const int own = OwnDeliveries(nullptr);
    FChanged.wait_for(lock, KStopWait, [&] { return FInFlight <= own; });
}

} // namespace kx_msglib
