// The text of replies, parsing it back, and the message classes.

#include "uKX_StandInTestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>

namespace {

using namespace kx_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// A regular expression for a UTC time with exactly six fractional digits. The fixed width matters:
// it lets two such times be compared as plain strings.
const char *const KTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}Z";

std::vector<std::string> Names(const TKX_String &aText)
{
    // Keeps the order and any duplicates of the entries, so a test can check the sequence as well
    // as the presence of names.
    std::vector<std::string> names;
    for (const auto &entry : Entries(aText))
        names.push_back(entry.first);
    return names;
}

class StandInReply : public TStandInTest, public testing::WithParamInterface<TRequest>
{ };

TEST_P(StandInReply, CarriesTheHeaderEntriesInOrderAndParsesBack)
{
    const TRequest &request = GetParam();
    TTestListener &listener = RegisteredListener();
    request.Call(Client(), Str("sender-1"));
    ASSERT_TRUE(listener.WaitForCount(1));
    const TKX_String text = listener.Text(0);

    std::vector<std::string> names = Names(text);
    // The size is checked before the cut, because resize() would fill a shorter list with empty
    // names. The cut to eight leaves out the entries that differ by kind and follow Body.
    ASSERT_GE(names.size(), 8u);
    names.resize(8);
    EXPECT_THAT(names,
                ElementsAre("MsgType", "SenderID", "FromServiceID", "FromClientID", "ToClientIDs", "ToServiceID",
                            "TimeStamps", "Body"));
    EXPECT_EQ(Value(text, "MsgType"), request.MsgType);
    EXPECT_EQ(Value(text, "SenderID"), "sender-1");
    EXPECT_EQ(Value(text, "FromServiceID"), "KX_StandIn");
    // The form of a random (version 4) UUID in braces and upper case: the third group starts with
    // 4, the fourth with 8, 9, A or B.
    EXPECT_THAT(Value(text, "FromClientID"),
                MatchesRegex("[{][0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}[}]"));
    EXPECT_EQ(Value(text, "ToClientIDs"), "sender-1");
    EXPECT_EQ(Value(text, "ToServiceID"), request.ServiceID);
    const std::string stamps = Value(text, "TimeStamps");
    // Two times joined by one semicolon. MatchesRegex has to match the whole value, so a third
    // time or trailing text would fail.
    EXPECT_THAT(stamps, MatchesRegex(std::string(KTime) + ";" + KTime));
    // Both halves have the same width and run from year down to microsecond, so string order is
    // time order. Equal stamps are allowed, as both may fall into the same microsecond.
    EXPECT_LE(stamps.substr(0, stamps.find(';')), stamps.substr(stamps.find(';') + 1)) << "taken, then sent";
    EXPECT_FALSE(Value(text, "Body").empty());
    // GetMsgType also splits at CR and LF, so a line break inside a value would start a new entry
    // when the text is parsed back.
    EXPECT_EQ(Utf8(text).find_first_of("\r\n"), std::string::npos);

    TKX_MsgHeader header;
    // The header fields are compared with the raw entries of the same text, so the parser and the
    // helper Value() must agree on each of the seven fields.
    EXPECT_EQ(Client().GetMsgType(text, header), request.Kind);
    EXPECT_EQ(Utf8(header.FromServiceID), Value(text, "FromServiceID"));
    EXPECT_EQ(Utf8(header.FromClientID), Value(text, "FromClientID"));
    EXPECT_EQ(Utf8(header.ToClientIDs), Value(text, "ToClientIDs"));
    EXPECT_EQ(Utf8(header.ToServiceID), Value(text, "ToServiceID"));
    EXPECT_EQ(Utf8(header.SenderID), Value(text, "SenderID"));
    EXPECT_EQ(Utf8(header.TimeStamps), Value(text, "TimeStamps"));
    EXPECT_EQ(Utf8(header.Body), Value(text, "Body"));
}

