// Options taken from the environment when the client is first created. ctest
// runs this program once per environment; its arguments say what to expect:
//   invalid "<the exact error text>"   or   valid

#include "uKX_StandInTestSupport.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

using namespace kx_test;

// Set by main() from the first argument. Each test skips itself unless it finds its own word here,
// so a run without arguments skips both tests.
std::string GMode;
std::string GExpected;

// Everything written to stderr while aAction runs.
template <class TAction> std::string CapturedStderr(TAction &&aAction)
{
    FILE *capture = tmpfile();
    if (!capture)
        return "<no temporary file>";
    // Text buffered before the action is pushed out to the real stderr first. The second flush has
    // to come before the descriptor is restored, or buffered text of the action would miss the
    // capture.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    aAction();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    rewind(capture);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), capture)) > 0)
        out.append(buffer, got);
    fclose(capture);
    return out;
}

size_t Occurrences(const std::string &aText, const std::string &aPart)
{
    size_t count = 0;
    // The search goes on behind each match, so overlapping matches count once: "aa" is found once
    // in "aaa". aPart must not be empty, because the position would then stop advancing.
    for (size_t pos = aText.find(aPart); pos != std::string::npos; pos = aText.find(aPart, pos + aPart.size()))
        ++count;
    return count;
}

TEST(StandInEnvironment, AnInvalidValueIsRefusedOnEveryCallAndNotedOnce)
{
    if (GMode != "invalid")
        GTEST_SKIP() << "run by ctest with an invalid environment";
    std::vector<std::string> errors;
    const std::string noted = CapturedStderr([&] {
        for (int i = 0; i < 3; ++i)
            errors.push_back(Thrown<std::invalid_argument>([] { KX_MsgClientIntf(); }));
    });
    for (const std::string &error : errors) {
        EXPECT_EQ(error, GExpected);
    }
    // The three calls above each throw, yet the text may appear on stderr a single time. The added
    // line break ties the match to the end of a line.
    EXPECT_EQ(Occurrences(noted, GExpected + "\n"), 1u) << noted;
}

TEST(StandInEnvironment, ValidValuesAreApplied)
{
    // KX_MSGCLIENT_DELIVERY=sync, KX_MSGCLIENT_REPLIES=duplicate,
    // KX_MSGCLIENT_THROW=GetMsgType,DoRequestClientList
    if (GMode != "valid")
        GTEST_SKIP() << "run by ctest with a valid environment";
    const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
    TTestListener listener;
    client->RegisterListener(&listener);
    client->DoRequestLogin(Str("from the environment"));
    // The count is read without waiting, which works because sync delivery has finished both
    // duplicates before DoRequestLogin returns.
    EXPECT_EQ(listener.Count(), 2u) << "both replies inside the call";
    TKX_MsgHeader header;
    EXPECT_THROW(client->GetMsgType(listener.Text(0), header), std::runtime_error);
    EXPECT_THROW(client->DoRequestClientList(Str("x")), std::runtime_error);
    client->UnRegisterListener(&listener);
}

} // namespace

int main(int argc, char **argv)
{
    // InitGoogleMock takes the flags it knows out of argv, so the mode and the expected text are
    // then found at positions 1 and 2.
    testing::InitGoogleMock(&argc, argv);
    if (argc > 1)
        GMode = argv[1];
    if (argc > 2)
        GExpected = argv[2];
    return RUN_ALL_TESTS();
}
