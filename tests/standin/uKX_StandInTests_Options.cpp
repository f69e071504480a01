// The options that make the stand-in misbehave on purpose, set at run time.

#include "uKX_StandInTestSupport.h"

#include <gmock/gmock.h>

#include <cstring>
#include <ctime>

namespace {

using namespace kx_test;
using testing::HasSubstr;
using testing::StartsWith;

class StandInClientOptions : public TStandInTest
{ };

// Runs one operation; aRegistered is registered, aFresh is not.
using TOperationCall = void (*)(IKX_MsgClient &aClient, TTestListener &aRegistered, TTestListener &aFresh);

struct TThrowCase
{
    const char *Operation;
    TOperationCall Call;
};

void PrintTo(const TThrowCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Operation;
}

class StandInThrow : public TStandInTest, public testing::WithParamInterface<TThrowCase>
{ };

TEST_P(StandInThrow, TheNamedOperationFailsAtEntryAndTheOthersWork)
{
    const TThrowCase &c = GetParam();
    TTestListener &registered = RegisteredListener();
    TTestListener &fresh = NewListener();
    // Taken after the registration, which may itself add references, so a later difference can
    // come just from the operation under test.
    const int addRefs = registered.AddRefCalls();
    SetOption("KX_MSGCLIENT_THROW", c.Operation);

    EXPECT_EQ(Thrown<std::runtime_error>([&] { c.Call(Client(), registered, fresh); }),
              std::string("KX_MsgClient stand-in: ") + c.Operation + " failed (KX_MSGCLIENT_THROW)");
    ExpectIdle();
    EXPECT_EQ(registered.Count(), 0u) << "a failed request sends nothing";
    EXPECT_EQ(registered.AddRefCalls(), addRefs);
    EXPECT_EQ(registered.ReleaseCalls(), 0) << "a failed UnRegisterListener keeps the registration";
    EXPECT_EQ(fresh.AddRefCalls(), 0) << "a failed RegisterListener does not even ask the object";

    // The counter-check needs an operation that is not set to fail: a login, or a client list when
    // the login is the one that throws. The single reply also shows that the registration survived
    // the failure.
    const bool loginThrows = std::string(c.Operation) == "DoRequestLogin";
    if (loginThrows)
        Client().DoRequestClientList(Str("other"));
    else
        Client().DoRequestLogin(Str("other"));
    ExpectIdle();
    EXPECT_EQ(registered.Count(), 1u);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer
// TOperationCall. Each one uses the listener it needs and ignores the other.
INSTANTIATE_TEST_SUITE_P(Operations, StandInThrow,
                         testing::Values(TThrowCase{"RegisterListener",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &aFresh) {
                                                        aClient.RegisterListener(&aFresh);
                                                    }},
                                         TThrowCase{"UnRegisterListener",
                                                    [](IKX_MsgClient &aClient, TTestListener &aRegistered,
                                                       TTestListener &) { aClient.UnRegisterListener(&aRegistered); }},
                                         TThrowCase{"DoRequestLogin",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        aClient.DoRequestLogin(Str("t"));
                                                    }},
                                         TThrowCase{"DoRequestUpdate",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        aClient.DoRequestUpdate(Str(SmallFile()), Str("t"));
                                                    }},
                                         TThrowCase{"DoRequestClientList",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        aClient.DoRequestClientList(Str("t"));
                                                    }},
                                         TThrowCase{"DoRequestServiceList",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        aClient.DoRequestServiceList(Str("t"));
                                                    }},
                                         TThrowCase{"GetMsgType",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        TKX_MsgHeader header;
                                                        aClient.GetMsgType(Str("MsgType=msgLogin"), header);
                                                    }},
                                         // Null would be refused with invalid_argument: the failure comes first.
                                         TThrowCase{"GetLoginData",
                                                    [](IKX_MsgClient &aClient, TTestListener &, TTestListener &) {
                                                        TKX_MsgLoginData data;
                                                        aClient.GetLoginData(nullptr, data);
                                                    }}),
                         [](const auto &aInfo) { return std::string(aInfo.param.Operation); });

