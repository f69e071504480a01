// uKX_Check_Probe.cpp

#include "uKX_Check_Probe.h"

#include "uKX_Check_Child.h"
#include "uKX_Check_Platform.h"
#include "uKX_Check_Text.h"

#include <cstdio>

namespace kx_check {

// Test listeners that record how the library calls them. A TProbe delivery notes whether it began
// late, sends evidence, runs the hook, stores the message under the lock and wakes waiters; it may
// then block inside the call until another thread opens the gate. The waits and snapshots read
// that same record, and IdText and FindSeq tie a message to a request by a number in its sender
// id. TRefProbe times calls to its slots that begin after Close, while TSplitRef shows how the
// listener interface was obtained.
void KX_CALL TProbe::DoOnMsg(const TKX_String &aMsgText)
{
    // Read on entry, before the hook or the lock can delay the call: a delivery that began before
    // Close is not late, however long it then takes.
    const bool late = FClosed.load();
    // A listener never throws into the library.
    try {
        // The first messages of each case are its evidence, and every late one
        // (up to a bound), which the calls around it explain.
        static std::atomic<int> shown{0};
        static std::atomic<int> lateShown{0};
        if (shown.fetch_add(1) < 12 || (late && lateShown.fetch_add(1) < 20))
            TChannel::Send("MSG", ThreadName() + "\t" + (late ? "late: " : "") + Visible(aMsgText, 600));
        // The hook runs before the lock is taken, so it may use the probe's waits without blocking
        // other deliveries. If it throws, the message is swallowed and not recorded.
        if (FHook)
            FHook(aMsgText);
        std::unique_lock<std::recursive_mutex> lock(FLock);
        TReceived received{aMsgText, FindSeq(aMsgText), std::this_thread::get_id(), late};
        if (received.Seq >= 0)
            FSeqs.insert(received.Seq);
        FReceived.push_back(std::move(received));
        const int index = static_cast<int>(FReceived.size()) - 1;
        FChanged.notify_all();
        // The message is stored before the gate is tested, so WaitCount and Has already see a held
        // message. The wait gives up the lock, which lets other threads deliver and query
        // meanwhile.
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
    // Moving the gate to another index also frees a delivery held at the old one, because its wait
    // ends once FHoldAt differs from its own index.
    FChanged.notify_all();
}

void TProbe::Open()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // No message has index -1, so this releases a held delivery and also cancels a hold not yet
    // reached.
    FHoldAt = -1;
    FChanged.notify_all();
}

bool TProbe::WaitHeld(TClock::time_point aUntil)
{
    std::unique_lock<std::recursive_mutex> lock(FLock);
    // FHeld goes back to -1 when the hold ends, so true means a delivery is being held now, not
    // that one was held earlier.
    return FChanged.wait_until(lock, aUntil, [&] { return FHeld >= 0; });
}

std::thread::id TProbe::HeldThread()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // Keeps the thread of the latest hold after that hold has ended; before the first hold it is
    // the id of no thread.
    return FHeldThread;
}

bool TProbe::WaitUntil(TClock::time_point aUntil, const std::function<bool()> &aDone)
{
    std::unique_lock<std::recursive_mutex> lock(FLock);
    // The condition is tested before waiting and once more at the deadline, so a condition that
    // already holds succeeds even if aUntil has passed.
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
    // Repeats and strays do not add to the set: messages with numbers 1, 1, 2 and -1 give a Count
    // of 4 but a Distinct of 2.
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
    // A copy made under the lock, so callers can walk it while further messages arrive.
    return FReceived;
}

std::vector<TReceived> TProbe::LateCalls()
{
    std::vector<TReceived> out;
    for (TReceived &received : Received()) {
        // The elements are moved out of the copy that Received returned, so the probe's own record
        // stays whole.
        if (received.Late)
            out.push_back(std::move(received));
    }
    return out;
}

std::string TProbe::Strays()
{
    size_t count = 0;
    std::string first;
    for (const TReceived &received : Received()) {
        if (received.Seq >= 0)
            continue;
        if (count++ == 0)
            first = Visible(received.Text, 200);
    }
    if (count == 0)
        return {};
    // Starts with a separator so that it can be appended to another sentence as it is, and the
    // empty result leaves that sentence unchanged.
    return "; " + std::to_string(count) + " message(s) arrived that name no request of this case, the first \"" + first
        + "\"";
}

const std::u16string &TProbe::IdPrefix()
{
    // Shaped like the program's sender ids, a GUID in braces with upper-case
    // digits, 38 characters in all: the process id, a fixed middle, and the
    // sequence number in the last group.
    static const std::u16string prefix = [] {
        char text[32];
        snprintf(text, sizeof text, "{%08X-C4EC-4B1D-8000-", static_cast<unsigned>(platform::ProcessId()));
        return U16(text);
    }();
    return prefix;
}

