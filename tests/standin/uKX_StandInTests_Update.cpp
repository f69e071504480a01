// DoRequestUpdate: an update check of the requested file.

#include "uKX_StandInTestSupport.h"

#include <gmock/gmock.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kx_test;
using testing::HasSubstr;
using testing::MatchesRegex;

const char *const KTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}Z";
// The SHA-256 expected for a file that contains exactly "abc", which is how the installed file is
// recognised in the tests below.
const char *const KShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// 56 characters, one more than fits into a single SHA-256 block together with the padding. Its
// hash stands for the newer or hidden file in the tests below.
const char *const KTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char *const KShaTwoBlocks = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

void WriteFile(const std::string &aPath, const std::string &aContent)
{
    // Binary mode writes the bytes unchanged, so size and hash follow from aContent. The stream is
    // closed when the function returns, before a caller asks for the check.
    std::ofstream out(aPath, std::ios::binary);
    out << aContent;
    // A failed ASSERT leaves just this function; the calling test is marked as failed but runs on.
    ASSERT_TRUE(out.good()) << aPath;
}

class StandInUpdate : public TStandInTest
{
protected:
    void SetUp() override
    {
        // The base class is set up before the listener is registered. The listener is then shared
        // by all requests of one test.
        TStandInTest::SetUp();
        FListener = &RegisteredListener();
    }

    // The reply to one update request of aPath.
    TKX_String Check(const std::string &aPath)
    {
        // The number of replies so far is also the index of the next one: the first call waits for
        // one reply and reads Text(0), the second waits for two and reads Text(1). This holds as
        // long as each request gives one reply and no other request is under way.
        const size_t before = FListener->Count();
        Client().DoRequestUpdate(Str(aPath), Str("updater"));
        EXPECT_TRUE(FListener->WaitForCount(before + 1));
        return FListener->Text(before);
    }

    std::string Dir() const { return FDir.Path(); }
    TTestListener &Listener() { return *FListener; }

private:
    TTempDir FDir;
    TTestListener *FListener = nullptr;
};

struct THashCase
{
    const char *Name;
    std::string Content;
    const char *Sha256;
};

