// kx_windows_driver.cpp - the test windows' part of KX_MsgClient_Test, on
// Windows without Qt: proves that a program bound to KX_MsgClient.dll at load
// time (through its import library, as the program is) works with it.
//
// Three listeners play three test windows. Each has a sender id of its own,
// is registered as a plain IInterface, and sends a login, a burst of ten logins
// tracked in its memo, and update requests; replies are read as a window reads
// them (entries split at U+001D, "SenderID" matched without regard to case).
// The update requests name this program's own .exe, a copy of it under a path
// beyond MAX_PATH (260) and one under a name beyond ASCII: each must be read and
// come back with the same SHA-256 (NoUpdateSource, since no update folder is set
// here). A missing file must come back NotFound, and a
// bad sender id must raise std::invalid_argument across the DLL boundary.
//
// Replies arrive on the library's thread; the listener queues them and the main
// thread, playing the UI thread, reads them. Every wait is bounded (KWait).
// Prints one line per check and exits 0 when all passed.
//   kx_windows_driver.exe                every check
//   kx_windows_driver.exe --logins-only  the listeners, logins and bursts alone,
//                                        for a library that has no update check
//                                        and cannot throw (examples/c-library)

#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <windows.h>

#include "uKX_MsgClientIntf.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// How long the windows wait, all together, for the replies of their requests:
// a healthy library answers in milliseconds.
constexpr auto KWait = std::chrono::seconds(10);
constexpr int KListeners = 3;
constexpr int KBurst = 10;

int GFailed = 0;
int GPassed = 0;

void Check(bool aOk, const std::string &aWhat)
{
    std::printf("%s: %s\n", aOk ? "PASS" : "FAIL", aWhat.c_str());
    std::fflush(stdout);
    (aOk ? GPassed : GFailed) += 1;
}

std::string Utf8(const std::u16string &aText)
{
    return TKX_String(aText).ToUtf8();
}

std::u16string U16(const std::wstring &aText)
{
    return std::u16string(aText.begin(), aText.end()); // wchar_t is UTF-16 here
}

std::u16string NewSenderId()
{
    GUID id;
    if (CoCreateGuid(&id) != S_OK)
        throw std::runtime_error("CoCreateGuid failed");
    wchar_t text[64] = {};
    StringFromGUID2(id, text, 64);
    return U16(text);
}

std::u16string Lower(std::u16string aText)
{
    for (char16_t &c : aText)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return aText;
}

// The entries of a message text: name=value, split at U+001D; the first of a
// name counts, names compared without regard to case.
std::map<std::u16string, std::u16string> Entries(const std::u16string &aText)
{
    std::map<std::u16string, std::u16string> entries;
    size_t pos = 0;
    while (pos <= aText.size()) {
        size_t end = aText.find(u'\x1D', pos);
        if (end == std::u16string::npos)
            end = aText.size();
        const std::u16string entry = aText.substr(pos, end - pos);
        const size_t eq = entry.find(u'=');
        if (eq != std::u16string::npos)
            entries.emplace(Lower(entry.substr(0, eq)), entry.substr(eq + 1));
        pos = end + 1;
    }
    return entries;
}

// The client, obtained anew as each handler of a window does; a null one ends
// the run, as it would end the handler.
TKX_Ptr<IKX_MsgClient> Client()
{
    static int calls = 0;
    ++calls;
    TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
    if (!client) {
        Check(false, "KX_MsgClientIntf returns a client on every call (call " + std::to_string(calls) + " gave none)");
        throw std::runtime_error("no client to go on with");
    }
    return client;
}