std::u16string TProbe::IdText(long aSeq)
{
    char digits[16];
    // Twelve padded digits and the brace complete the 38 characters: number 26 gives 00000000001A}
    // after the prefix of 25.
    snprintf(digits, sizeof digits, "%012lX}", aSeq);
    return IdPrefix() + U16(digits);
}

long TProbe::FindSeq(const TKX_String &aText)
{
    // Found whatever the letter case, as the program finds its ids; only a
    // whole id counts, so that a shortened one is never taken for another.
    const std::u16string_view text = View(aText);
    const std::u16string &prefix = IdPrefix();
    // Folds ASCII letters only, which is enough for hexadecimal digits. The prefix is built in
    // upper case, so just the text needs folding.
    const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    const size_t idLength = prefix.size() + 13;
    // Adding idLength to at, instead of subtracting it from the size, keeps a text shorter than an
    // id from wrapping round; such a text skips the loop.
    for (size_t at = 0; at + idLength <= text.size(); ++at) {
        size_t i = 0;
        while (i < prefix.size() && upper(text[at + i]) == prefix[i])
            ++i;
        if (i < prefix.size())
            continue;
        long seq = 0;
        for (; i < prefix.size() + 12; ++i) {
            const char16_t c = upper(text[at + i]);
            const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
            if (digit < 0)
                break;
            seq = seq * 16 + digit;
        }
        // The brace must follow exactly twelve digits, and idLength keeps this index inside the
        // text. Anything else resumes the search one character on, so the first whole id wins.
        if (i == prefix.size() + 12 && text[at + i] == u'}')
            return seq;
    }
    return -1;
}

// Takes FLock itself, and that mutex is not recursive, so callers must not hold it. They call this
// first, so that the time measured is that of the call's beginning.
void TRefProbe::Note(const char *aCall)
{
    if (!FClosed.load())
        return;
    std::lock_guard<std::mutex> lock(FLock);
    const double ms = std::chrono::duration<double, std::milli>(TClock::now() - FClosedAt).count();
    char after[32];
    snprintf(after, sizeof after, "%.0f ms", ms);
    const std::string what =
        std::string(aCall) + " began " + after + " after UnRegisterListener had returned, on " + ThreadName();
    if (FLate.size() < 20) {
        FLate.push_back(what);
        TChannel::Send("MSG", ThreadName() + "\tlate: " + what);
    }
}

TKX_Result KX_CALL TRefProbe::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    Note("QueryInterface()");
    if (!aObj)
        return KX_E_NOINTERFACE;
    // Both interfaces are this one object, so either request gets the same pointer and counts one
    // reference.
    if (aIID == IKX_MsgListener::IID() || aIID == IInterface::IID()) {
        ++FRefs;
        *aObj = static_cast<IKX_MsgListener *>(this);
        return KX_S_OK;
    }
    *aObj = nullptr;
    return KX_E_NOINTERFACE;
}

int32_t KX_CALL TRefProbe::AddRef()
{
    Note("AddRef()");
    return ++FRefs;
}

int32_t KX_CALL TRefProbe::Release()
{
    Note("Release()");
    return --FRefs; // never deleted: the case owns it
}

void KX_CALL TRefProbe::DoOnMsg(const TKX_String &aMsgText)
{
    // Done before the lock below, which Note also needs. The hook runs outside that lock too, so
    // it can call WaitCount.
    Note("DoOnMsg()");
    try {
        if (FHook)
            FHook(aMsgText);
        std::lock_guard<std::mutex> lock(FLock);
        ++FMessages;
        FChanged.notify_all();
    } catch (...) {
    }
}

void TRefProbe::Close()
{
    std::lock_guard<std::mutex> lock(FLock);
    // The time is set before the flag, so a call that sees the probe closed finds a valid starting
    // time.
    FClosedAt = TClock::now();
    FClosed.store(true);
}

bool TRefProbe::WaitCount(int aCount, TClock::time_point aUntil)
{
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_until(lock, aUntil, [&] { return FMessages >= aCount; });
}

std::vector<std::string> TRefProbe::LateCalls()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FLate;
}

TKX_Result KX_CALL TSplitRef::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    if (aIID == IKX_MsgListener::IID()) {
        // Counts the requests made the proper way; the pointer and its reference then come from
        // the target, not from this object.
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
    // Leaves the message unread and does not pass it on, so the target's record does not show it.
    ++BlindCalls;
}

} // namespace kx_check
