// Shared pieces of the stand-in's tests: a listener, a fixture and message helpers.

#pragma once

#include "KX_StandIn.h"
#include "uKX_MsgClientImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kx_test {

// Generous: only a broken library makes a test wait this long.
constexpr std::chrono::seconds KWait{30};
constexpr int32_t KWaitMs = 30000;

TKX_String Str(std::string_view aUtf8);
std::string Utf8(const TKX_String &aText);

// The entries of a message text as the test reads them: split at U+001D, the
// name before the first '='.
using TEntries = std::vector<std::pair<std::string, std::string>>;
TEntries Entries(const TKX_String &aText);
// The value of the first entry named exactly aName, or "" when there is none.
std::string Value(const TKX_String &aText, std::string_view aName);
bool Has(const TKX_String &aText, std::string_view aName);

// The what() of the exception of type TException that aCall throws, or a note
// saying what happened instead.
template <class TException, class TCall> std::string Thrown(TCall &&aCall)
{
    try {
        aCall();
    } catch (const TException &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("<another exception: ") + e.what() + ">";
    }
    return "<nothing thrown>";
}

// A fresh folder under TMPDIR, removed with everything in it, however deep.
class TTempDir
{
public:
    TTempDir();
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;
    ~TTempDir();
    const std::string &Path() const { return FPath; }

private:
    std::string FPath;
};

// Sets an option through the test hook, failing the test when it is refused.
void SetOption(const char *aName, const char *aValue);
// Every option back to its default.
void ResetOptions();
// Fails the test unless the library gets idle in time.
void ExpectIdle();

// The reference policy of the tests' objects: answers as a window's listener
// does (-1, TKX_NotOwned) or with a real count that never deletes (the test
// owns the object, TKX_ProcessWide), and counts the calls either way.
class TRecordedRefs
{
public:
    enum class TRefs { Window, Counted };

    explicit TRecordedRefs(TRefs aRefs) noexcept
        : FRefs(aRefs)
    { }
    static constexpr bool DeletesAtZero() noexcept { return false; }
    int32_t AddRef() noexcept
    {
        ++FAddRefCalls;
        return FRefs == TRefs::Counted ? FCount.AddRef() : FNotOwned.AddRef();
    }
    int32_t Release() noexcept
    {
        ++FReleaseCalls;
        return FRefs == TRefs::Counted ? FCount.Release() : FNotOwned.Release();
    }

    int AddRefCalls() const noexcept { return FAddRefCalls; }
    int ReleaseCalls() const noexcept { return FReleaseCalls; }
    int32_t Count() const noexcept { return FCount.Count(); }

private:
    const TRefs FRefs;
    std::atomic<int> FAddRefCalls{0};
    std::atomic<int> FReleaseCalls{0};
    TKX_ProcessWide FCount;
    TKX_NotOwned FNotOwned;
};

// An object of the tests implementing TInterfaces, whose AddRef and Release
// calls are counted.
template <class... TInterfaces> class TTestObject : public TKX_Implements<TRecordedRefs, TInterfaces...>
{
public:
    using TRefs = TRecordedRefs::TRefs;

    explicit TTestObject(TRefs aRefs = TRefs::Window)
        : TKX_Implements<TRecordedRefs, TInterfaces...>(aRefs)
    { }

    int AddRefCalls() const { return this->Refs().AddRefCalls(); }
    int ReleaseCalls() const { return this->Refs().ReleaseCalls(); }
    int32_t RefCount() const { return this->Refs().Count(); }
};

class TTestListener final : public TTestObject<IKX_MsgListener>
{
public:
    // Window: answers -1 to AddRef and Release like the test program's windows.
    // Counted: keeps a real count (it never deletes itself: the test owns it).
    explicit TTestListener(TRefs aRefs = TRefs::Window)
        : TTestObject(aRefs)
    { }

    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override;

    // Runs inside DoOnMsg after the message was noted, without the listener's lock.
    void OnMsg(std::function<void(const TKX_String &)> aHook);

    size_t Count() const;
    TKX_String Text(size_t aIndex) const;
    std::vector<TKX_String> Texts() const;
    std::vector<std::thread::id> Threads() const;
    // Waits (up to KWait) until at least aCount messages came.
    bool WaitForCount(size_t aCount) const;

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<TKX_String> FTexts;
    std::vector<std::thread::id> FThreads;
    std::function<void(const TKX_String &)> FHook;
};

void PrintTo(TTestListener::TRefs aRefs, std::ostream *aOut);

// The four request operations, for tables of cases.
struct TRequest
{
    const char *Name; // the operation's name
    TKX_MsgClientType Kind;
    const char *MsgType;
    const char *ServiceID;
    std::function<void(IKX_MsgClient &, const TKX_String &aSenderID)> Call;
};
const std::vector<TRequest> &Requests();
void PrintTo(const TRequest &aRequest, std::ostream *aOut);
// A small file that update requests of Requests() ask about.
const std::string &SmallFile();

// Every test starts with default options, an idle library and no listener of
// an earlier test, since the client is one per process.
class TStandInTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A listener that lives until after TearDown has unregistered it.
    TTestListener &NewListener(TTestListener::TRefs aRefs = TTestListener::TRefs::Window);
    TTestListener &RegisteredListener(TTestListener::TRefs aRefs = TTestListener::TRefs::Window);

    // The fixture's reference, taken again after ReleaseClient.
    IKX_MsgClient &Client();
    void ReleaseClient() { FClient.Reset(); }

private:
    TKX_Ptr<IKX_MsgClient> FClient;
    std::deque<std::unique_ptr<TTestListener>> FListeners;
};

} // namespace kx_test