TEST_F(StandInClientOptions, AThrowListNamesSeveralOperationsInAnySpelling)
{
    // Split at the commas, this gives five parts, two of them empty. Blanks around a name, empty
    // parts and differences in case must not matter, so three operations remain.
    SetOption("KX_MSGCLIENT_THROW", " DoRequestLogin ,getmsgtype,, DOREQUESTUPDATE ,");
    TKX_MsgHeader header;
    EXPECT_THROW(Client().DoRequestLogin(Str("t")), std::runtime_error);
    EXPECT_THROW(Client().GetMsgType(Str("MsgType=msgLogin"), header), std::runtime_error);
    EXPECT_THROW(Client().DoRequestUpdate(Str(SmallFile()), Str("t")), std::runtime_error);
    // These two are not in the list and must go on working. No listener is registered here, so the
    // calls also show that a request without one is accepted.
    EXPECT_NO_THROW(Client().DoRequestClientList(Str("t")));
    EXPECT_NO_THROW(Client().DoRequestServiceList(Str("t")));
}

struct TRepliesCase
{
    // Also forms the end of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores.
    const char *Value;
    size_t Count;
};

void PrintTo(const TRepliesCase &aCase, std::ostream *aOut)
{
    *aOut << aCase.Value;
}

class StandInReplies : public TStandInTest, public testing::WithParamInterface<std::tuple<TRequest, TRepliesCase>>
{ };