// One test window: registered as a listener while it lives. Its life is not
// governed by references (AddRef and Release answer -1).
class TWindow : public IKX_MsgListener
{
public:
    TWindow()
        : FSenderID(NewSenderId())
    { }

    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        if (aIID == IInterface::IID() || aIID == IKX_MsgListener::IID()) {
            *aObj = static_cast<IKX_MsgListener *>(this);
            return KX_S_OK;
        }
        *aObj = nullptr;
        return KX_E_NOINTERFACE;
    }
    int32_t KX_CALL AddRef() override { return -1; }
    int32_t KX_CALL Release() override { return -1; }

    // Library thread: queue the text for the main thread.
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FRegistered)
            ++FLateCalls;
        FInbox.push_back(aMsgText.ToU16());
        FArrived.notify_all();
    }

    IInterface *AsInterface() { return static_cast<IInterface *>(this); }
    const std::u16string &SenderID() const { return FSenderID; }
    void SetRegistered(bool aRegistered)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRegistered = aRegistered;
    }
    int LateCalls()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FLateCalls;
    }

    // The memo: sender id -> "Req." or "done".
    void Request(const std::u16string &aSenderID) { FMemo[Lower(aSenderID)] = "Req."; }

    // Main thread: reads the inbox until aDone holds or the wait ran out.
    template <class TDone> bool Pump(TDone aDone, std::chrono::steady_clock::time_point aDeadline)
    {
        std::unique_lock<std::mutex> lock(FLock);
        while (true) {
            while (!FInbox.empty()) {
                const std::u16string text = FInbox.front();
                FInbox.pop_front();
                lock.unlock();
                Read(text);
                lock.lock();
            }
            if (aDone())
                return true;
            if (FArrived.wait_until(lock, aDeadline) == std::cv_status::timeout && FInbox.empty())
                return aDone();
        }
    }

    int Done() const
    {
        return static_cast<int>(
            std::count_if(FMemo.begin(), FMemo.end(),
                          [](const std::pair<const std::u16string, std::string> &e) { return e.second == "done"; }));
    }
    const std::map<std::u16string, std::u16string> *ReplyTo(const std::u16string &aSenderID) const
    {
        const auto it = FReplies.find(Lower(aSenderID));
        return it == FReplies.end() ? nullptr : &it->second;
    }

private:
    void Read(const std::u16string &aText)
    {
        auto entries = Entries(aText);
        const auto sender = entries.find(u"senderid");
        if (sender == entries.end())
            return;
        const std::u16string id = Lower(sender->second);
        const auto line = FMemo.find(id);
        if (line == FMemo.end())
            return; // another window's reply
        line->second = "done";
        FReplies.emplace(id, std::move(entries));
    }

    const std::u16string FSenderID;
    std::mutex FLock; // guards FInbox, FRegistered, FLateCalls
    std::condition_variable FArrived;
    std::deque<std::u16string> FInbox;
    bool FRegistered = false;
    int FLateCalls = 0;
    // Main thread only.
    std::map<std::u16string, std::string> FMemo;
    std::map<std::u16string, std::map<std::u16string, std::u16string>> FReplies;
};

