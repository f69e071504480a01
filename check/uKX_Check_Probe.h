// uKX_Check_Probe.h - listeners that record what the library does to them.

#pragma once

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgClientIntf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kx_check {

using TClock = std::chrono::steady_clock;

// The reference policy of the checks' listeners: counted, or with aUnowned
// answering -1 as the contract allows. Never deletes: the checks own them.
class TProbeRefs
{
public:
    explicit TProbeRefs(bool aUnowned = false) noexcept
        : FUnowned(aUnowned)
    { }
    static constexpr bool DeletesAtZero() noexcept { return false; }
    int32_t AddRef() noexcept { return FUnowned ? -1 : ++FRefs; }
    int32_t Release() noexcept { return FUnowned ? -1 : --FRefs; }

private:
    const bool FUnowned;
    std::atomic<int32_t> FRefs{1};
};

// A listener that is one object.
class TListenerBase : public TKX_Implements<TProbeRefs, IKX_MsgListener>
{
public:
    explicit TListenerBase(bool aUnowned = false)
        : TKX_Implements(aUnowned)
    { }
};

// One message as a probe received it.
struct TReceived
{
    TKX_String Text;
    long Seq = -1; // the number in our sender id found in it (any letter case), or -1
    std::thread::id Thread;
    bool Late = false; // began after the probe was closed (its UnRegisterListener had returned)
};

// Records every message; optionally holds the delivery at a chosen message (a
// gate) or runs a hook inside DoOnMsg.
class TProbe final : public TListenerBase
{
public:
    explicit TProbe(bool aUnowned = false)
        : TListenerBase(aUnowned)
    { }

    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override;

    // From now on every call that begins is late.
    void Close() { FClosed.store(true); }
    // Holds the delivery of message aIndex (counted from 0) until Open or aUntil.
    void HoldAt(int aIndex, TClock::time_point aUntil);
    void Open();
    // Waits until a delivery is held; false at aUntil.
    bool WaitHeld(TClock::time_point aUntil);
    std::thread::id HeldThread();
    void SetHook(std::function<void(const TKX_String &)> aHook) { FHook = std::move(aHook); }

    // Waits until aDone() holds (checked under the probe's lock) or aUntil; true when it holds.
    bool WaitUntil(TClock::time_point aUntil, const std::function<bool()> &aDone);
    bool WaitSeq(long aSeq, TClock::time_point aUntil);
    bool WaitCount(size_t aCount, TClock::time_point aUntil);
    bool Has(long aSeq);
    size_t Count();
    // How many different sender ids of ours arrived.
    size_t Distinct();
    // The first message that carried our sender id number aSeq.
    std::optional<TKX_String> FirstWith(long aSeq);
    std::vector<TReceived> Received();
    std::vector<TReceived> LateCalls();
    // "; 3 message(s) arrived that name no request of this case, the first "..."", or "".
    std::string Strays();

    // Our sender ids: "{<pid>-C4EC-4B1D-8000-<seq>}", in hexadecimal.
    static const std::u16string &IdPrefix();
    static std::u16string IdText(long aSeq);
    static long FindSeq(const TKX_String &aText);

private:
    // Recursive: WaitUntil's condition may call Has and Count.
    std::recursive_mutex FLock;
    std::condition_variable_any FChanged;
    std::vector<TReceived> FReceived;
    std::set<long> FSeqs;
    std::atomic<bool> FClosed{false};
    std::function<void(const TKX_String &)> FHook;
    int FHoldAt = -1;
    int FHeld = -1;
    TClock::time_point FHoldUntil;
    std::thread::id FHeldThread;
};

// A listener whose references count, and which notes every call of any of its
// methods that begins after Close(), when its UnRegisterListener has returned:
// QueryInterface, AddRef and Release as well as DoOnMsg. Written by hand, so
// that every slot is watched.
class TRefProbe final : public IKX_MsgListener
{
public:
    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;
    int32_t KX_CALL AddRef() override;
    int32_t KX_CALL Release() override;
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override;

    // Once UnRegisterListener has returned.
    void Close();
    void SetHook(std::function<void(const TKX_String &)> aHook) { FHook = std::move(aHook); }
    bool WaitCount(int aCount, TClock::time_point aUntil);
    // "Release() began 20 ms after UnRegisterListener had returned, on library thread 1", one per late call.
    std::vector<std::string> LateCalls();

private:
    void Note(const char *aCall);

    std::mutex FLock;
    std::condition_variable FChanged;
    int FMessages = 0;
    std::vector<std::string> FLate;
    std::atomic<bool> FClosed{false};
    TClock::time_point FClosedAt;
    std::atomic<int32_t> FRefs{1};
    std::function<void(const TKX_String &)> FHook;
};

// A listener whose IInterface and IKX_MsgListener are different objects: a
// library that casts the IInterface reference instead of asking QueryInterface
// calls slot 3 of this object, which records the mistake instead of crashing.
// Written by hand: TKX_Implements would put its destructor in slot 3.
class TSplitRef final : public IInterface
{
public:
    explicit TSplitRef(TProbe &aTarget)
        : FTarget(aTarget)
    { }

    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override;
    int32_t KX_CALL AddRef() override { return ++FRefs; }
    int32_t KX_CALL Release() override { return --FRefs; }
    // Slot 3, where IKX_MsgListener has DoOnMsg.
    virtual void KX_CALL BlindCall(const TKX_String &aMsgText);

    std::atomic<int> ListenerQueries{0};
    std::atomic<int> BlindCalls{0};

private:
    TProbe &FTarget;
    std::atomic<int32_t> FRefs{1};
};

} // namespace kx_check
