// uKX_StandInTestSupport.cpp

#include "uKX_StandInTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kx_test {

// The length is passed along, so a view that has no terminating zero is converted correctly.
TKX_String Str(std::string_view aUtf8)
{
    return TKX_String::FromUtf8(aUtf8.data(), aUtf8.size());
}

std::string Utf8(const TKX_String &aText)
{
    return aText.ToUtf8();
}

// Entries keep their order and duplicates. With | standing for U+001D, "A=1|B=x=y|C" gives {A, 1},
// {B, x=y} and {C, ""}. Searching the UTF-8 bytes is enough, because neither separator can occur
// inside a multi-byte character.
TEntries Entries(const TKX_String &aText)
{
    TEntries out;
    const std::string text = aText.ToUtf8();
    size_t pos = 0;
    // The bound is inclusive so that an empty last piece still counts: an empty text gives one
    // entry with an empty name, and so does whatever follows a trailing separator. After the last
    // piece pos is size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\x1D', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(pos, end - pos);
        const size_t equals = entry.find('=');
        if (equals == std::string::npos)
            out.emplace_back(entry, "");
        else
            out.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        pos = end + 1;
    }
    return out;
}

// A missing entry and an entry with an empty value both come back as ""; Has tells them apart.
std::string Value(const TKX_String &aText, std::string_view aName)
{
    for (const auto &[name, value] : Entries(aText)) {
        if (name == aName)
            return value;
    }
    return {};
}

bool Has(const TKX_String &aText, std::string_view aName)
{
    for (const auto &entry : Entries(aText)) {
        if (entry.first == aName)
            return true;
    }
    return false;
}

void SetOption(const char *aName, const char *aValue)
{
    // Zeroed so that printing it is harmless even if the call writes no message.
    char error[512] = {};
    EXPECT_EQ(KX_StandInSetOption(aName, aValue, error, sizeof(error)), 0) << error;
}

// SetUp and TearDown both rely on this list. An option a test changes that is not named here would
// carry over into the next test.
void ResetOptions()
{
    for (const char *name : {"KX_MSGCLIENT_DELIVERY", "KX_MSGCLIENT_DELAY_MS", "KX_MSGCLIENT_THROW",
                             "KX_MSGCLIENT_REPLIES", "KX_MSGCLIENT_UPDATE_DIR"})
        SetOption(name, "");
}

void ExpectIdle()
{
    EXPECT_EQ(KX_StandInWaitIdle(KWaitMs), 1) << "replies still pending";
}

// Text and thread id are added under one lock, so the same index in Texts and Threads belongs to
// the same message.
void KX_CALL TTestListener::DoOnMsg(const TKX_String &aMsgText)
{
    std::function<void(const TKX_String &)> hook;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FTexts.push_back(aMsgText);
        FThreads.push_back(std::this_thread::get_id());
        // The hook is copied here and run after the lock is gone. It may therefore block, or call
        // Count or OnMsg on this listener, without a deadlock on the non-recursive mutex.
        hook = FHook;
        // Waiters wake before the hook has run, so a return from WaitForCount does not mean that
        // the hook has finished.
        FChanged.notify_all();
    }
    if (hook)
        hook(aMsgText);
}

// A DoOnMsg that has already copied the old hook still runs that one; the new hook applies from
// the next message.
void TTestListener::OnMsg(std::function<void(const TKX_String &)> aHook)
{
    std::lock_guard<std::mutex> lock(FLock);
    FHook = std::move(aHook);
}

size_t TTestListener::Count() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FTexts.size();
}

// An index past the end gives an empty text, so a missing message shows up as a failed comparison
// and not as a crash.
TKX_String TTestListener::Text(size_t aIndex) const
{
    std::lock_guard<std::mutex> lock(FLock);
    return aIndex < FTexts.size() ? FTexts[aIndex] : TKX_String();
}

std::vector<TKX_String> TTestListener::Texts() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FTexts;
}

std::vector<std::thread::id> TTestListener::Threads() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FThreads;
}

bool TTestListener::WaitForCount(size_t aCount) const
{
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, KWait, [&] { return FTexts.size() >= aCount; });
}