TEST_P(StandInReplies, DeliversTheChosenNumberOfReplies)
{
    const auto &[request, replies] = GetParam();
    // Set before the request is made, so that the chosen mode already applies to it.
    SetOption("KX_MSGCLIENT_REPLIES", replies.Value);
    TTestListener &listener = RegisteredListener();
    request.Call(Client(), Str("replies"));
    // Waiting for a count would not do here: with "drop" nothing arrives, and with "normal" a
    // surplus second reply could come after the wait had ended.
    ExpectIdle();
    ASSERT_EQ(listener.Count(), replies.Count);
    // With "duplicate" both texts must belong to this request; with "drop" the loop has nothing to
    // check.
    for (const TKX_String &text : listener.Texts()) {
        EXPECT_EQ(Value(text, "MsgType"), request.MsgType);
        EXPECT_EQ(Value(text, "SenderID"), "replies");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StandInReplies,
                         testing::Combine(testing::ValuesIn(Requests()),
                                          testing::Values(TRepliesCase{"normal", 1}, TRepliesCase{"drop", 0},
                                                          TRepliesCase{"duplicate", 2})),
                         [](const auto &aInfo) {
                             return std::string(std::get<0>(aInfo.param).Name) + "_" + std::get<1>(aInfo.param).Value;
                         });

// Microseconds since the epoch of one ISO 8601 UTC time with six fractional digits.
int64_t Micros(const std::string &aTime)
{
    struct tm utc = {};
    int micros = 0;
    // The result counts the converted numbers, so fewer than seven means that the text does not
    // have the expected form and gives -1. The conversion %d reads decimal digits even after
    // leading zeros: "000500" gives 500.
    if (sscanf(aTime.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
               &utc.tm_min, &utc.tm_sec, &micros)
        != 7)
        return -1;
    // struct tm counts years from 1900 and months from 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the local time zone is; mktime would shift them. The
    // widening comes before the multiplication. "1970-01-01T00:00:01.500000Z" gives 1 * 1000000 +
    // 500000 = 1500000.
    return static_cast<int64_t>(timegm(&utc)) * 1000000 + micros;
}

class StandInDelay : public TStandInTest, public testing::WithParamInterface<std::string>
{ };

TEST_P(StandInDelay, TheReplyIsSentNoEarlierThanTheDelayAfterTheRequest)
{
    SetOption("KX_MSGCLIENT_DELIVERY", GetParam().c_str());
    SetOption("KX_MSGCLIENT_DELAY_MS", "300");
    TTestListener &listener = RegisteredListener();
    Client().DoRequestLogin(Str("late"));
    // Checked before any waiting, since in sync mode the reply must be there when the call
    // returns. In thread mode the count at this point depends on timing and is left unchecked.
    if (GetParam() == "sync") {
        EXPECT_EQ(listener.Count(), 1u) << "sync mode waits inside the call";
    }
    ASSERT_TRUE(listener.WaitForCount(1));

    // The reply's own stamps: when the request was taken and when the reply was sent.
    const std::string stamps = Value(listener.Text(0), "TimeStamps");
    const size_t split = stamps.find(';');
    // Without this check a stamp lacking the semicolon would make split + 1 wrap round to 0, and
    // the whole text would be read as the second time.
    ASSERT_NE(split, std::string::npos);
    const int64_t taken = Micros(stamps.substr(0, split));
    const int64_t sent = Micros(stamps.substr(split + 1));
    // Catches the -1 that Micros returns for an unreadable time. If the second time is the
    // unreadable one, the difference below turns negative and fails there.
    ASSERT_GE(taken, 0);
    // 300 ms are 300000 microseconds. There is a lower limit alone, because a busy machine may
    // send the reply later than asked.
    EXPECT_GE(sent - taken, 300000) << stamps;
}

INSTANTIATE_TEST_SUITE_P(Modes, StandInDelay, testing::Values("thread", "sync"),
                         [](const auto &aInfo) { return aInfo.param; });

// Allowed is a piece of the expected message and need not be all of it, which is why some cases
// give just the range.
struct TBadOption
{
    const char *Name;
    const char *Variable;
    const char *Value;
    const char *Allowed;
};

void PrintTo(const TBadOption &aCase, std::ostream *aOut)
{
    *aOut << aCase.Name;
}

class StandInBadOption : public TStandInTest, public testing::WithParamInterface<TBadOption>
{ };

TEST_P(StandInBadOption, IsRefusedNamingVariableValueAndWhatIsAllowed)
{
    const TBadOption &c = GetParam();
    char error[512] = {};
    EXPECT_EQ(KX_StandInSetOption(c.Variable, c.Value, error, sizeof(error)), -1);
    // The message opens with the setting as it was given, for example
    // KX_MSGCLIENT_DELIVERY="later" and then a colon and a blank.
    EXPECT_THAT(error, StartsWith(std::string(c.Variable) + "=\"" + c.Value + "\": "));
    EXPECT_THAT(error, HasSubstr(c.Allowed));
}

// 600001 is one above the highest delay; 600000 itself is accepted in a test further down. The
// twenty nines do not fit into 64 bits, so an overflow must be refused and not wrap round to some
// valid number. In the list for KX_MSGCLIENT_THROW one unknown name is enough to refuse the whole
// value, although the first name is known.
INSTANTIATE_TEST_SUITE_P(
    Values, StandInBadOption,
    testing::Values(TBadOption{"DeliveryWord", "KX_MSGCLIENT_DELIVERY", "later", "expected thread or sync"},
                    TBadOption{"DelayLetters", "KX_MSGCLIENT_DELAY_MS", "abc",
                               "expected a whole number of milliseconds from 0 to 600000"},
                    TBadOption{"DelayNegative", "KX_MSGCLIENT_DELAY_MS", "-1", "0 to 600000"},
                    TBadOption{"DelayTooLong", "KX_MSGCLIENT_DELAY_MS", "600001", "0 to 600000"},
                    TBadOption{"DelayFraction", "KX_MSGCLIENT_DELAY_MS", "1.5", "0 to 600000"},
                    TBadOption{"DelayWithUnit", "KX_MSGCLIENT_DELAY_MS", "300ms", "0 to 600000"},
                    TBadOption{"DelayOverflowing", "KX_MSGCLIENT_DELAY_MS", "99999999999999999999", "0 to 600000"},
                    TBadOption{"ThrowUnknownOperation", "KX_MSGCLIENT_THROW", "DoRequestLogin,DoRequestFoo",
                               "unknown operation \"DoRequestFoo\""},
                    TBadOption{"RepliesWord", "KX_MSGCLIENT_REPLIES", "twice", "expected normal, drop or duplicate"}),
    [](const auto &aInfo) { return std::string(aInfo.param.Name); });

TEST_F(StandInClientOptions, AnUnknownOptionNameIsRefused)
{
    char error[512] = {};
    EXPECT_EQ(KX_StandInSetOption("KX_MSGCLIENT_BOGUS", "1", error, sizeof(error)), -1);
    // The message repeats the unknown name and also mentions an existing option, so the caller can
    // see what would be accepted.
    EXPECT_THAT(error, HasSubstr("KX_MSGCLIENT_BOGUS"));
    EXPECT_THAT(error, HasSubstr("KX_MSGCLIENT_DELIVERY"));
    // A null name is refused with the same result as an unknown one.
    EXPECT_EQ(KX_StandInSetOption(nullptr, "1", error, sizeof(error)), -1);
}

TEST_F(StandInClientOptions, ARefusedValueLeavesTheOptionAsItWas)
{
    SetOption("KX_MSGCLIENT_REPLIES", "drop");
    // A null buffer of size 0 is allowed for callers that do not want the text. The refused value
    // must leave "drop" in force; a fall back to the default would send one reply and fail the
    // count below.
    EXPECT_EQ(KX_StandInSetOption("KX_MSGCLIENT_REPLIES", "twice", nullptr, 0), -1);
    TTestListener &listener = RegisteredListener();
    Client().DoRequestLogin(Str("dropped"));
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 0u);
}