void PrintTo(const THashCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInUpdateHash : public StandInUpdate, public testing::WithParamInterface<THashCase>
{ };

TEST_P(StandInUpdateHash, AnExistingFileIsReportedWithSizeTimeAndHash)
{
    const THashCase &c = GetParam();
    const std::string path = Dir() + "/app.bin";
    WriteFile(path, c.Content);

    const TKX_String text = Check(path);
    EXPECT_EQ(Value(text, "MsgType"), "msgUpdate");
    EXPECT_EQ(Value(text, "File"), path);
    EXPECT_EQ(Value(text, "Status"), "NoUpdateSource");
    // The size in bytes is written as a plain decimal number, "0" for the empty file.
    EXPECT_EQ(Value(text, "Size"), std::to_string(c.Content.size()));
    EXPECT_THAT(Value(text, "Modified"), MatchesRegex(KTime));
    EXPECT_EQ(Value(text, "SHA256"), c.Sha256);
    EXPECT_FALSE(Has(text, "Error"));
    EXPECT_FALSE(Has(text, "UpdateSource")) << "no update folder set";
}

// SHA-256 works on blocks of 64 bytes, and padding adds at least 9: one marker byte and eight for
// the length. 55 + 9 = 64 still fits one block, 56 + 9 = 65 needs a second, and a full block of 64
// is followed by a block of padding alone. 256 * 1024 + 1 bytes end one byte past a 256 KiB
// boundary, so a reader that works in pieces must carry its state across.
INSTANTIATE_TEST_SUITE_P(Contents, StandInUpdateHash,
                         testing::Values(THashCase{"Empty", "",
                                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                                         THashCase{"Abc", "abc", KShaAbc},
                                         THashCase{"PaddingStillFits55", std::string(55, 'a'),
                                                   "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
                                         THashCase{"PaddingNeedsABlock56", std::string(56, 'a'),
                                                   "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
                                         THashCase{"ExactBlock64", std::string(64, 'a'),
                                                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
                                         THashCase{"TwoBlocks", KTwoBlocks, KShaTwoBlocks},
                                         THashCase{"AcrossReadBuffers", std::string(256 * 1024 + 1, 'x'),
                                                   "9408817bc040328d1c403ff97e94cea3dfd3a361b2fb7ecc7af75ff3a5157139"},
                                         THashCase{"MillionA", std::string(1000000, 'a'),
                                                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

struct TFailCase
{
    const char *Name;
    // Prepares the folder and returns the path to ask about.
    std::string (*Make)(const std::string &aDir);
    const char *Status;
};

void PrintTo(const TFailCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInUpdateFailure : public StandInUpdate, public testing::WithParamInterface<TFailCase>
{ };

TEST_P(StandInUpdateFailure, IsReportedWithAReason)
{
    const TFailCase &c = GetParam();
    // Make() runs inside the test, when the temporary folder already exists, and may create what
    // its case needs there.
    const std::string path = c.Make(Dir());
    const TKX_String text = Check(path);
    EXPECT_EQ(Value(text, "File"), path);
    EXPECT_EQ(Value(text, "Status"), c.Status);
    EXPECT_FALSE(Value(text, "Error").empty());
    // A failed check must not show a hash, not even one of the part read before the failure.
    EXPECT_FALSE(Has(text, "SHA256"));
}

// Going through a plain file as if it were a folder gives a different system error from a path
// that does not exist, but both count as NotFound. A folder or a pipe does exist, so its status is
// Unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandInUpdateFailure,
    testing::Values(TFailCase{"MissingFile", [](const std::string &aDir) { return aDir + "/missing.bin"; }, "NotFound"},
                    TFailCase{"MissingFolder", [](const std::string &aDir) { return aDir + "/no/such/folder/app.bin"; },
                              "NotFound"},
                    TFailCase{"PathThroughAFile",
                              [](const std::string &aDir) {
                                  WriteFile(aDir + "/plain", "x");
                                  return aDir + "/plain/app.bin";
                              },
                              "NotFound"},
                    TFailCase{"Folder", [](const std::string &aDir) { return aDir; }, "Unreadable"},
                    // Opening a FIFO for reading waits for a writer: the check must not.
                    TFailCase{"Fifo",
                              [](const std::string &aDir) {
                                  const std::string fifo = aDir + "/pipe";
                                  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                                  return fifo;
                              },
                              "Unreadable"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// Makes folders below aDir one level at a time until the path is at least
// aLength characters long and returns the folder's path. Works past the
// system's path length limit, as the library must.
std::string MakeDeepFolder(const std::string &aDir, size_t aLength)
{
    std::string path = aDir;
    int fd = open(aDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Each level adds a slash, "level0_" and 90 letters, 98 characters in all, and one more from
    // level 10 on. Starting from 20 characters, a length of 300 takes three levels: 118, 216, 314.
    for (int level = 0; path.size() < aLength && fd >= 0; ++level) {
        const std::string name = "level" + std::to_string(level) + "_" + std::string(90, 'd');
        // Working relative to the open folder hands the system one short name at a time. The full
        // path would be refused once it passes PATH_MAX.
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0700), 0) << name;
        // The new folder is opened through the old descriptor, which can therefore be closed only
        // afterwards. If opening fails, fd becomes negative, the loop ends and no file is made.
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    if (fd >= 0) {
        // The file is created relative to the last folder for the same reason. It holds "abc", the
        // content whose hash the test expects.
        const int file = openat(fd, "app.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(write(file, "abc", 3), 3);
        close(file);
        close(fd);
    }
    return path;
}

class StandInUpdateLongPath : public StandInUpdate, public testing::WithParamInterface<size_t>
{ };

TEST_P(StandInUpdateLongPath, IsCheckedLikeAnyOther)
{
    const std::string path = MakeDeepFolder(Dir(), GetParam()) + "/app.bin";
    ASSERT_GT(path.size(), GetParam());
    const TKX_String text = Check(path);
    // The path must come back in full; a shortened one would fail here even if the right file had
    // been read.
    EXPECT_EQ(Value(text, "File"), path);
    EXPECT_EQ(Value(text, "Status"), "NoUpdateSource") << Value(text, "Error");
    EXPECT_EQ(Value(text, "SHA256"), KShaAbc);
}

// Past the old 260-character limit, and past the system's own PATH_MAX.
INSTANTIATE_TEST_SUITE_P(Lengths, StandInUpdateLongPath, testing::Values(size_t{300}, size_t{5000}),
                         [](const auto &aInfo) { return "Over" + std::to_string(aInfo.param); });

struct TSourceCase
{
    const char *Name;
    const char *SourceContent; // null: no such file in the update folder
    bool FolderSet;
    const char *Status;
};

void PrintTo(const TSourceCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInUpdateSource : public StandInUpdate, public testing::WithParamInterface<TSourceCase>
{ };

TEST_P(StandInUpdateSource, DecidesWhetherAnUpdateIsAvailable)
{
    const TSourceCase &c = GetParam();
    ASSERT_EQ(mkdir((Dir() + "/installed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((Dir() + "/source").c_str(), 0700), 0);
    // Both folders use the name app.bin, because the update source is looked up by the file name
    // of the requested path inside the update folder.
    const std::string installed = Dir() + "/installed/app.bin";
    WriteFile(installed, "abc");
    if (c.SourceContent)
        WriteFile(Dir() + "/source/app.bin", c.SourceContent);
    if (c.FolderSet)
        SetOption("KX_MSGCLIENT_UPDATE_DIR", (Dir() + "/source").c_str());

    const TKX_String text = Check(installed);
    EXPECT_EQ(Value(text, "Status"), c.Status);
    EXPECT_EQ(Value(text, "SHA256"), KShaAbc);
    // The entry depends on the folder alone: it is also there when the folder holds no such file,
    // and then names the path that was tried.
    EXPECT_EQ(Has(text, "UpdateSource"), c.FolderSet);
    if (c.FolderSet) {
        EXPECT_EQ(Value(text, "UpdateSource"), Dir() + "/source/app.bin");
    }
    const bool available = std::string(c.Status) == "UpdateAvailable";
    // The three New entries describe a file worth installing, so they must be absent when the
    // source has the same content or does not exist.
    EXPECT_EQ(Has(text, "NewSHA256"), available);
    if (available) {
        EXPECT_EQ(Value(text, "NewSHA256"), KShaTwoBlocks);
        EXPECT_EQ(Value(text, "NewSize"), std::to_string(strlen(KTwoBlocks)));
        EXPECT_THAT(Value(text, "NewModified"), MatchesRegex(KTime));
    }
}

// In NoFolderSet a different file does lie in the source folder, but without the option it must
// not be found. A source folder that lacks the file counts as up to date, unlike an update folder
// that does not exist.
INSTANTIATE_TEST_SUITE_P(Sources, StandInUpdateSource,
                         testing::Values(TSourceCase{"DifferentFile", KTwoBlocks, true, "UpdateAvailable"},
                                         TSourceCase{"SameFile", "abc", true, "UpToDate"},
                                         TSourceCase{"NoSuchFile", nullptr, true, "UpToDate"},
                                         TSourceCase{"NoFolderSet", KTwoBlocks, false, "NoUpdateSource"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// Links in the update folder: one to another file of the folder is followed,
// one that leads outside it is refused and tells nothing of its target.
struct TLinkCase
{
    const char *Name;
    const char *Target;    // of source/app.bin; "@" stands for the test's folder
    const char *UpdateDir; // below the test's folder
    const char *Status;
};

void PrintTo(const TLinkCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInUpdateLink : public StandInUpdate, public testing::WithParamInterface<TLinkCase>
{ };

TEST_P(StandInUpdateLink, IsFollowedOnlyWithinTheFolder)
{
    const TLinkCase &c = GetParam();
    ASSERT_EQ(mkdir((Dir() + "/source").c_str(), 0700), 0);
    // outside.bin and app-2.bin have the same content, which differs from the installed "abc". A
    // link that was followed would thus report an update in either case, so the status alone tells
    // whether it was.
    WriteFile(Dir() + "/app.bin", "abc");
    WriteFile(Dir() + "/outside.bin", KTwoBlocks);
    WriteFile(Dir() + "/source/app-2.bin", KTwoBlocks);
    // This link leads from the source folder back to the folder above. "up/outside.bin" therefore
    // leaves the update folder without any ".." in its text, and checking the spelling of the
    // target would not be enough.
    ASSERT_EQ(symlink(Dir().c_str(), (Dir() + "/source/up").c_str()), 0);
    // A relative link target is resolved from the folder that holds the link, so this leads to the
    // source folder next to it.
    ASSERT_EQ(symlink("source", (Dir() + "/source-link").c_str()), 0);
    std::string target = c.Target;
    // "@/outside.bin" becomes the test folder's path followed by "/outside.bin", an absolute
    // target that cannot be written down beforehand because the folder is temporary.
    if (target[0] == '@')
        target = Dir() + target.substr(1);
    ASSERT_EQ(symlink(target.c_str(), (Dir() + "/source/app.bin").c_str()), 0);
    SetOption("KX_MSGCLIENT_UPDATE_DIR", (Dir() + "/" + c.UpdateDir).c_str());

    const TKX_String text = Check(Dir() + "/app.bin");
    EXPECT_EQ(Value(text, "Status"), c.Status);
    const bool available = std::string(c.Status) == "UpdateAvailable";
    EXPECT_EQ(Has(text, "NewSHA256"), available);
    EXPECT_EQ(Has(text, "NewSize"), available);
    if (available) {
        EXPECT_EQ(Value(text, "NewSHA256"), KShaTwoBlocks);
    } else {
        EXPECT_THAT(Value(text, "Error"), HasSubstr("outside the update folder"));
        // The whole reply is searched, so the hash may not turn up in the error text or any other
        // entry either.
        EXPECT_EQ(Utf8(text).find(KShaTwoBlocks), std::string::npos) << "the target's hash was revealed";
    }
}

// The update folder may itself be reached through a link; what counts is where the file really
// lies compared with where the folder really lies. The four refused targets leave it by a relative
// path, by an absolute path, through a linked folder and to a file of the system.
INSTANTIATE_TEST_SUITE_P(Links, StandInUpdateLink,
                         testing::Values(TLinkCase{"ToAFileOfTheFolder", "app-2.bin", "source", "UpdateAvailable"},
                                         TLinkCase{"InAFolderThatIsALink", "app-2.bin", "source-link",
                                                   "UpdateAvailable"},
                                         TLinkCase{"OutOfTheFolder", "../outside.bin", "source", "Unreadable"},
                                         TLinkCase{"ToAnAbsolutePathOutside", "@/outside.bin", "source", "Unreadable"},
                                         TLinkCase{"ThroughALinkedFolder", "up/outside.bin", "source", "Unreadable"},
                                         TLinkCase{"ToASystemFile", "/etc/hostname", "source", "Unreadable"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// A folder named but not there (or a file in its place) compares nothing:
// "up to date" would hide the fault.
TEST_F(StandInUpdate, AnUpdateFolderThatIsNotThereIsAFaultToShow)
{
    const std::string installed = Dir() + "/app.bin";
    WriteFile(installed, "abc");
    for (const char *folder : {"/not-there", "/app.bin"}) {
        SetOption("KX_MSGCLIENT_UPDATE_DIR", (Dir() + folder).c_str());
        const TKX_String text = Check(installed);
        EXPECT_EQ(Value(text, "Status"), "Unreadable") << folder;
        EXPECT_EQ(Value(text, "Error"), "update source: the update folder is not there") << folder;
        // The fault concerns the update source alone, so the installed file is still hashed and
        // reported.
        EXPECT_EQ(Value(text, "SHA256"), KShaAbc) << folder;
    }
}

std::string Decoded(const std::string &aValue)
{
    std::string out;
    for (size_t i = 0; i < aValue.size(); ++i) {
        // Two more characters must follow the percent sign, so one too near the end is copied as
        // it is. Characters that are no hex digits would make std::stoi throw.
        if (aValue[i] == '%' && i + 2 < aValue.size()) {
            out += static_cast<char>(std::stoi(aValue.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop then steps past the sign itself. A decoded percent
            // sign is not looked at again, so "%2525" becomes "%25" and no further.
            i += 2;
        } else {
            out += aValue[i];
        }
    }
    return out;
}

TEST_F(StandInUpdate, PathCharactersThatWouldBreakTheTextArePercentEncoded)
{
    const std::string path = Dir()
        + "/odd\x1D"
          "name\r\nwith%25.cfg";
    WriteFile(path, "abc");

    const TKX_String text = Check(path);
    // The percent sign has to be encoded too. If the "%25" in the real name were copied unchanged,
    // decoding would turn it into "%" and give a different path.
    EXPECT_EQ(Value(text, "File"), Dir() + "/odd%1Dname%0D%0Awith%2525.cfg");
    EXPECT_EQ(Decoded(Value(text, "File")), path);
    EXPECT_EQ(Value(text, "Status"), "NoUpdateSource") << "the file itself was found under its real name";
    EXPECT_EQ(Utf8(text).find_first_of("\r\n"), std::string::npos);
    TKX_MsgHeader header;
    // The group separator in the name would otherwise split the File entry; the reply must still
    // parse as one msgUpdate.
    EXPECT_EQ(Client().GetMsgType(text, header), msgUpdate);
}

TEST_F(StandInUpdate, AnEmptyFileNameIsRejected)
{
    // The sender id is valid here, so the refusal must be due to the empty file name, and the
    // message has to say so.
    const std::string error =
        Thrown<std::invalid_argument>([&] { Client().DoRequestUpdate(TKX_String(), Str("updater")); });
    EXPECT_THAT(error, HasSubstr("DoRequestUpdate"));
    EXPECT_THAT(error, HasSubstr("file name"));
    ExpectIdle();
    EXPECT_EQ(Listener().Count(), 0u);
}

TEST_F(StandInUpdate, InSyncModeTheFileIsCheckedInsideTheCall)
{
    SetOption("KX_MSGCLIENT_DELIVERY", "sync");
    const std::string path = Dir() + "/app.bin";
    WriteFile(path, "abc");
    Client().DoRequestUpdate(Str(path), Str("updater"));
    // Read without waiting: the reply with its hash must be complete when DoRequestUpdate returns,
    // so the file was read on the way.
    ASSERT_EQ(Listener().Count(), 1u);
    EXPECT_EQ(Value(Listener().Text(0), "SHA256"), KShaAbc);
}

} // namespace
