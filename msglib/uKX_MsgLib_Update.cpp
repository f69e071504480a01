// uKX_MsgLib_Update.cpp

#include "uKX_MsgLib_Update.h"

#include "uKX_MsgLib_File.h"
#include "uKX_MsgLib_Sha256.h"

#include "uKX_MsgLib_Names.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kx_msglib {

namespace {

TFileFacts Failed(const TFileError &aError)
{
    TFileFacts facts;
    facts.State = aError.NotFound ? TFileState::NotFound : TFileState::Unreadable;
    facts.Error = aError.Text;
    return facts;
}

// One version of a file: a change of its content changes its size, its
// modification time or, when someone set that back, its change time.
struct TVersion
{
    uint64_t Volume = 0;
    uint64_t Id = 0;
    uint64_t Size = 0;
    TFileTime Modified;
    TFileTime Changed;

    static TVersion Of(const TFileInfo &aInfo) noexcept
    {
        return {aInfo.Volume, aInfo.Id, aInfo.Size, aInfo.Modified, aInfo.Changed};
    }
    bool operator==(const TVersion &aOther) const noexcept
    {
        const auto same = [](const TFileTime &a, const TFileTime &b) {
            return a.Seconds == b.Seconds && a.Nanoseconds == b.Nanoseconds;
        };
        return Volume == aOther.Volume && Id == aOther.Id && Size == aOther.Size && same(Modified, aOther.Modified)
            && same(Changed, aOther.Changed);
    }
};

// Whether aStamp lies more than aSeconds before aNow.
bool OlderThan(const TFileTime &aStamp, const TFileTime &aNow, int64_t aSeconds) noexcept
{
    const int64_t ns = (aNow.Seconds - aStamp.Seconds) * 1000000000 + (aNow.Nanoseconds - aStamp.Nanoseconds);
    return ns > aSeconds * 1000000000;
}

TFileFacts StoppedFacts()
{
    TFileFacts facts;
    facts.State = TFileState::Unreadable;
    facts.Error = "stopped: the process is ending";
    return facts;
}

// The facts of the files hashed so far, by device and inode. Rule: an entry
// either holds the facts of the version in its key or is being hashed by
// exactly one thread (Hashing), whose Finish ends that; everything here is
// guarded by FLock but FStopped, which the hashing loop reads between chunks.
class TFactsCache
{
public:
    static TFactsCache &Instance()
    {
        // Never destroyed: exit handlers of other libraries may still ask.
        static TFactsCache *const cache = new TFactsCache();
        return *cache;
    }

    // The facts of aVersion when they are known; nullopt when the caller is to
    // hash it and then call Finish. Waits while another thread hashes the file.
    std::optional<TFileFacts> Begin(const TVersion &aVersion)
    {
        std::unique_lock<std::mutex> lock(FLock);
        while (true) {
            if (FStopped)
                return StoppedFacts();
            auto it = FEntries.find({aVersion.Volume, aVersion.Id});
            if (it != FEntries.end() && it->second.Hashing) {
                FDone.wait(lock);
                continue;
            }
            if (it != FEntries.end() && it->second.Version == aVersion) {
                it->second.Used = ++FClock;
                return it->second.Facts;
            }
            if (it == FEntries.end()) {
                MakeRoom();
                it = FEntries.emplace(std::make_pair(aVersion.Volume, aVersion.Id), TEntry{}).first;
            }
            it->second = TEntry{aVersion, true, {}, ++FClock};
            FHashes.fetch_add(1);
            return std::nullopt;
        }
    }

    // Ends the hash that Begin gave the caller: aFacts (null: nothing to keep).
    void Finish(const TVersion &aVersion, const TFileFacts *aFacts) noexcept
    {
        std::lock_guard<std::mutex> lock(FLock);
        const auto it = FEntries.find({aVersion.Volume, aVersion.Id});
        if (it != FEntries.end()) {
            if (aFacts) {
                it->second.Hashing = false;
                it->second.Facts = *aFacts;
            } else {
                FEntries.erase(it);
            }
        }
        FDone.notify_all();
    }

    void SetStopped(bool aStopped) noexcept
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopped = aStopped;
        FDone.notify_all();
    }
    bool Stopped() const noexcept { return FStopped.load(std::memory_order_relaxed); }
    uint64_t Hashes() const noexcept { return FHashes.load(); }

private:
    static constexpr size_t KMaxEntries = 1024;

    struct TEntry
    {
        TVersion Version;
        bool Hashing = false;
        TFileFacts Facts;
        uint64_t Used = 0;
    };