void PrintTo(TTestListener::TRefs aRefs, std::ostream *aOut)
{
    *aOut << (aRefs == TTestListener::TRefs::Window ? "Window" : "Counted");
}

// Tests compare the n-th delivered message with the n-th row, so they send the requests in this
// order.
const std::vector<TRequest> &Requests()
{
    static const std::vector<TRequest> requests = {
        {"DoRequestLogin", msgLogin, "msgLogin", "Login",
         [](IKX_MsgClient &aClient, const TKX_String &aSenderID) { aClient.DoRequestLogin(aSenderID); }},
        {"DoRequestUpdate", msgUpdate, "msgUpdate", "Update",
         [](IKX_MsgClient &aClient, const TKX_String &aSenderID) {
             // The file is created when the first update request is made, not when the table is
             // built.
             aClient.DoRequestUpdate(Str(SmallFile()), aSenderID);
         }},
        {"DoRequestClientList", msgClientList, "msgClientList", "ClientList",
         [](IKX_MsgClient &aClient, const TKX_String &aSenderID) { aClient.DoRequestClientList(aSenderID); }},
        {"DoRequestServiceList", msgServiceList, "msgServiceList", "ServiceList",
         [](IKX_MsgClient &aClient, const TKX_String &aSenderID) { aClient.DoRequestServiceList(aSenderID); }},
    };
    return requests;
}

void PrintTo(const TRequest &aRequest, std::ostream *aOut)
{
    *aOut << aRequest.Name;
}

namespace {

// Removes aName below aParent without building full paths, which may be longer
// than the system's path calls accept.
void RemoveTree(int aParent, const char *aName)
{
    // A plain file fails on O_DIRECTORY and a symbolic link on O_NOFOLLOW. Both are then unlinked
    // themselves, so the target of a link is never emptied.
    const int fd = openat(aParent, aName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(aParent, aName, 0);
        return;
    }
    // On success the stream owns fd and closedir closes it; only the failure path closes it by
    // hand.
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    // Names are gathered before anything is deleted, since removing entries while readdir walks
    // the folder may affect what it returns. Following "." or ".." would lead back into this
    // folder or out of it.
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    for (const std::string &name : names)
        RemoveTree(dirfd(dir), name.c_str());
    closedir(dir);
    unlinkat(aParent, aName, AT_REMOVEDIR);
}

} // namespace

TTempDir::TTempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kx_standin_XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    FPath = pattern;
}

TTempDir::~TTempDir()
{
    RemoveTree(AT_FDCWD, FPath.c_str());
}

const std::string &SmallFile()
{
    // A static, so the folder lasts until the process exits and its destructor then removes it.
    static const TTempDir dir;
    static const std::string path = [] {
        const std::string file = dir.Path() + "/app.cfg";
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path is handed out.
        std::ofstream(file) << "abc";
        return file;
    }();
    return path;
}

void TStandInTest::SetUp()
{
    ResetOptions();
    FClient = KX_GetMsgClient();
    ASSERT_EQ(KX_StandInWaitIdle(KWaitMs), 1) << "an earlier test left replies behind";
}

// Listeners are unregistered first, then pending replies are waited for, and only then are the
// objects destroyed; otherwise a delivery could reach a freed listener. Client() is used because
// the test may have released the fixture's reference. Unregistering a listener that is not
// registered does no harm.
void TStandInTest::TearDown()
{
    ResetOptions();
    for (const auto &listener : FListeners)
        Client().UnRegisterListener(listener.get());
    ExpectIdle();
    FListeners.clear();
    FClient.Reset();
}

IKX_MsgClient &TStandInTest::Client()
{
    if (!FClient)
        FClient = KX_GetMsgClient();
    return *FClient.Get();
}

// The listeners sit behind unique_ptr, so the returned reference stays valid when more are added.
// This one is not registered yet.
TTestListener &TStandInTest::NewListener(TTestListener::TRefs aRefs)
{
    FListeners.push_back(std::make_unique<TTestListener>(aRefs));
    return *FListeners.back();
}

TTestListener &TStandInTest::RegisteredListener(TTestListener::TRefs aRefs)
{
    TTestListener &listener = NewListener(aRefs);
    Client().RegisterListener(&listener);
    return listener;
}

} // namespace kx_test
