// The broker settings: every invalid value names its variable, and a secret
// comes only from a file that others may not read.

#include "uKX_Nats_Settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using kx_nats::ReadSettings;
using kx_nats::TSettings;
using TVars = std::map<std::string, std::string>;

// Feeds ReadSettings from a map through a lookup callback, so a test can set variables without
// touching the process environment. A name missing from the map gives nullopt, which stays
// distinct from a variable that is present but empty.
TSettings Read(const TVars &aVars)
{
    return ReadSettings([&](const char *aName) -> std::optional<std::string> {
        const auto it = aVars.find(aName);
        return it == aVars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
}

// A file in a folder of its own, removed with the test.
class TTempFile
{
public:
    TTempFile(const std::string &aText, mode_t aMode)
    {
        // mkdtemp writes the final name over the six X in place, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kx_nats_settings_XXXXXX";
        FDir = mkdtemp(dir);
        FPath = FDir + "/secret";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode changes and before a test reads it.
        std::ofstream(FPath) << aText;
        // An explicit chmod gives the exact mode, whatever the umask is. It comes after the
        // writing, so that a 0400 file can still be filled by an ordinary user.
        chmod(FPath.c_str(), aMode);
    }
    ~TTempFile()
    {
        // The file goes first, because rmdir removes only an empty folder.
        std::remove(FPath.c_str());
        rmdir(FDir.c_str());
    }
    const std::string &Path() const { return FPath; }

private:
    std::string FDir;
    std::string FPath;
};

TEST(NatsSettings, Defaults)
{
    const TSettings settings = Read({});
    EXPECT_EQ(settings.ServerList(), "nats://127.0.0.1:4222");
    EXPECT_EQ(settings.DeadlineMs, 10000u);
    EXPECT_FALSE(settings.WantsTls());
}

TEST(NatsSettings, ValidValues)
{
    // Covers spaces on either side of a URL and an IPv6 host whose own colons must not be taken
    // for the port separator. The list comes back in the same order, joined by bare commas.
    const TSettings settings = Read({{"KX_MSGCLIENT_SERVERS", " nats://a:1, tls://b.example:4443 ,nats://[::1]:7"},
                                     {"KX_MSGCLIENT_DEADLINE_MS", "2500"}});
    EXPECT_EQ(settings.ServerList(), "nats://a:1,tls://b.example:4443,nats://[::1]:7");
    EXPECT_EQ(settings.DeadlineMs, 2500u);
    EXPECT_TRUE(settings.WantsTls());
}

struct TInvalid
{
    const char *Variable;
    const char *Value;
    // A part of the expected message, not the whole of it, so the wording around it may change
    // freely.
    const char *Says;
};

class NatsSettingsInvalid : public testing::TestWithParam<TInvalid>
{ };

TEST_P(NatsSettingsInvalid, NamesTheVariable)
{
    const TInvalid &row = GetParam();
    try {
        // Only the row's variable is set, so the others take their defaults and cannot cause the
        // refusal. The result is dropped: getting past this call already means failure.
        Read({{row.Variable, row.Value}});
        FAIL() << row.Variable << "=" << row.Value << " was accepted";
    } catch (const std::invalid_argument &e) {
        const std::string what = e.what();
        // With start position 0, rfind can match only at the very beginning, so this is a prefix
        // test: the message must open with the variable's name, a colon and a space.
        EXPECT_EQ(what.rfind(std::string(row.Variable) + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(row.Says), std::string::npos) << what;
        // Has an effect for the row whose URL holds a password: the refusal must not repeat that
        // URL in full.
        EXPECT_EQ(what.find("hunter2"), std::string::npos) << "a secret in the message: " << what;
    }
}

// The numeric rows sit just outside the limits where they can: ports 0 and 65536 for 1 to 65535,
// 99 for a minimum of 100, 600001 for a maximum of 600000. The name generator skips the 13
// characters of "KX_MSGCLIENT_" and adds the row index, because several rows share a variable and
// test names must be unique; the first row becomes "SERVERS_0".
INSTANTIATE_TEST_SUITE_P(
    Rows, NatsSettingsInvalid,
    testing::Values(TInvalid{"KX_MSGCLIENT_SERVERS", "http://a:1", "is not a nats:// or tls:// URL"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "127.0.0.1:4222", "is not a nats:// or tls:// URL"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "nats://a:0", "no port from 1 to 65535"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "nats://a:65536", "no port from 1 to 65535"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "nats://a:x", "no port from 1 to 65535"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "nats://", "is not of the form"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", ",,", "no URL given"},
                    TInvalid{"KX_MSGCLIENT_SERVERS", "nats://me:hunter2@a:1", "a URL holds credentials"},
                    TInvalid{"KX_MSGCLIENT_DEADLINE_MS", "0", "from 1 to 600000"},
                    TInvalid{"KX_MSGCLIENT_PENDING_LIMIT", "99", "from 100 to 10000000"},
                    TInvalid{"KX_MSGCLIENT_PENDING_LIMIT", "lots", "from 100 to 10000000"},
                    TInvalid{"KX_MSGCLIENT_DEADLINE_MS", "600001", "from 1 to 600000"},
                    TInvalid{"KX_MSGCLIENT_DEADLINE_MS", "1.5", "from 1 to 600000"},
                    TInvalid{"KX_MSGCLIENT_DEADLINE_MS", "-5", "from 1 to 600000"},
                    TInvalid{"KX_MSGCLIENT_TLS_CA", "/nonexistent/ca.pem", "cannot read"},
                    TInvalid{"KX_MSGCLIENT_TLS_CERT", "/nonexistent/c.pem", "needs both"},
                    TInvalid{"KX_MSGCLIENT_CREDENTIALS_FILE", "/nonexistent/creds", "cannot read"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Variable + 13) + "_" + std::to_string(aInfo.index); });

struct TCredentials
{
    const char *Text;
    mode_t Mode;
    const char *Says; // empty: accepted
};

class NatsCredentials : public testing::TestWithParam<TCredentials>
{ };

TEST_P(NatsCredentials, FromAPrivateFileOnly)
{
    const TCredentials &row = GetParam();
    const TTempFile file(row.Text, row.Mode);
    try {
        const TSettings settings =
            Read({{"KX_MSGCLIENT_CREDENTIALS_FILE", file.Path()}, {"KX_MSGCLIENT_SERVERS", "tls://a:4443"}});
        // Reached only if nothing was thrown, so a row that expects a refusal fails here.
        EXPECT_STREQ(row.Says, "") << "accepted";
        EXPECT_TRUE(settings.User == "me" || !settings.Token.empty());
        // The spaces around the password belong to it: "password= hunter2 " must yield " hunter2
        // ", untrimmed.
        EXPECT_TRUE(settings.Password == " hunter2 " || settings.Token == "hunter2");
    } catch (const std::invalid_argument &e) {
        const std::string what = e.what();
        // Must stop the test for a row that expects acceptance: searching for an empty string
        // succeeds at position 0, so the next check would let an unwanted refusal pass.
        ASSERT_STRNE(row.Says, "") << what;
        EXPECT_NE(what.find(row.Says), std::string::npos) << what;
        EXPECT_EQ(what.find("hunter2"), std::string::npos) << "a secret in the message: " << what;
    }
}

// Modes 0640 and 0604 each add a single read bit, one for the group and one for the rest, and
// either is enough for a refusal. The malformed second line is reported by its number, since its
// text may itself be a secret.
INSTANTIATE_TEST_SUITE_P(Rows, NatsCredentials,
                         testing::Values(TCredentials{"user=me\npassword= hunter2 \n", 0600, ""},
                                         TCredentials{"# for the test broker\ntoken=hunter2\n", 0400, ""},
                                         TCredentials{"user=me\npassword= hunter2 \n", 0640, "may be read by others"},
                                         TCredentials{"token=hunter2\n", 0604, "may be read by others"},
                                         TCredentials{"user=me\nhunter2\n", 0600, "line 2"},
                                         TCredentials{"token=hunter2\nuser=me\n", 0600, "both a token and a user"},
                                         TCredentials{"password=hunter2\n", 0600, "neither user= nor token="}),
                         [](const auto &aInfo) { return "Row" + std::to_string(aInfo.index); });

// Where the file lies and whose it is, judged as ssh judges key files. Each
// row prepares the folder and the file (mode 600, ours) and says whether it
// needs root (to give things to another user) or ACLs on /tmp's file system.
struct TPlace
{
    const char *Name;
    // A plain function pointer, so the lambdas in the rows must capture nothing. A false result
    // skips the row instead of failing it.
    bool (*Prepare)(const std::string &aDir, const std::string &aFile); // false: cannot be set up here
    const char *Says;                                                   // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const TPlace &aRow, std::ostream *aOut)
{
    *aOut << aRow.Name;
}

// The rows that give things away expect this number in the message as text, so change both
// together.
constexpr uid_t KStranger = 54321;

// A POSIX ACL in the kernel's form: version 2, then (tag, rights, id) entries.
bool SetAcl(const std::string &aFile, std::initializer_list<std::array<uint32_t, 3>> aEntries)
{
    // The length is given because the literal contains zero bytes, at which the constructor
    // without a length would stop. The version is little-endian, like all the numbers that follow.
    std::string value("\x02\0\0\0", 4);
    for (const auto &entry : aEntries) {
        // Tag and rights take 2 bytes each and the id 4, low byte first, so an entry is 8 bytes
        // and a list of five gives 4 + 5 * 8 = 44 bytes.
        for (const auto &[number, bytes] : {std::pair{entry[0], 2}, {entry[1], 2}, {entry[2], 4}}) {
            for (int i = 0; i < bytes; ++i)
                value += static_cast<char>((number >> (8 * i)) & 0xff);
        }
    }
    // Fails where the file system has no ACLs; the row's Prepare then returns false and the test
    // is skipped.
    return setxattr(aFile.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Entry tags, to be listed in ascending order as the kernel demands. A named-user entry also
// requires a mask entry. KNoId fills the id of entries that name nobody. Rights are the usual
// bits: 4 reads, 6 reads and writes.
constexpr uint32_t KUserObj = 0x01, KUser = 0x02, KGroupObj = 0x04, KMask = 0x10, KOther = 0x20, KNoId = ~0u;

class NatsCredentialsPlace : public testing::TestWithParam<TPlace>
{ };

TEST_P(NatsCredentialsPlace, IsJudgedLikeAnSshKey)
{
    const TPlace &row = GetParam();
    const TTempFile file("user=me\npassword=hunter2\n", 0600);
    const std::string dir = file.Path().substr(0, file.Path().rfind('/'));
    // Prepare runs after the file exists with mode 0600 in a 0700 folder, so each row changes only
    // what it is about.
    if (!row.Prepare(dir, file.Path()))
        GTEST_SKIP() << "cannot be set up here (needs root, or ACLs on /tmp)";
    try {
        Read({{"KX_MSGCLIENT_CREDENTIALS_FILE", file.Path()}, {"KX_MSGCLIENT_SERVERS", "tls://a:4443"}});
        EXPECT_STREQ(row.Says, "") << "accepted";
    } catch (const std::invalid_argument &e) {
        const std::string what = e.what();
        ASSERT_STRNE(row.Says, "") << what;
        EXPECT_NE(what.find(row.Says), std::string::npos) << what;
        EXPECT_EQ(what.find("hunter2"), std::string::npos) << "a secret in the message: " << what;
    }
    // In a folder left at 0500 an ordinary user could not delete the file, and the folder would
    // then stay behind too.
    chmod(dir.c_str(), 0700); // for the clean-up
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NatsCredentialsPlace,
    testing::Values(TPlace{"OwnFolder", [](const std::string &, const std::string &) { return true; }, ""},
                    // systemd's LoadCredential on ramfs (DynamicUser): the folder is the
                    // service user's, 0500, the file hers, 0400.
                    TPlace{"ReadOnlyFolder",
                           [](const std::string &aDir, const std::string &aFile) {
                               return chmod(aFile.c_str(), 0400) == 0 && chmod(aDir.c_str(), 0500) == 0;
                           },
                           ""},
                    TPlace{"WorldWritableFolder",
                           [](const std::string &aDir, const std::string &) { return chmod(aDir.c_str(), 0777) == 0; },
                           "may be written to by others"},
                    TPlace{"GroupWritableFolder",
                           [](const std::string &aDir, const std::string &) { return chmod(aDir.c_str(), 0770) == 0; },
                           "may be written to by others"},
                    // Like /tmp: only a file's owner may move it.
                    TPlace{"StickyFolder",
                           [](const std::string &aDir, const std::string &) { return chmod(aDir.c_str(), 01777) == 0; },
                           ""},
                    TPlace{"AnotherUsersFile",
                           [](const std::string &, const std::string &aFile) {
                               // The user check comes first, so an ordinary run skips the row
                               // without trying chown.
                               return geteuid() == 0 && chown(aFile.c_str(), KStranger, KStranger) == 0;
                           },
                           "belongs to user 54321"},
                    TPlace{"AnotherUsersFolder",
                           [](const std::string &aDir, const std::string &) {
                               // Only the folder changes hands; the file inside stays ours, so the
                               // refusal must come from judging the folder.
                               return geteuid() == 0 && chown(aDir.c_str(), KStranger, KStranger) == 0;
                           },
                           "belongs to user 54321"},
                    // systemd's LoadCredential on tmpfs: root's file, 0400, which the
                    // service's user reads through an ACL entry; the group bits show the mask.
                    TPlace{"AclForUs",
                           [](const std::string &, const std::string &aFile) {
                               // chmod must precede the ACL, since on a file with an ACL it would
                               // rewrite the mask. Afterwards stat shows 0440, because the group
                               // bits display the mask of 4. The mode alone looks readable by the
                               // group, yet the group entry is 0 and the one named user is
                               // ourselves, so the file is accepted.
                               return chmod(aFile.c_str(), 0400) == 0
                                   && SetAcl(aFile,
                                             {{KUserObj, 4, KNoId},
                                              {KUser, 4, geteuid()},
                                              {KGroupObj, 0, KNoId},
                                              {KMask, 4, KNoId},
                                              {KOther, 0, KNoId}});
                           },
                           ""},
                    TPlace{"AclForAnotherUser",
                           [](const std::string &, const std::string &aFile) {
                               // The stranger's right of 4 passes the mask of 4, so that user can
                               // read the file. The mode shows 0640, just as in the next row,
                               // where a different entry is to blame.
                               return SetAcl(aFile,
                                             {{KUserObj, 6, KNoId},
                                              {KUser, 4, KStranger},
                                              {KGroupObj, 0, KNoId},
                                              {KMask, 4, KNoId},
                                              {KOther, 0, KNoId}});
                           },
                           "may be read by others"},
                    TPlace{"AclForTheGroup",
                           [](const std::string &, const std::string &aFile) {
                               // Our own entry does no harm here; it is the owning group's 4, let
                               // through by the mask, that causes the refusal.
                               return SetAcl(aFile,
                                             {{KUserObj, 6, KNoId},
                                              {KUser, 4, geteuid()},
                                              {KGroupObj, 4, KNoId},
                                              {KMask, 4, KNoId},
                                              {KOther, 0, KNoId}});
                           },
                           "may be read by others"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// A link to a file in a folder of our own, lying in a folder that others may
// write to: they could point it elsewhere, so its folder is judged too.
TEST(NatsCredentials, ALinkIsJudgedWhereItLiesAsWellAsWhereItLeads)
{
    const TTempFile file("user=me\npassword=hunter2\n", 0600);
    char open[] = "/tmp/kx_nats_open_XXXXXX";
    const std::string dir = mkdtemp(open);
    // mkdtemp creates the folder with 0700. It is opened without the sticky bit, so others could
    // replace the link.
    chmod(dir.c_str(), 0777);
    const std::string link = dir + "/creds";
    ASSERT_EQ(symlink(file.Path().c_str(), link.c_str()), 0);
    std::string what;
    try {
        Read({{"KX_MSGCLIENT_CREDENTIALS_FILE", link}, {"KX_MSGCLIENT_SERVERS", "tls://a:4443"}});
    } catch (const std::invalid_argument &e) {
        what = e.what();
    }
    // Removes the link itself, not the file it leads to; that one is left to TTempFile.
    std::remove(link.c_str());
    rmdir(dir.c_str());
    // The message must name the link's folder, not the target's, which is private. If the link
    // were accepted, the text would be empty and the search would fail.
    EXPECT_NE(what.find("lies in \"" + dir + "\", which may be written to by others"), std::string::npos) << what;
}

// The CA decides which servers are trusted with the password: anyone may read
// it, but only we or root may change it, and so its folders.
struct TCaRow
{
    const char *Name;
    mode_t File;
    mode_t Folder;
    const char *Says; // empty: accepted
};

class NatsTlsCa : public testing::TestWithParam<TCaRow>
{ };

TEST_P(NatsTlsCa, IsJudgedForWhoMayChangeIt)
{
    const TCaRow &row = GetParam();
    // The text is only the opening line of a certificate, so the accepted rows rely on
    // ReadSettings not parsing the contents.
    const TTempFile ca("-----BEGIN CERTIFICATE-----\n", row.File);
    const std::string dir = ca.Path().substr(0, ca.Path().rfind('/'));
    chmod(dir.c_str(), row.Folder);
    std::string what;
    try {
        Read({{"KX_MSGCLIENT_TLS_CA", ca.Path()}, {"KX_MSGCLIENT_SERVERS", "tls://a:4443"}});
    } catch (const std::invalid_argument &e) {
        what = e.what();
    }
    // The message is kept and judged only after this, so the folder's mode is restored whatever
    // the outcome.
    chmod(dir.c_str(), 0700);
    // An empty Says needs its own branch, because a search for an empty string succeeds in any
    // message.
    if (*row.Says == '\0')
        EXPECT_EQ(what, "");
    else
        EXPECT_NE(what.find(row.Says), std::string::npos) << what;
    EXPECT_TRUE(*row.Says == '\0' || what.rfind("KX_MSGCLIENT_TLS_CA: ", 0) == 0) << what;
}

// Mode 0644 passes here although credentials are refused at 0640: for the CA it is the write bits
// that count. In the last row the file itself is fine and only its folder, 0777 without the sticky
// bit, causes the refusal.
INSTANTIATE_TEST_SUITE_P(Rows, NatsTlsCa,
                         testing::Values(TCaRow{"ReadableByAll", 0644, 0755, ""}, TCaRow{"Sticky", 0644, 01777, ""},
                                         TCaRow{"WritableByAll", 0666, 0755, "may be changed by others"},
                                         TCaRow{"WritableByTheGroup", 0664, 0755, "may be changed by others"},
                                         TCaRow{"InAnOpenFolder", 0644, 0777, "may be written to by others"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(NatsCredentials, GoOnlyOverTls)
{
    const TTempFile file("user=me\npassword=hunter2\n", 0600);
    try {
        Read({{"KX_MSGCLIENT_CREDENTIALS_FILE", file.Path()}, {"KX_MSGCLIENT_SERVERS", "tls://a:1,nats://b:2"}});
        FAIL() << "credentials accepted for a plain nats:// server";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()),
                  "KX_MSGCLIENT_SERVERS: \"nats://b:2\": credentials (KX_MSGCLIENT_CREDENTIALS_FILE) are sent only "
                  "over TLS; use tls:// URLs");
    }
}

} // namespace