    // Lets go of the entry used longest ago when the cache is full.
    void MakeRoom()
    {
        if (FEntries.size() < KMaxEntries)
            return;
        auto oldest = FEntries.end();
        for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
            if (!it->second.Hashing && (oldest == FEntries.end() || it->second.Used < oldest->second.Used))
                oldest = it;
        }
        if (oldest != FEntries.end())
            FEntries.erase(oldest);
    }

    std::mutex FLock;
    std::condition_variable FDone;
    std::map<std::pair<uint64_t, uint64_t>, TEntry> FEntries;
    uint64_t FClock = 0;
    std::atomic<bool> FStopped{false};
    std::atomic<uint64_t> FHashes{0};
};

// Hashes the open file, chunk by chunk, until its end or a stop.
TFileFacts Hash(TFileReader &aFile, const TFileInfo &aInfo)
{
    TFactsCache &cache = TFactsCache::Instance();
    TSha256 hash;
    std::vector<unsigned char> buffer(256 * 1024);
    uint64_t size = 0;
    while (true) {
        if (cache.Stopped())
            return StoppedFacts();
        TFileError error;
        const int64_t got = aFile.Read(buffer.data(), buffer.size(), error);
        if (got < 0)
            return Failed(error);
        if (got == 0)
            break;
        hash.Update(buffer.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    TFileFacts facts;
    facts.State = TFileState::Read;
    facts.Size = size; // what was hashed, so Size and SHA256 agree even for a growing file
    facts.Modified = FormatUtc(aInfo.Modified.Seconds, aInfo.Modified.Nanoseconds);
    facts.Sha256 = hash.FinalHex();
    return facts;
}

TFileFacts Examine(const std::string &aPath)
{
    TFactsCache &cache = TFactsCache::Instance();
    if (cache.Stopped())
        return StoppedFacts();
    TFileError error;
    TFileReader file;
    if (!file.Open(aPath, error))
        return Failed(error);

    TFileInfo info;
    if (!file.Info(info, error))
        return Failed(error);
    if (info.Kind == TFileKind::Directory) {
        TFileFacts facts;
        facts.State = TFileState::Unreadable;
        facts.Error = "Is a directory";
        return facts;
    }
    if (info.Kind != TFileKind::Regular) {
        TFileFacts facts;
        facts.State = TFileState::Unreadable;
        facts.Error = "not a regular file";
        return facts;
    }

    const TVersion version = TVersion::Of(info);
    if (std::optional<TFileFacts> known = cache.Begin(version))
        return *known;
    // From here this thread hashes the file, and ends the hash in the cache
    // whatever happens.
    struct TFinish
    {
        const TVersion &Version;
        bool Done = false;
        void Now(const TFileFacts *aKeep) noexcept
        {
            Done = true;
            TFactsCache::Instance().Finish(Version, aKeep);
        }
        ~TFinish()
        {
            if (!Done)
                Now(nullptr);
        }
    } finish{version};
    const TFileTime started = WallClock();
    const TFileFacts facts = Hash(file, info);
    // Kept only when the file stood still while it was hashed and had been
    // still for a while before: a change within the same tick of the clock
    // (or of a file system's coarser time stamps) leaves them as they were.
    TFileInfo after;
    const bool still = file.Info(after, error) && TVersion::Of(after) == version && facts.State == TFileState::Read
        && facts.Size == info.Size && OlderThan(info.Modified, started, 2) && OlderThan(info.Changed, started, 2);
    finish.Now(still ? &facts : nullptr);
    return facts;
}

// The update folder's file of aName. A link there may lead to another file of
// the folder (app.bin to app-2.bin), never outside it: what lies outside is
// none of a requester's business.
TFileFacts ExamineSource(const std::string &aDir, const std::string &aName)
{
    const bool endsInSeparator = IsPathSeparator(static_cast<unsigned char>(aDir.back()));
    const std::string path = aDir + (endsInSeparator ? "" : "/") + aName;
    if (!IsSymbolicLink(path))
        return Examine(path);
    TFileError error;
    const std::string target = RealPath(path, error);
    if (target.empty())
        return Failed(error);
    const std::string folder = RealPath(aDir, error);
    const bool folderIsRoot = !folder.empty() && IsPathSeparator(static_cast<unsigned char>(folder.back()));
    if (folder.empty() || target.size() <= folder.size() + 1 || target.compare(0, folder.size(), folder) != 0
        || (!folderIsRoot && !IsPathSeparator(static_cast<unsigned char>(target[folder.size()])))) {
        TFileFacts facts;
        facts.State = TFileState::Unreadable;
        facts.Error = "a link that leads outside the update folder";
        return facts;
    }
    return Examine(target);
}

} // namespace

TFileFacts ExamineFile(std::u16string_view aPath)
{
    return Examine(Utf8(aPath));
}

void StopHashing() noexcept
{
    TFactsCache::Instance().SetStopped(true);
}

void ResumeHashing() noexcept
{
    TFactsCache::Instance().SetStopped(false);
}

uint64_t FilesHashed() noexcept
{
    return TFactsCache::Instance().Hashes();
}

void AppendFacts(std::vector<TEntry> &aEntries, const TFileFacts &aFacts)
{
    if (aFacts.State == TFileState::Read) {
        aEntries.push_back({u"Size", Ascii(std::to_string(aFacts.Size))});
        aEntries.push_back({u"Modified", aFacts.Modified});
        aEntries.push_back({u"SHA256", Ascii(aFacts.Sha256)});
    } else {
        aEntries.push_back({u"FileStatus", aFacts.State == TFileState::NotFound ? u"NotFound" : u"Unreadable"});
        aEntries.push_back({u"Error", Utf16(aFacts.Error)});
    }
}

TFileFacts FactsFromEntries(const std::vector<TEntry> &aEntries)
{
    TFileFacts facts;
    const std::u16string *sha = FindValue(aEntries, u"SHA256");
    if (!sha) {
        const std::u16string *status = FindValue(aEntries, u"FileStatus");
        const std::u16string *error = FindValue(aEntries, u"Error");
        facts.State = status && SameName(std::u16string_view(*status), u"Unreadable") ? TFileState::Unreadable
                                                                                      : TFileState::NotFound;
        facts.Error = error ? Utf8(*error) : std::string("no such file");
        return facts;
    }
    // Only what a SHA-256 in hex can be: a peer's text goes into our reply.
    const bool hex = sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](char16_t c) {
                         return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
                     });
    uint64_t size = 0;
    const std::u16string *sizeEntry = FindValue(aEntries, u"Size");
    const std::string sizeText = sizeEntry ? Utf8(*sizeEntry) : std::string();
    const auto parsed = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    if (!hex || sizeText.empty() || parsed.ec != std::errc() || parsed.ptr != sizeText.data() + sizeText.size()) {
        facts.State = TFileState::Unreadable;
        facts.Error = "the request's file facts are malformed";
        return facts;
    }
    const std::u16string *modified = FindValue(aEntries, u"Modified");
    facts.State = TFileState::Read;
    facts.Size = size;
    facts.Sha256 = Utf8(*sha);
    facts.Modified = modified && IsPlainValue(*modified) ? *modified : std::u16string();
    return facts;
}

