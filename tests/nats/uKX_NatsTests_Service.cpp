// KX_MsgService's answers, as they are made from a request that came over the
// wire, and its table of who is present.

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"
#include "uKX_Service_Answer.h"
#include "uKX_Service_Presence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace kx_msglib {
const char *const KLogPrefix = "KX_NatsTests";
} // namespace kx_msglib

namespace {

using namespace kx_msglib;
using kx_service::Answer;
using kx_service::TPresence;

const auto KReceived = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

std::string Request(const std::vector<TEntry> &aEntries)
{
    return TKX_String(JoinEntries(aEntries)).ToUtf8();
}

TDirectory Directory(TKX_MsgClientType)
{
    return TDirectory{u"svc-1", {u"{C1}", u"{C2}"}, {u"svc-1", u"svc-2"}};
}

// The directory for a request of a kind, as the service looks it up.
using TDirectorySource = std::function<TDirectory(TKX_MsgClientType aKind)>;

// The answer to aRequest as it came on aSubject (none: no kind to compare),
// the directory looked up as the service does: its lists only when wanted.
kx_service::TAnswer AnswerOn(std::string_view aSubject, const std::string &aRequest,
                             const TDirectorySource &aDirectory = Directory, const std::string &aUpdateDir = "",
                             const kx_service::TLimits &aLimits = {})
{
    const kx_service::TTaken taken = kx_service::Take(aSubject, aRequest, aLimits);
    TDirectory directory = aDirectory(taken.WantsLists() ? taken.Request.Kind : msgNone);
    if (!taken.WantsLists()) {
        directory.Clients.clear();
        directory.Services.clear();
    }
    return Answer(taken, directory, aUpdateDir, aLimits, KReceived);
}

std::optional<kx_service::TAnswer> AnswerTo(const std::string &aRequest, std::string &aWhy,
                                            const std::string &aUpdateDir = "", std::string_view aSubject = "",
                                            const kx_service::TLimits &aLimits = {},
                                            const TDirectorySource &aDirectory = Directory)
{
    kx_service::TAnswer answer = AnswerOn(aSubject, aRequest, aDirectory, aUpdateDir, aLimits);
    aWhy = answer.Why;
    return answer.Refused ? std::nullopt : std::optional<kx_service::TAnswer>(std::move(answer));
}

std::vector<TEntry> Reply(const std::string &aText)
{
    const TKX_String text = TKX_String::FromUtf8(aText);
    return ReadEntries(std::u16string_view(text.Data(), text.Length()));
}

std::u16string Value(const std::vector<TEntry> &aEntries, std::u16string_view aName)
{
    const std::u16string *value = FindValue(aEntries, aName);
    return value ? *value : u"<none>";
}

TEST(ServiceAnswer, LoginHasTheStandInsShapeAndEveryHop)
{
    std::string why;
    const auto answer = AnswerTo(Request({{u"MsgType", u"msgLogin"},
                                          {u"SenderID", u"{AB-ü}"},
                                          {u"FromClientID", u"{C1}"},
                                          {u"TimeStamps", u"2027-01-15T08:00:00.000001Z"}}),
                                 why);
    ASSERT_TRUE(answer) << why;
    const std::vector<TEntry> entries = Reply(answer->Text);
    std::vector<std::u16string> names;
    for (const TEntry &entry : entries)
        names.push_back(entry.Name);
    EXPECT_EQ(names,
              (std::vector<std::u16string>{u"Protocol", u"MsgType", u"SenderID", u"FromServiceID", u"FromClientID",
                                           u"ToClientIDs", u"ToServiceID", u"TimeStamps", u"Body", u"Status"}));
    EXPECT_EQ(Value(entries, u"SenderID"), u"{AB-ü}");
    EXPECT_EQ(Value(entries, u"FromServiceID"), u"svc-1");
    EXPECT_EQ(Value(entries, u"FromClientID"), u"{C1}");
    EXPECT_EQ(Value(entries, u"Body"), u"Database=svc-1;Username={AB-ü}");
    // The client's send, this service's receipt and its send.
    const std::u16string stamps = Value(entries, u"TimeStamps");
    EXPECT_EQ(stamps.substr(0, 56), u"2027-01-15T08:00:00.000001Z;2027-01-15T08:00:00.000000Z;");
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), u';'), 2);
}

