// uKX_Check_Probe.cpp

#include "uKX_Check_Probe.h"

#include "uKX_Check_Text.h"

#include <unistd.h>

namespace kx_check {

void KX_CALL TProbe::DoOnMsg(const TKX_String &aMsgText)
{
    const bool late = FClosed.load();
    // A listener never throws into the library.
    try {
        if (FHook)
            FHook(aMsgText);
        std::unique_lock<std::recursive_mutex> lock(FLock);
        TReceived received{aMsgText, FindSeq(aMsgText), std::this_thread::get_id(), late};
        if (received.Seq >= 0)
            FSeqs.insert(received.Seq);
        FReceived.push_back(std::move(received));
        const int index = static_cast<int>(FReceived.size()) - 1;
        FChanged.notify_all();
        if (index == FHoldAt) {
            FHeld = index;
            FHeldThread = std::this_thread::get_id();
            FChanged.notify_all();
            // Bounded, so that a check that fails while holding cannot hang its case.
            FChanged.wait_until(lock, FHoldUntil, [&] { return FHoldAt != index; });
            FHeld = -1;
        }
    } catch (...) {
    }
}

void TProbe::HoldAt(int aIndex, TClock::time_point aUntil)
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FHoldAt = aIndex;
    FHoldUntil = aUntil;
    FChanged.notify_all();
}

void TProbe::Open()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FHoldAt = -1;
    FChanged.notify_all();
}

bool TProbe::WaitHeld(TClock::time_point aUntil)
{
    std::unique_lock<std::recursive_mutex> lock(FLock);
    return FChanged.wait_until(lock, aUntil, [&] { return FHeld >= 0; });
}

std::thread::id TProbe::HeldThread()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return FHeldThread;
}

bool TProbe::WaitUntil(TClock::time_point aUntil, const std::function<bool()> &aDone)
{
    std::unique_lock<std::recursive_mutex> lock(FLock);
    return FChanged.wait_until(lock, aUntil, aDone);
}

bool TProbe::WaitSeq(long aSeq, TClock::time_point aUntil)
{
    return WaitUntil(aUntil, [&] { return FSeqs.count(aSeq) > 0; });
}

bool TProbe::WaitCount(size_t aCount, TClock::time_point aUntil)
{
    return WaitUntil(aUntil, [&] { return FReceived.size() >= aCount; });
}

bool TProbe::Has(long aSeq)
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return FSeqs.count(aSeq) > 0;
}

size_t TProbe::Count()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return FReceived.size();
}

size_t TProbe::Distinct()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return FSeqs.size();
}

std::optional<TKX_String> TProbe::FirstWith(long aSeq)
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    for (const TReceived &received : FReceived) {
        if (received.Seq == aSeq)
            return received.Text;
    }
    return std::nullopt;
}

std::vector<TReceived> TProbe::Received()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    return FReceived;
}

std::vector<TReceived> TProbe::LateCalls()
{
    std::vector<TReceived> out;
    for (TReceived &received : Received()) {
        if (received.Late)
            out.push_back(std::move(received));
    }
    return out;
}

const std::u16string &TProbe::IdPrefix()
{
    static const std::u16string prefix = U16("chk-" + std::to_string(getpid()) + "-");
    return prefix;
}

long TProbe::FindSeq(const TKX_String &aText)
{
    const std::u16string_view text = View(aText);
    const size_t at = text.find(IdPrefix());
    if (at == std::u16string_view::npos)
        return -1;
    long seq = -1;
    for (size_t i = at + IdPrefix().size(); i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        seq = (seq < 0 ? 0 : seq * 10) + (text[i] - u'0');
    return seq;
}

TKX_Result KX_CALL TSplitRef::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    if (aIID == IKX_MsgListener::IID()) {
        ++ListenerQueries;
        return FTarget.QueryInterface(aIID, aObj);
    }
    if (aIID == IInterface::IID()) {
        *aObj = static_cast<IInterface *>(this);
        return KX_S_OK;
    }
    *aObj = nullptr;
    return KX_E_NOINTERFACE;
}

void KX_CALL TSplitRef::BlindCall(const TKX_String &)
{
    ++BlindCalls;
}

} // namespace kx_check
