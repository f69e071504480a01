// KX_MsgService's answers, as they are made from a request that came over the
// wire, and its table of who is present.

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"
#include "uKX_Service_Answer.h"
#include "uKX_Service_Presence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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
    const auto answer = Answer(Request({{u"MsgType", u"msgLogin"},
                                        {u"SenderID", u"{AB-ü}"},
                                        {u"FromClientID", u"{C1}"},
                                        {u"TimeStamps", u"2027-01-15T08:00:00.000001Z"}}),
                               Directory, "", KReceived, why);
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
    const auto clients =
        Answer(Request({{u"MsgType", u"msgClientList"}, {u"SenderID", u"s"}}), Directory, "", KReceived, why);
    ASSERT_TRUE(clients) << why;
    EXPECT_EQ(Value(Reply(clients->Text), u"Body"), u"Clients={C1},{C2}");
    EXPECT_EQ(Value(Reply(clients->Text), u"Count"), u"2");
    EXPECT_EQ(Value(Reply(clients->Text), u"Status"), u"Complete");
    const auto services =
        Answer(Request({{u"MsgType", u"MSGSERVICELIST"}, {u"SenderID", u"s"}}), Directory, "", KReceived, why);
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
    EXPECT_FALSE(Answer(request, Directory, "", KReceived, why));
    EXPECT_EQ(why, GetParam().Why);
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
    const auto answer = Answer(Request(entries), Directory, "", KReceived, why);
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
    const auto answer = Answer(request, Directory, "", KReceived, why);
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
        const auto answer = Answer(Request(entries), Directory, FDir, KReceived, why);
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

TEST(ServicePresence, ForgetsWhoLeftOrWentQuiet)
{
    using namespace std::chrono_literals;
    TPresence presence(3500ms);
    const auto t0 = TPresence::TClock::now();
    presence.Heard(u"{B}", false, t0);
    presence.Heard(u"{A}", false, t0 + 1s);
    presence.Heard(u"{C}", false, t0 + 1s);
    presence.Heard(u"{C}", true, t0 + 2s);
    EXPECT_EQ(presence.Present(t0 + 3s), (std::vector<std::u16string>{u"{A}", u"{B}"}));
    EXPECT_EQ(presence.Present(t0 + 4s), (std::vector<std::u16string>{u"{A}"}));
    EXPECT_TRUE(presence.Present(t0 + 5s).empty());
}

} // namespace