TEST_F(StandInClientOptions, TheErrorIsCutToTheBufferAndAlwaysTerminated)
{
    char error[8];
    // Filled with a character other than zero, so the terminator found by the next check must have
    // been written by the call.
    memset(error, 'x', sizeof(error));
    EXPECT_EQ(KX_StandInSetOption("KX_MSGCLIENT_DELIVERY", "later", error, sizeof(error)), -1);
    // Eight bytes hold the first seven characters of the message and the terminator.
    EXPECT_STREQ(error, "KX_MSGC");

    char untouched = 'x';
    // With size 0 not even the terminator may be written, although the pointer itself is valid.
    EXPECT_EQ(KX_StandInSetOption("KX_MSGCLIENT_DELIVERY", "later", &untouched, 0), -1);
    EXPECT_EQ(untouched, 'x');
}

TEST_F(StandInClientOptions, ValidSpellingsAreAccepted)
{
    // Blanks around a word or number and differences in case are accepted, and 600000 is the upper
    // limit itself. A null value is taken like an empty one. The update folder is not looked up
    // when it is set, so a path that does not exist is accepted here and shows up later in the
    // reply to an update request.
    const std::pair<const char *, const char *> accepted[] = {
        {"KX_MSGCLIENT_DELIVERY", " Sync "}, {"KX_MSGCLIENT_DELIVERY", "THREAD"},
        {"KX_MSGCLIENT_DELAY_MS", "600000"}, {"KX_MSGCLIENT_DELAY_MS", " 0 "},
        {"KX_MSGCLIENT_THROW", ""},          {"KX_MSGCLIENT_REPLIES", "Duplicate"},
        {"KX_MSGCLIENT_REPLIES", nullptr},   {"KX_MSGCLIENT_UPDATE_DIR", "/no/such/folder"},
    };
    for (const auto &[name, value] : accepted) {
        char error[512] = {};
        // The message replaces a null value with a text, because a null char pointer must not be
        // written to a stream.
        EXPECT_EQ(KX_StandInSetOption(name, value, error, sizeof(error)), 0)
            << name << "=" << (value ? value : "(null)") << ": " << error;
    }
}

TEST_F(StandInClientOptions, EmptyValuesRestoreTheDefaults)
{
    // Both options are first moved away from their defaults; otherwise emptying them would prove
    // nothing.
    SetOption("KX_MSGCLIENT_DELIVERY", "sync");
    SetOption("KX_MSGCLIENT_REPLIES", "duplicate");
    SetOption("KX_MSGCLIENT_DELIVERY", "");
    SetOption("KX_MSGCLIENT_REPLIES", "");
    TTestListener &listener = RegisteredListener();
    Client().DoRequestLogin(Str("defaults"));
    ASSERT_TRUE(listener.WaitForCount(1));
    // The wait above ends with the first reply. Going idle as well gives a second one the chance
    // to show up in the count.
    ExpectIdle();
    EXPECT_EQ(listener.Count(), 1u);
    // A reply on a thread other than the caller's shows that delivery is back to "thread".
    EXPECT_NE(listener.Threads().front(), std::this_thread::get_id());
}

} // namespace