std::wstring OwnPath()
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            throw std::runtime_error("GetModuleFileNameW failed");
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// A copy of aSource at aFolder\aName, making the folders on the way; paths in
// the long form so that MAX_PATH does not apply. Returns the plain path.
std::wstring CopyTo(const std::wstring &aSource, const std::vector<std::wstring> &aFolders, const std::wstring &aName)
{
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring path(temp, length);
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    path += L"\\kx-windows-driver-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
    for (const std::wstring &folder : aFolders) {
        path += L"\\" + folder;
        if (!CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot make a folder of " + Utf8(U16(path)));
    }
    path += L"\\" + aName;
    if (!CopyFileW(aSource.c_str(), (L"\\\\?\\" + path).c_str(), FALSE))
        throw std::runtime_error("cannot copy the program to " + Utf8(U16(path)));
    return path;
}

void RemoveTree(const std::wstring &aPath)
{
    const std::wstring pattern = L"\\\\?\\" + aPath + L"\\*";
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = aPath + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW((L"\\\\?\\" + child).c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW((L"\\\\?\\" + aPath).c_str());
}

void CheckUpdatesAndErrors(TWindow &window);
void Close(std::vector<TWindow> &windows);

int Run(bool aLoginsOnly)
{
    std::vector<TWindow> windows(KListeners);
    {
        TKX_Ptr<IKX_MsgClient> client = Client();
        for (TWindow &window : windows) {
            client->RegisterListener(window.AsInterface());
            window.SetRegistered(true);
        }
    }

    // Login and burst, each in a handler of its own that obtains the client
    // anew; each window clicks both twice.
    for (int round = 0; round < 2; ++round) {
        for (TWindow &window : windows) {
            window.Request(window.SenderID());
            Client()->DoRequestLogin(TKX_String(window.SenderID()));
            const TKX_Ptr<IKX_MsgClient> client = Client();
            for (int i = 0; i < KBurst; ++i) {
                const std::u16string id = NewSenderId();
                window.Request(id);
                client->DoRequestLogin(TKX_String(id));
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + KWait;
    for (TWindow &window : windows) {
        const bool all = window.Pump([&window] { return window.Done() == 1 + 2 * KBurst; }, deadline);
        Check(all,
              "window " + Utf8(window.SenderID()) + ": logins and bursts of ten, every memo line done ("
                  + std::to_string(window.Done()) + " of " + std::to_string(1 + 2 * KBurst) + ")");
    }

    if (!aLoginsOnly)
        CheckUpdatesAndErrors(windows.front());
    Close(windows);
    std::printf("%d passed, %d failed\n", GPassed, GFailed);
    return GFailed == 0 ? 0 : 1;
}

// Updates: the program's own path, one beyond MAX_PATH, one beyond ASCII.
void CheckUpdatesAndErrors(TWindow &window)
{
    const std::wstring own = OwnPath();
    std::vector<std::wstring> deep;
    for (int i = 0; i < 6; ++i)
        deep.push_back(L"folder-of-fifty-characters-to-pass-max-path-" + std::to_wstring(100000 + i));
    const std::wstring longPath = CopyTo(own, deep, L"KX_MsgClient_Test.exe");
    const std::wstring wide = CopyTo(own, {L"Ünïcödé-Ελληνικά-日本語"}, L"Prüfprogramm-試験.exe");
    struct TUpdateCase
    {
        std::string What;
        std::wstring Path;
        std::u16string Status;
    };
    const TUpdateCase cases[] = {
        {"its own .exe path", own, u"NoUpdateSource"},
        {"a path of " + std::to_string(longPath.size()) + " characters", longPath, u"NoUpdateSource"},
        {"a path beyond ASCII", wide, u"NoUpdateSource"},
        {"a file that is not there", own + L".missing", u"NotFound"},
    };
    std::vector<std::u16string> ids;
    for (const TUpdateCase &c : cases) {
        ids.push_back(NewSenderId());
        window.Request(ids.back());
        Client()->DoRequestUpdate(TKX_String(U16(c.Path)), TKX_String(ids.back()));
    }
    window.Pump(
        [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const std::u16string &id) { return window.ReplyTo(id); });
        },
        std::chrono::steady_clock::now() + KWait);
    std::u16string ownSha;
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto *reply = window.ReplyTo(ids[i]);
        std::u16string status, sha;
        if (reply) {
            const auto s = reply->find(u"status");
            const auto h = reply->find(u"sha256");
            status = s == reply->end() ? u"" : s->second;
            sha = h == reply->end() ? u"" : h->second;
        }
        if (i == 0)
            ownSha = sha;
        const bool read = cases[i].Status != u"NotFound";
        const bool sameFile = !read || (!sha.empty() && sha == ownSha);
        Check(reply && status == cases[i].Status && sameFile,
              "update of " + cases[i].What + ": " + (reply ? "Status=" + Utf8(status) : std::string("no reply"))
                  + (read ? ", SHA256=" + Utf8(sha) : std::string()));
    }
    wchar_t temp[MAX_PATH + 1] = {};
    std::wstring folder(temp, GetTempPathW(MAX_PATH + 1, temp));
    RemoveTree(folder + L"kx-windows-driver-" + std::to_wstring(GetCurrentProcessId()));

    // A failure travels as a C++ exception across the DLL boundary.
    bool invalid = false;
    try {
        Client()->DoRequestLogin(TKX_String(u"bad\x1Did"));
    } catch (const std::invalid_argument &) {
        invalid = true;
    } catch (...) {
    }
    Check(invalid, "a bad sender id raises std::invalid_argument across the DLL boundary");
}

// Closing the windows: unregistered, then no new call of them begins.
void Close(std::vector<TWindow> &windows)
{
    // Replies still on their way when the windows close must not reach them.
    {
        TKX_Ptr<IKX_MsgClient> client = Client();
        for (int i = 0; i < KBurst; ++i)
            client->DoRequestLogin(TKX_String(NewSenderId()));
        for (TWindow &w : windows) {
            client->UnRegisterListener(w.AsInterface());
            w.SetRegistered(false);
        }
        client->DoRequestLogin(TKX_String(NewSenderId()));
    }
    Sleep(200); // room for a wrong late delivery to show
    int late = 0;
    for (TWindow &w : windows)
        late += w.LateCalls();
    Check(late == 0, "no listener is called after UnRegisterListener (" + std::to_string(late) + " late calls)");
}

} // namespace

int main(int argc, char **argv)
{
    const bool loginsOnly = argc > 1 && std::string(argv[1]) == "--logins-only";
    if (argc > 2 || (argc == 2 && !loginsOnly)) {
        std::fprintf(stderr, "usage: kx_windows_driver.exe [--logins-only]\n");
        return 2;
    }
    try {
        return Run(loginsOnly);
    } catch (const std::exception &e) {
        std::printf("FAIL: %s\n%d passed, %d failed\n", e.what(), GPassed, GFailed + 1);
        return 1;
    }
}