TEST_P(StandInReply, CarriesTheEntriesOfItsKind)
{
    const TRequest &request = GetParam();
    TTestListener &listener = RegisteredListener();
    request.Call(Client(), Str("kind"));
    ASSERT_TRUE(listener.WaitForCount(1));
    const TKX_String text = listener.Text(0);
    const std::string body = Value(text, "Body");

    switch (request.Kind) {
    case msgLogin:
        // The sender id given to the request comes back as the user name in the body.
        EXPECT_EQ(body, "Database=KX_StandIn;Username=kind");
        EXPECT_EQ(Value(text, "Status"), "accepted");
        break;
    case msgUpdate:
        EXPECT_EQ(Value(text, "File"), SmallFile());
        // Without an update folder there is nothing to compare the file with, and the status says
        // so instead of claiming that the file is up to date.
        EXPECT_EQ(Value(text, "Status"), "NoUpdateSource");
        break;
    case msgClientList:
    case msgServiceList: {
        // "Clients=a,b,c" / "Services=a,b,c,d" with the number of items in Count.
        EXPECT_THAT(body, MatchesRegex(request.Kind == msgClientList ? "Clients=.+" : "Services=.+"));
        // One more item than there are commas: "Clients=a,b,c" has two commas and so three items.
        // The pattern above has already made sure that something follows the equals sign, so a
        // list without items cannot pass as one.
        const auto items = std::count(body.begin(), body.end(), ',') + 1;
        EXPECT_EQ(Value(text, "Count"), std::to_string(items));
        break;
    }
    default:
        ADD_FAILURE() << "no such request";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, StandInReply, testing::ValuesIn(Requests()),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

class StandInMessages : public TStandInTest
{ };

TEST_F(StandInMessages, TheClientIdIsOneForTheProcess)
{
    TTestListener &listener = RegisteredListener();
    for (const TRequest &request : Requests())
        request.Call(Client(), Str("id"));
    // Replies may arrive on another thread, so the texts are read after one reply per request has
    // come in. The first reply then supplies the id that the others must repeat.
    ASSERT_TRUE(listener.WaitForCount(Requests().size()));
    const std::string id = Value(listener.Text(0), "FromClientID");
    for (const TKX_String &text : listener.Texts()) {
        EXPECT_EQ(Value(text, "FromClientID"), id);
    }
}

struct TSenderCase
{
    const char *Name;
    std::u16string ID;
};

void PrintTo(const TSenderCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInSenderID : public TStandInTest, public testing::WithParamInterface<TSenderCase>
{ };

// The raw UTF-16 value of the first entry aName, so that nothing is lost to a conversion.
std::u16string RawValue(const TKX_String &aText, std::u16string_view aName)
{
    // Stays in UTF-16 throughout, because a lone surrogate has no valid UTF-8 form and might be
    // altered on the way.
    const std::u16string text = aText.ToU16();
    size_t pos = 0;
    // The bound includes text.size() so that an empty last entry is still looked at. For the final
    // entry end equals the size, pos becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t end = text.find(u'\x1D', pos);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string_view entry(text.data() + pos, end - pos);
        // The length test comes first and keeps the index of the equals sign inside the entry.
        // Asking for that sign right after the name stops a longer name with the same beginning
        // from matching. What follows the first equals sign is returned whole, so "SenderID=a=b"
        // gives "a=b".
        if (entry.size() > aName.size() && entry.substr(0, aName.size()) == aName && entry[aName.size()] == u'=')
            return std::u16string(entry.substr(aName.size() + 1));
        pos = end + 1;
    }
    return u"<missing>";
}

TEST_P(StandInSenderID, ComesBackExactlyAsGiven)
{
    const std::u16string &id = GetParam().ID;
    TTestListener &listener = RegisteredListener();
    Client().DoRequestLogin(TKX_String(id));
    ASSERT_TRUE(listener.WaitForCount(1));
    const TKX_String text = listener.Text(0);

    // The comparison is made inside EXPECT_TRUE, so a failure reports just false and does not try
    // to print the UTF-16 text, which may be invalid or 10000 units long.
    EXPECT_TRUE(RawValue(text, u"SenderID") == id);
    EXPECT_TRUE(RawValue(text, u"ToClientIDs") == id);
    TKX_MsgHeader header;
    Client().GetMsgType(text, header);
    // The same id is checked a third time after GetMsgType, so parsing must preserve it as well as
    // writing the reply.
    EXPECT_TRUE(header.SenderID.ToU16() == id);
}

// The ids hold characters that have a meaning elsewhere in the text, such as the equals sign and
// the semicolon, but none that separates entries. NonBmp contains a surrogate pair, one character
// stored in two units, while LoneSurrogate holds half a pair and is not valid UTF-16.
INSTANTIATE_TEST_SUITE_P(IDs, StandInSenderID,
                         testing::Values(TSenderCase{"Plain", u"tester"}, TSenderCase{"Blanks", u"  spaced  out  "},
                                         TSenderCase{"Punctuation", u"a=b;c,d%e\"f"}, TSenderCase{"Tab", u"a\tb"},
                                         TSenderCase{"NonBmp", u"\xD83D\xDE00 \u00E4\u4E2D"},
                                         TSenderCase{"LoneSurrogate", u"x\xD800y"},
                                         TSenderCase{"Long", std::u16string(10000, u'k')}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Name); });

class StandInSenderValidation : public TStandInTest,
                                public testing::WithParamInterface<std::tuple<TRequest, TSenderCase>>
{ };

TEST_P(StandInSenderValidation, IsRejectedNamingTheOperation)
{
    const TRequest &request = std::get<0>(GetParam());
    const TSenderCase &sender = std::get<1>(GetParam());
    TTestListener &listener = RegisteredListener();
    // The refusal has to come out of the request itself as an exception; a reply that carries an
    // error would not satisfy this.
    const std::string error = Thrown<std::invalid_argument>([&] { request.Call(Client(), TKX_String(sender.ID)); });
    EXPECT_THAT(error, HasSubstr(request.Name));
    EXPECT_THAT(error, HasSubstr("sender id"));
    // The count is read after this and not straight after the call, since a reply sent by another
    // thread could still be on its way.
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 0u);
}