bool IsFolder(const std::string &aPath)
{
    TFileError error;
    TFileReader folder;
    TFileInfo info;
    return !aPath.empty() && folder.Open(aPath, error) && folder.Info(info, error) && info.Kind == TFileKind::Directory;
}

void AnswerUpdate(TReply &aReply, const TFileFacts &aLocal, const std::string &aUpdateDir)
{
    const std::u16string &path = aReply.FileName;
    std::u16string status;
    std::vector<TEntry> entries;
    entries.push_back({u"File", EscapeValue(path)});
    std::u16string error;
    if (aLocal.State == TFileState::Read) {
        status = u"UpToDate";
        entries.push_back({u"Size", Ascii(std::to_string(aLocal.Size))});
        entries.push_back({u"Modified", aLocal.Modified});
        entries.push_back({u"SHA256", Ascii(aLocal.Sha256)});

        // Only the file's name counts: the update source is the folder's own file
        // of that name, never a path a requester chose.
        const auto separator = std::find_if(path.rbegin(), path.rend(), IsPathSeparator);
        const std::u16string name(separator.base(), path.end());
        if (aUpdateDir.empty())
            status = u"NoUpdateSource"; // nothing to compare with: no word on being up to date
        else if (!name.empty() && name != u"." && name != u"..") {
            std::u16string source = Utf16(aUpdateDir);
            if (!IsPathSeparator(source.back()))
                source += u'/';
            source += name;
            entries.push_back({u"UpdateSource", EscapeValue(source)});
            const TFileFacts update = ExamineSource(aUpdateDir, Utf8(name));
            if (update.State == TFileState::Read && update.Sha256 != aLocal.Sha256) {
                status = u"UpdateAvailable";
                entries.push_back({u"NewSize", Ascii(std::to_string(update.Size))});
                entries.push_back({u"NewModified", update.Modified});
                entries.push_back({u"NewSHA256", Ascii(update.Sha256)});
            } else if (update.State == TFileState::Unreadable) {
                // A source that is there but cannot be read is a fault to show, not "no update".
                status = u"Unreadable";
                error = u"update source: " + Ascii(update.Error);
            } else if (update.State == TFileState::NotFound && !IsFolder(aUpdateDir)) {
                // Nothing was compared: "up to date" would hide the fault.
                status = u"Unreadable";
                error = u"update source: the update folder is not there";
            }
        }
    } else {
        status = aLocal.State == TFileState::NotFound ? u"NotFound" : u"Unreadable";
        error = Utf16(aLocal.Error);
    }
    entries.insert(entries.begin() + 1, {u"Status", status});
    if (!error.empty())
        entries.push_back({u"Error", error});

    aReply.Body = u"Status=" + status + u";File=" + EscapeValue(path);
    aReply.Entries = std::move(entries);
}

} // namespace kx_msglib