TEST(ServiceAnswer, ListsNameWhoIsPresent)
{
    std::string why;
    const auto clients = AnswerTo(Request({{u"MsgType", u"msgClientList"}, {u"SenderID", u"s"}}), why, "");
    ASSERT_TRUE(clients) << why;
    EXPECT_EQ(Value(Reply(clients->Text), u"Body"), u"Clients={C1},{C2}");
    EXPECT_EQ(Value(Reply(clients->Text), u"Count"), u"2");
    EXPECT_EQ(Value(Reply(clients->Text), u"Status"), u"Complete");
    const auto services = AnswerTo(Request({{u"MsgType", u"MSGSERVICELIST"}, {u"SenderID", u"s"}}), why, "");
    ASSERT_TRUE(services) << why;
    EXPECT_EQ(Value(Reply(services->Text), u"Body"), u"Services=svc-1,svc-2");
}

struct TRefused
{
    const char *Name;
    std::vector<TEntry> Entries;
    const char *Why;
};

class ServiceRefuses : public testing::TestWithParam<TRefused>
{ };

TEST_P(ServiceRefuses, WhatNoLibraryOfOursSends)
{
    std::string why;
    const std::string request = Request(GetParam().Entries);
    EXPECT_FALSE(AnswerTo(request, why, ""));
    EXPECT_EQ(why, GetParam().Why);
    // Answered all the same, so that the server forgets the request at once.
    const kx_service::TAnswer refusal = AnswerOn("kx.req.login", request);
    const std::vector<TEntry> reply = Reply(refusal.Text);
    EXPECT_EQ(Value(reply, u"Status"), u"Refused");
    EXPECT_EQ(Value(reply, u"Body"), u"Status=Refused");
    EXPECT_EQ(Value(reply, u"Error"), TKX_String::FromUtf8(GetParam().Why).ToU16());
    EXPECT_EQ(Value(reply, u"FromServiceID"), u"svc-1");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceRefuses,
    testing::Values(
        TRefused{"NoMsgType", {{u"SenderID", u"s"}}, "no MsgType that names a request"},
        TRefused{"Broker", {{u"MsgType", u"msgBroker"}, {u"SenderID", u"s"}}, "no MsgType that names a request"},
        TRefused{"Unknown", {{u"MsgType", u"msgReboot"}, {u"SenderID", u"s"}}, "no MsgType that names a request"},
        TRefused{"NoSenderID", {{u"MsgType", u"msgLogin"}}, "no SenderID"},
        TRefused{"EmptySenderID", {{u"MsgType", u"msgLogin"}, {u"SenderID", u""}}, "no SenderID"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

struct TVersion
{
    const char *Name;
    std::vector<TEntry> Protocol; // none, or the Protocol entry
    bool Spoken;
};

class ServiceProtocol : public testing::TestWithParam<TVersion>
{ };

// A request of a version the service does not speak is answered with a status
// the requester can show, not misread; no Protocol reads as version 1.
TEST_P(ServiceProtocol, AnswersOnlyWhatItSpeaks)
{
    std::vector<TEntry> entries = GetParam().Protocol;
    entries.push_back({u"msgtype", u"msgLogin"});
    entries.push_back({u"senderid", u"{S}"});
    std::string why;
    const auto answer = AnswerTo(Request(entries), why, "");
    ASSERT_TRUE(answer) << why;
    const std::vector<TEntry> reply = Reply(answer->Text);
    EXPECT_EQ(reply.front().Name, u"Protocol");
    EXPECT_EQ(reply.front().Value, u"1");
    EXPECT_EQ(Value(reply, u"SenderID"), u"{S}");
    EXPECT_EQ(answer->Unsupported, !GetParam().Spoken);
    EXPECT_EQ(Value(reply, u"Status"), GetParam().Spoken ? u"accepted" : u"UnsupportedProtocol");
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceProtocol,
                         testing::Values(TVersion{"Absent", {}, true}, TVersion{"Empty", {{u"Protocol", u""}}, true},
                                         TVersion{"One", {{u"PROTOCOL", u"1"}}, true},
                                         TVersion{"Two", {{u"Protocol", u"2"}}, false},
                                         TVersion{"NoNumber", {{u"Protocol", u"1.0"}}, false}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST(ServiceAnswer, BinaryAndInvalidUtf8AreReadNotTrusted)
{
    std::string why;
    static const char KBytes[] = "MsgType=msgLogin\x1DSenderID=a\xFF\xC0z\x1D\x00\x01";
    const std::string request(KBytes, sizeof(KBytes) - 1);
    const auto answer = AnswerTo(request, why, "");
    ASSERT_TRUE(answer) << why;
    EXPECT_EQ(Value(Reply(answer->Text), u"SenderID"), u"a\xFFFD\xFFFDz");
}

// A folder with one file, removed with the test.
class ServiceUpdate : public testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kx_service_update_XXXXXX";
        FDir = mkdtemp(dir);
        std::ofstream(FDir + "/prog") << "new build";
    }
    void TearDown() override
    {
        std::remove((FDir + "/prog").c_str());
        rmdir(FDir.c_str());
    }

    std::vector<TEntry> Ask(const std::u16string &aPath, const TFileFacts &aFacts)
    {
        std::vector<TEntry> entries = {{u"MsgType", u"msgUpdate"}, {u"SenderID", u"s"}, {u"File", EscapeValue(aPath)}};
        AppendFacts(entries, aFacts);
        std::string why;
        const auto answer = AnswerTo(Request(entries), why, FDir);
        EXPECT_TRUE(answer) << why;
        return answer ? Reply(answer->Text) : std::vector<TEntry>();
    }

    std::string FDir;
};

TEST_F(ServiceUpdate, ComparesTheRequestersFactsWithTheSource)
{
    TFileFacts mine;
    mine.State = TFileState::Read;
    mine.Size = 9;
    mine.Modified = u"2027-01-01T00:00:00.000000Z";
    mine.Sha256 = std::string(64, 'a');
    const std::vector<TEntry> reply = Ask(u"/opt/app/bin/prog", mine);
    EXPECT_EQ(Value(reply, u"Status"), u"UpdateAvailable");
    EXPECT_EQ(Value(reply, u"SHA256"), std::u16string(64, u'a'));
    EXPECT_EQ(Value(reply, u"NewSize"), u"9");
    EXPECT_EQ(Value(reply, u"File"), u"/opt/app/bin/prog");
}

TEST_F(ServiceUpdate, TakesHexInEitherCaseAndNamesNoFolder)
{
    TFileFacts mine;
    mine.State = TFileState::Read;
    mine.Size = 9;
    mine.Sha256 = std::string(64, 'A'); // as .NET writes it
    const std::vector<TEntry> reply = Ask(u"/opt/app/bin/prog", mine);
    EXPECT_EQ(Value(reply, u"Status"), u"UpdateAvailable");
    EXPECT_EQ(Value(reply, u"SHA256"), std::u16string(64, u'a'));
    // The compared file's name, never the service's folder.
    EXPECT_EQ(Value(reply, u"UpdateSource"), u"prog");
}

TEST_F(ServiceUpdate, AnUpdateFolderThatIsNotThereIsAFaultToShow)
{
    TFileFacts mine;
    mine.State = TFileState::Read;
    mine.Size = 9;
    mine.Sha256 = std::string(64, 'a');
    const std::string folder = FDir;
    FDir += "/not-there";
    const std::vector<TEntry> reply = Ask(u"/opt/app/bin/prog", mine);
    FDir = folder;
    EXPECT_EQ(Value(reply, u"Status"), u"Unreadable");
    EXPECT_EQ(Value(reply, u"Error"), u"update source: the update folder is not there");
    EXPECT_EQ(Value(reply, u"UpdateSource"), u"prog");
}

TEST_F(ServiceUpdate, NeverOpensTheRequestersPath)
{
    // The path exists here, but the requester said it has no such file: its facts count.
    TFileFacts none;
    none.State = TFileState::NotFound;
    none.Error = "No such file or directory";
    const std::vector<TEntry> reply = Ask(u"/proc/self/status", none);
    EXPECT_EQ(Value(reply, u"Status"), u"NotFound");
    EXPECT_EQ(Value(reply, u"SHA256"), u"<none>");
}

TEST_F(ServiceUpdate, MalformedFactsAreUnreadable)
{
    TFileFacts forged;
    forged.State = TFileState::Read;
    forged.Size = 1;
    forged.Sha256 = "not-a-digest\x1Dinjected=1";
    const std::vector<TEntry> reply = Ask(u"/x/prog", forged);
    EXPECT_EQ(Value(reply, u"Status"), u"Unreadable");
    EXPECT_EQ(Value(reply, u"injected"), u"<none>");
}

// How the facts of a hand-written request are judged: SHA256 decides when
// present; without it, only FileStatus=NotFound (or nothing) says the file is
// missing, any other FileStatus that it was not read.
struct TFacts
{
    const char *Label;
    std::vector<TEntry> Facts;
    const char16_t *Status;
    const char16_t *Modified; // nullptr: no Modified entry in the reply
};
class ServiceFacts : public testing::TestWithParam<TFacts>
{ };
TEST_P(ServiceFacts, AreJudgedByOneRule)
{
    const std::u16string sha(64, u'a');
    std::vector<TEntry> entries = {{u"MsgType", u"msgUpdate"}, {u"SenderID", u"s"}, {u"File", u"/x/prog"}};
    for (const TEntry &entry : GetParam().Facts)
        entries.push_back({entry.Name, entry.Value == u"<sha>" ? sha : entry.Value});
    std::string why;
    const auto answer = AnswerTo(Request(entries), why);
    ASSERT_TRUE(answer) << why;
    const std::vector<TEntry> reply = Reply(answer->Text);
    EXPECT_EQ(Value(reply, u"Status"), GetParam().Status);
    EXPECT_EQ(Value(reply, u"Modified"), GetParam().Modified ? GetParam().Modified : u"<none>");
    if (Value(reply, u"Status") != u"UpToDate" && Value(reply, u"Status") != u"NoUpdateSource") {
        EXPECT_NE(Value(reply, u"Error"), u"<none>");
    }
}
INSTANTIATE_TEST_SUITE_P(
    Wire, ServiceFacts,
    testing::Values(
        TFacts{"ShaWinsOverFileStatus",
               {{u"FileStatus", u"NotFound"}, {u"Size", u"1"}, {u"SHA256", u"<sha>"}},
               u"NoUpdateSource",
               u""},
        TFacts{"ModifiedEchoedAsItCame",
               {{u"Size", u"1"}, {u"Modified", u"whenever"}, {u"SHA256", u"<sha>"}},
               u"NoUpdateSource",
               u"whenever"},
        TFacts{"SizeMissing", {{u"SHA256", u"<sha>"}}, u"Unreadable", nullptr},
        TFacts{"SizeTooBig", {{u"Size", u"18446744073709551616"}, {u"SHA256", u"<sha>"}}, u"Unreadable", nullptr},
        TFacts{"NothingSaid", {}, u"NotFound", nullptr},
        TFacts{"NotFoundInAnyCase", {{u"FileStatus", u"notfound"}}, u"NotFound", nullptr},
        TFacts{"UnknownFileStatus", {{u"FileStatus", u"Weird"}}, u"Unreadable", nullptr},
        TFacts{"EmptyFileStatus", {{u"FileStatus", u""}, {u"Error", u"why"}}, u"Unreadable", nullptr}),
    [](const testing::TestParamInfo<TFacts> &aInfo) { return std::string(aInfo.param.Label); });

TEST(ServicePresence, ForgetsWhoLeftOrWentQuiet)
{
    using namespace std::chrono_literals;
    TPresence presence(3500ms, 10, 100);
    const auto t0 = TPresence::TClock::now();
    presence.Heard(u"", u"{B}", false, t0);
    presence.Heard(u"", u"{A}", false, t0 + 1s);
    presence.Heard(u"", u"{C}", false, t0 + 1s);
    presence.Heard(u"", u"{C}", true, t0 + 2s);
    EXPECT_EQ(presence.Present(t0 + 3s), (std::vector<std::u16string>{u"{B}", u"{A}"}));
    EXPECT_EQ(presence.Present(t0 + 4s), (std::vector<std::u16string>{u"{A}"}));
    EXPECT_TRUE(presence.Present(t0 + 5s).empty());
    EXPECT_EQ(presence.Size(), 0u);
}

// One origin (a user's account) cannot say that another's client is gone.
TEST(ServicePresence, GoneCountsOnlyFromTheClientsOwnOrigin)
{
    TPresence presence(std::chrono::milliseconds(3500), 10, 100);
    presence.Heard(u"bob", u"{B}", false);
    presence.Heard(u"alice", u"{B}", true);
    presence.Heard(u"", u"{B}", true);
    EXPECT_EQ(presence.Present(), (std::vector<std::u16string>{u"{B}"}));
    presence.Heard(u"bob", u"{B}", true);
    EXPECT_TRUE(presence.Present().empty());
}

// Nor keep another's ended client on the lists by announcing its id from her
// own account: an id belongs to the origin that announced it first, while it
// is there and for a while after it left.
TEST(ServicePresence, NoOriginSpeaksForAnothersIds)
{
    using namespace std::chrono_literals;
    TPresence presence(3500ms, 10, 100, 60s);
    const auto t0 = TPresence::TClock::now();
    EXPECT_TRUE(presence.Heard(u"bob", u"{B}", false, t0));
    EXPECT_FALSE(presence.Heard(u"alice", u"{B}", false, t0 + 1ms)) << "bob's while he is there";
    EXPECT_TRUE(presence.Heard(u"bob", u"{B}", true, t0 + 2s));
    for (const auto after : {3s, 30s, 59s})
        EXPECT_FALSE(presence.Heard(u"alice", u"{B}", false, t0 + after)) << "bob's still, after he left";
    EXPECT_TRUE(presence.Present(t0 + 59s).empty());
    // Gone quiet rather than gone: the same.
    EXPECT_TRUE(presence.Heard(u"bob", u"{Q}", false, t0));
    EXPECT_TRUE(presence.Present(t0 + 10s).empty());
    EXPECT_FALSE(presence.Heard(u"alice", u"{Q}", false, t0 + 11s));
    // Bob may come back with his id; long after he left, it is anyone's.
    EXPECT_TRUE(presence.Heard(u"bob", u"{Q}", false, t0 + 12s));
    EXPECT_TRUE(presence.Heard(u"alice", u"{B}", false, t0 + 63s));
    EXPECT_EQ(presence.Present(t0 + 63s), (std::vector<std::u16string>{u"{B}"}));
}

// Alice invents ids: her quota stops her, and when the table is full a client
// of an origin smaller than hers still finds room, at her expense. A list that
// cannot hold all takes the origins in turns, each one's earliest first.
TEST(ServicePresence, InventedIdsPushOutNoOtherOrigin)
{
    using namespace std::chrono_literals;
    TPresence presence(3500ms, 3, 5);
    const auto t0 = TPresence::TClock::now();
    presence.Heard(u"bob", u"{B1}", false, t0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(presence.Heard(u"alice", u"{A" + std::u16string(1, char16_t(u'0' + i)) + u"}", false, t0 + 1ms));
    EXPECT_FALSE(presence.Heard(u"alice", u"{A9}", false, t0 + 2ms)) << "past her quota";
    EXPECT_TRUE(presence.Heard(u"bob", u"{B2}", false, t0 + 3ms));
    EXPECT_EQ(presence.Size(), 5u);
    EXPECT_TRUE(presence.Heard(u"carol", u"{C1}", false, t0 + 4ms)) << "a full table still takes a new origin's client";
    EXPECT_EQ(presence.Size(), 5u);
    EXPECT_EQ(presence.Present(t0 + 5ms), (std::vector<std::u16string>{u"{A1}", u"{B1}", u"{C1}", u"{A2}", u"{B2}"}));
    EXPECT_TRUE(presence.Heard(u"carol", u"{C2}", false, t0 + 6ms)) << "alice and bob hold 2 each, carol 1";
    EXPECT_FALSE(presence.Heard(u"carol", u"{C3}", false, t0 + 7ms)) << "carol is now among the largest";
}

// An origin at its quota whose clients crashed (silent past the expiry) takes
// a new client; the plain subjects, one origin for a whole broker, are held
// to the table's bound only.
TEST(ServicePresence, QuotaCountsOnlyWhoIsThere)
{
    using namespace std::chrono_literals;
    TPresence presence(3500ms, 2, 5);
    const auto t0 = TPresence::TClock::now();
    EXPECT_TRUE(presence.Heard(u"bob", u"{B1}", false, t0));
    EXPECT_TRUE(presence.Heard(u"bob", u"{B2}", false, t0));
    EXPECT_FALSE(presence.Heard(u"bob", u"{B3}", false, t0 + 1s));
    // Looked again at most once per expiry: the last look was at 1 s.
    EXPECT_TRUE(presence.Heard(u"bob", u"{B3}", false, t0 + 5s)) << "B1 and B2 went quiet";
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(presence.Heard(u"", u"{P" + std::u16string(1, char16_t(u'0' + i)) + u"}", false, t0 + 6s));
}

// A list that would not fit into one message is cut to fit: the first ids of
// the directory's order, sorted, and an entry with the full count.
TEST(ServiceAnswer, ListsAreCutToFitAndSaySo)
{
    std::vector<std::u16string> ids;
    for (int i = 99; i >= 0; --i) {
        char id[40];
        std::snprintf(id, sizeof(id), "{00000000-0000-0000-0000-%012d}", i);
        ids.push_back(Ascii(id));
    }
    const auto directory = [&](TKX_MsgClientType) { return TDirectory{u"svc-1", ids, {u"svc-1"}}; };
    const std::string request = Request({{u"MsgType", u"msgClientList"}, {u"SenderID", u"s"}});
    std::string why;
    kx_service::TLimits limits;
    limits.MaxReply = 1200;
    const auto cut = AnswerTo(request, why, "", "kx.req.clientlist", limits, directory);
    ASSERT_TRUE(cut) << why;
    EXPECT_LE(cut->Text.size(), 1200u);
    EXPECT_GT(cut->Text.size(), 1200u - 40) << "as many as fit";
    const std::vector<TEntry> reply = Reply(cut->Text);
    EXPECT_EQ(Value(reply, u"Status"), u"Truncated");
    EXPECT_EQ(Value(reply, u"Total"), u"100");
    EXPECT_EQ(reply.back().Name, u"Total");
    const std::u16string body = Value(reply, u"Body");
    const size_t count = std::count(body.begin(), body.end(), u',') + 1;
    EXPECT_EQ(Value(reply, u"Count"), Ascii(std::to_string(count)));
    // The first of the directory's order (99, 98, ...), named sorted.
    EXPECT_EQ(body.substr(0, 45), u"Clients={00000000-0000-0000-0000-0000000000" + Ascii(std::to_string(100 - count)));
    EXPECT_NE(body.find(u"000000000099}"), std::u16string::npos);

    limits.MaxReply = 64 * 1024;
    const auto whole = AnswerTo(request, why, "", "kx.req.clientlist", limits, directory);
    ASSERT_TRUE(whole) << why;
    EXPECT_EQ(Value(Reply(whole->Text), u"Status"), u"Complete");
    EXPECT_EQ(Value(Reply(whole->Text), u"Count"), u"100");
    EXPECT_EQ(Value(Reply(whole->Text), u"Total"), u"<none>");
}

// The figure the wire document gives: 64 KiB holds 1,670 client ids of the
// usual form beside a list reply's other entries, as its example shows.
TEST(ServiceAnswer, SixtyFourKiBHoldTheDocumentsCount)
{
    std::vector<std::u16string> ids;
    for (int i = 1; i <= 3001; ++i) {
        char id[40];
        std::snprintf(id, sizeof(id), "{%08X-0000-4000-8000-%012X}", i, i);
        ids.push_back(Ascii(id));
    }
    const auto directory = [&](TKX_MsgClientType) { return TDirectory{u"svc-a", ids, {u"svc-a"}}; };
    const std::string request = Request({{u"MsgType", u"msgClientList"},
                                         {u"SenderID", u"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"},
                                         {u"FromClientID", u"{6F9619FF-8B86-4011-B42D-00C04FC964FF}"},
                                         {u"TimeStamps", u"2027-01-15T08:00:00.000100Z"}});
    std::string why;
    kx_service::TLimits limits;
    limits.MaxReply = 65536;
    const auto cut = AnswerTo(request, why, "", "kx.req.clientlist", limits, directory);
    ASSERT_TRUE(cut) << why;
    const std::vector<TEntry> reply = Reply(cut->Text);
    EXPECT_EQ(Value(reply, u"Count"), u"1670");
    EXPECT_EQ(Value(reply, u"Total"), u"3001");
}

struct TTooLarge
{
    const char *Name;
    size_t Padding;         // bytes of a File entry before or after the SenderID
    bool PaddingFirst;      // the padding stands before SenderID
    size_t MaxRequest;      // TLimits
    size_t MaxReply;        // TLimits
    const char16_t *Status; // of the answer
    const char16_t *SenderID;
};

class ServiceTooLarge : public testing::TestWithParam<TTooLarge>
{ };

// A request past the limit is answered unread, with a status the window can
// show; the sender id when it is cheap to find. A reply that would not fit is
// answered the same way instead of failing in the service's log.
TEST_P(ServiceTooLarge, AnswersWithAStatusTheWindowCanShow)
{
    const TTooLarge &row = GetParam();
    std::vector<TEntry> entries = {{u"MsgType", u"msgUpdate"}};
    const TEntry sender = {u"SenderID", u"{S}"};
    const TEntry file = {u"File", u"/" + std::u16string(row.Padding, u'x')};
    if (row.PaddingFirst)
        entries.insert(entries.end(), {file, sender});
    else
        entries.insert(entries.end(), {sender, {u"FromClientID", u"{C}"}, file});
    entries.push_back({u"FileStatus", u"NotFound"});
    std::string why;
    const auto answer =
        AnswerTo(Request(entries), why, "", "kx.req.update", kx_service::TLimits{row.MaxRequest, row.MaxReply});
    ASSERT_TRUE(answer) << why;
    EXPECT_LE(answer->Text.size(), row.MaxReply);
    const std::vector<TEntry> reply = Reply(answer->Text);
    EXPECT_EQ(Value(reply, u"Status"), row.Status);
    EXPECT_EQ(Value(reply, u"MsgType"), u"msgUpdate");
    EXPECT_EQ(Value(reply, u"SenderID"), row.SenderID);
    EXPECT_EQ(answer->TooLarge, std::u16string(row.Status) == u"TooLarge");
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceTooLarge,
                         testing::Values(TTooLarge{"Fits", 100, false, 16384, 65536, u"NotFound", u"{S}"},
                                         TTooLarge{"SenderFirst", 20000, false, 16384, 65536, u"TooLarge", u"{S}"},
                                         TTooLarge{"SenderPastThePeek", 20000, true, 16384, 65536, u"TooLarge", u""},
                                         TTooLarge{"ReplyWouldNotFit", 3000, false, 16384, 4096, u"TooLarge", u"{S}"}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

// The limit is a size that is still read: a request of exactly that many bytes
// is answered as its kind, one byte more is too large.
TEST(ServiceAnswer, TheRequestLimitIncludesItsBoundary)
{
    const std::string request =
        Request({{u"MsgType", u"msgUpdate"}, {u"SenderID", u"{S}"}, {u"File", u"/a"}, {u"FileStatus", u"NotFound"}});
    std::string why;
    const auto at = AnswerTo(request, why, "", "kx.req.update", kx_service::TLimits{request.size(), 65536});
    ASSERT_TRUE(at) << why;
    EXPECT_FALSE(at->TooLarge);
    const auto over = AnswerTo(request, why, "", "kx.req.update", kx_service::TLimits{request.size() - 1, 65536});
    ASSERT_TRUE(over) << why;
    EXPECT_TRUE(over->TooLarge);
}

// Each kind is answered on workers of its own, so a request may not slip onto
// another kind's subject: an update on the login workers could hash there.
TEST(ServiceAnswer, RefusesAKindOnAnotherKindsSubject)
{
    std::string why;
    const std::string update =
        Request({{u"MsgType", u"msgUpdate"}, {u"SenderID", u"s"}, {u"File", u"/x"}, {u"FileStatus", u"NotFound"}});
    EXPECT_FALSE(AnswerTo(update, why, "", "kx.req.login"));
    EXPECT_EQ(why, "its MsgType names another kind than its subject");
    EXPECT_TRUE(AnswerTo(update, why, "", "kx.req.update")) << why;
}

} // namespace