// Pairs each request with each of the five ids. CR, LF and the group separator are refused because
// they would end the SenderID entry early. The literal "a\x1D" is closed before "b" because a
// hexadecimal escape runs on through following hex digits, and b is one.
INSTANTIATE_TEST_SUITE_P(
    BadIDs, StandInSenderValidation,
    testing::Combine(testing::ValuesIn(Requests()),
                     testing::Values(TSenderCase{"Empty", u""},
                                     TSenderCase{"GroupSeparator",
                                                 u"a\x1D"
                                                 u"b"},
                                     TSenderCase{"CarriageReturn", u"a\rb"}, TSenderCase{"LineFeed", u"a\nb"},
                                     TSenderCase{"TrailingLineBreak", u"ab\r\n"})),
    [](const auto &aInfo) { return std::string(std::get<0>(aInfo.param).Name) + "_" + std::get<1>(aInfo.param).Name; });

struct TParseCase
{
    const char *Name;
    std::u16string Text;
    TKX_MsgClientType Kind;
    std::string SenderID;
    std::string Body;
};

void PrintTo(const TParseCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInGetMsgType : public TStandInTest, public testing::WithParamInterface<TParseCase>
{ };

TEST_P(StandInGetMsgType, ParsesTheTextIntoKindAndHeader)
{
    const TParseCase &c = GetParam();
    TKX_MsgHeader header;
    // The fields are filled beforehand so that a parser that leaves a field alone when its entry
    // is absent is caught: "stale" would still be there after the call.
    for (TKX_String *field : {&header.FromServiceID, &header.FromClientID, &header.ToClientIDs, &header.ToServiceID,
                              &header.SenderID, &header.TimeStamps, &header.Body})
        *field = Str("stale");

    EXPECT_EQ(Client().GetMsgType(TKX_String(c.Text), header), c.Kind);
    EXPECT_EQ(Utf8(header.SenderID), c.SenderID);
    EXPECT_EQ(Utf8(header.Body), c.Body);
    for (const TKX_String *missing :
         {&header.FromServiceID, &header.FromClientID, &header.ToClientIDs, &header.ToServiceID, &header.TimeStamps})
        EXPECT_TRUE(missing->IsEmpty()) << "a missing entry leaves its field empty";
}

// The cases fix the parsing rules. Entries end at the group separator, CR or LF; names and kinds
// ignore case; the first entry of a name wins, even when it is empty, so "SenderID=" followed by
// "SenderID=late" gives an empty id. A value starts after the first equals sign, so "Body=x=y=z"
// gives "x=y=z". Text without a known MsgType is msgNone, but its other fields are still filled.
INSTANTIATE_TEST_SUITE_P(
    Texts, StandInGetMsgType,
    testing::Values(TParseCase{"GroupSeparators",
                               u"MsgType=msgLogin\x1DSenderID=a\x1D"
                               u"Body=b",
                               msgLogin, "a", "b"},
                    TParseCase{"CrLf", u"MsgType=msgUpdate\r\nSenderID=a\r\nBody=b", msgUpdate, "a", "b"},
                    TParseCase{"LoneCrAndLf", u"MsgType=msgClientList\rSenderID=a\nBody=b", msgClientList, "a", "b"},
                    TParseCase{"NamesAndKindIgnoreCase",
                               u"msgtype=MSGSERVICELIST\x1Dsenderid=a\x1D"
                               u"BODY=b",
                               msgServiceList, "a", "b"},
                    TParseCase{"FirstEntryCounts", u"MsgType=msgLogin\x1DMsgType=msgUpdate\x1DSenderID=a\x1DSenderID=z",
                               msgLogin, "a", ""},
                    TParseCase{"AnEmptyFirstEntryCounts", u"SenderID=\x1DSenderID=late\x1DMsgType=msgBroker", msgBroker,
                               "", ""},
                    TParseCase{"ValueKeepsLaterEqualSigns", u"Body=x=y=z\x1DSenderID=a=b", msgNone, "a=b", "x=y=z"},
                    TParseCase{"EntryWithoutNameIsSkipped", u"garbage\x1D\x1DSenderID=a", msgNone, "a", ""},
                    TParseCase{"UnknownKind", u"MsgType=msgTelegram\x1DSenderID=a", msgNone, "a", ""},
                    TParseCase{"EmptyText", u"", msgNone, "", ""}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST_F(StandInMessages, ALoginReplyGivesItsLoginDataButNeverAPassword)
{
    TTestListener &listener = RegisteredListener();
    // The name contains the separator and an equals sign used in the body, so the user name must
    // be read back whole and not be cut at "ops".
    Client().DoRequestLogin(Str("ops;team=blue"));
    ASSERT_TRUE(listener.WaitForCount(1));
    const TKX_String text = listener.Text(0);

    // Adopt() takes over the reference that KX_StandInParseMsg returns, so the count is not raised
    // again and the smart pointer gives that one reference back.
    const auto msg = TKX_Ptr<IKX_Msg>::Adopt(KX_StandInParseMsg(&text));
    ASSERT_TRUE(msg);
    const auto login = msg.Query<IKX_MsgLogin>();
    ASSERT_TRUE(login);
    TKX_MsgLoginData data;
    // Filled beforehand to show that GetLoginData clears the password instead of leaving the
    // caller's old value in place.
    data.Password = Str("stale");
    Client().GetLoginData(login.Get(), data);
    EXPECT_EQ(Utf8(data.Database), "KX_StandIn");
    EXPECT_EQ(Utf8(data.Username), "ops;team=blue");
    EXPECT_TRUE(data.Password.IsEmpty());

    TKX_MsgHeader parsed;
    TKX_MsgHeader viaMsg;
    TKX_MsgHeader viaLogin;
    Client().GetMsgType(text, parsed);
    msg->Header(viaMsg);
    login->Header(viaLogin);
    // Runs through the seven header fields by member pointer. The message and its login interface
    // must both give what GetMsgType reads from the same text.
    for (auto field :
         {&TKX_MsgHeader::FromServiceID, &TKX_MsgHeader::FromClientID, &TKX_MsgHeader::ToClientIDs,
          &TKX_MsgHeader::ToServiceID, &TKX_MsgHeader::SenderID, &TKX_MsgHeader::TimeStamps, &TKX_MsgHeader::Body}) {
        EXPECT_EQ(viaMsg.*field, parsed.*field);
        EXPECT_EQ(viaLogin.*field, parsed.*field);
    }
}

// Every record the library hands out: GetMsgType's header, Header() of the
// message and of its login face, and the login data.
TEST_F(StandInMessages, APasswordInAForeignLoginTextIsNeverHandedOut)
{
    // The password occurs twice, inside the body and as an entry of its own.
    const TKX_String text = Str("MsgType=msgLogin\x1D"
                                "Body=Database=Prod;Username=bob;Password=hunter2;x=1\x1D"
                                "Password=hunter2");
    // The body ends right behind "Password=". The part ";x=1" goes too, since it could belong to
    // the password; no known field name follows it that would mark the end.
    const std::string blanked = "Database=Prod;Username=bob;Password=";
    TKX_MsgHeader parsed;
    EXPECT_EQ(Client().GetMsgType(text, parsed), msgLogin);
    EXPECT_EQ(Utf8(parsed.Body), blanked);

    const auto msg = TKX_Ptr<IKX_Msg>::Adopt(KX_StandInParseMsg(&text));
    const auto login = msg.Query<IKX_MsgLogin>();
    ASSERT_TRUE(login);
    TKX_MsgHeader viaMsg, viaLogin;
    msg->Header(viaMsg);
    login->Header(viaLogin);
    EXPECT_EQ(Utf8(viaMsg.Body), blanked);
    EXPECT_EQ(Utf8(viaLogin.Body), blanked);

    TKX_MsgLoginData data;
    Client().GetLoginData(login.Get(), data);
    EXPECT_EQ(Utf8(data.Database), "Prod");
    // The user name ends before ";Password=", although a semicolon alone does not end it, as the
    // name "ops;team=blue" shows.
    EXPECT_EQ(Utf8(data.Username), "bob");
    EXPECT_TRUE(data.Password.IsEmpty());
}

TEST_F(StandInMessages, OnlyAPasswordIsBlanked)
{
    // The name stays and its value goes. In the third case the password is "x;y": blanking runs
    // past the inner semicolon up to ";Database=", the next known field. The "b=c" inside the user
    // name is left alone, and "Password=" with nothing behind it comes back unchanged.
    const struct
    {
        const char *Body;
        const char *Handed;
    } cases[] = {
        {"Database=D;Username=u", "Database=D;Username=u"},
        {"Password=p;Username=u", "Password=;Username=u"},
        {"Username=a;b=c;PASSWORD=x;y;Database=D", "Username=a;b=c;PASSWORD=;Database=D"},
        {"Password=", "Password="},
        {"Clients=A,B", "Clients=A,B"},
    };
    for (const auto &c : cases) {
        TKX_MsgHeader parsed;
        Client().GetMsgType(Str((std::string("MsgType=msgLogin\x1D"
                                             "Body=")
                                 + c.Body)
                                    .c_str()),
                            parsed);
        EXPECT_EQ(Utf8(parsed.Body), c.Handed) << c.Body;
    }
}

TEST_F(StandInMessages, NoReplyContainsAPassword)
{
    TTestListener &listener = RegisteredListener();
    for (const TRequest &request : Requests())
        request.Call(Client(), Str("admin"));
    ASSERT_TRUE(listener.WaitForCount(Requests().size()));
    for (const TKX_String &text : listener.Texts()) {
        std::string lower = Utf8(text);
        // The parameter is an unsigned char because std::tolower is undefined for negative values,
        // which bytes of non-ASCII UTF-8 text have where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find("password"), std::string::npos) << Utf8(text);
    }
}

TEST_F(StandInMessages, MessagesAnswerTheirInterfacesAndShareOneCount)
{
    const TKX_String loginText = Str("MsgType=msgLogin\x1D"
                                     "Body=Database=D;Username=u");
    // Held as a raw pointer, with no smart pointer around it, so that the test can follow the
    // count through each Release.
    IKX_Msg *msg = KX_StandInParseMsg(&loginText);
    ASSERT_NE(msg, nullptr);
    void *root = nullptr;
    void *login = nullptr;
    void *rootFromLogin = nullptr;
    void *msgFromLogin = nullptr;
    // Starts out non-null, so the check further down proves that a refused query sets the result
    // to null.
    void *none = &root;
    ASSERT_EQ(msg->QueryInterface(IInterface::IID(), &root), KX_S_OK);
    ASSERT_EQ(msg->QueryInterface(IKX_MsgLogin::IID(), &login), KX_S_OK);
    // A void pointer may be cast back just to the interface it was asked for. Casting the
    // IKX_MsgLogin result to another interface could give a wrong address, as an object may have a
    // different address for each.
    auto *loginRef = static_cast<IKX_MsgLogin *>(login);
    ASSERT_EQ(loginRef->QueryInterface(IInterface::IID(), &rootFromLogin), KX_S_OK);
    ASSERT_EQ(loginRef->QueryInterface(IKX_Msg::IID(), &msgFromLogin), KX_S_OK);
    EXPECT_EQ(rootFromLogin, root) << "one identity whichever interface is asked";
    EXPECT_EQ(msgFromLogin, static_cast<void *>(msg));
    EXPECT_EQ(msg->QueryInterface(IKX_MsgClient::IID(), &none), KX_E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // 1 (adopted) + 4 queries; Release through either interface counts down the same count.
    EXPECT_EQ(loginRef->Release(), 4);
    EXPECT_EQ(static_cast<IInterface *>(root)->Release(), 3);
    EXPECT_EQ(loginRef->Release(), 2);
    EXPECT_EQ(msg->Release(), 1);
    // The fifth Release gives back the last reference. The pointers obtained above must not be
    // used from here on.
    EXPECT_EQ(msg->Release(), 0);

    const TKX_String listText = Str("MsgType=msgClientList");
    const auto plain = TKX_Ptr<IKX_Msg>::Adopt(KX_StandInParseMsg(&listText));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain.Query<IKX_MsgLogin>()) << "only a login message is a login";
    TKX_MsgHeader header;
    // The text holds nothing but its kind, so a header read from it has an empty sender.
    plain->Header(header);
    EXPECT_TRUE(header.SenderID.IsEmpty());
}

TEST_F(StandInMessages, GetLoginDataRejectsNull)
{
    TKX_MsgLoginData data;
    // A null message is refused with an exception that names the operation, in the same way as a
    // bad sender id.
    EXPECT_THAT(Thrown<std::invalid_argument>([&] { Client().GetLoginData(nullptr, data); }),
                HasSubstr("GetLoginData"));
}

} // namespace
