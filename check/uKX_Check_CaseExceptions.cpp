// uKX_Check_CaseExceptions.cpp - what requests with bad input throw

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

#include <stdexcept>

namespace kx_check {

namespace {

// A request paired with its text for messages. Run puts the call off until the checking loop is
// inside its try block; making the call while the list is built would let the exception escape
// there.
struct TBadInput
{
    std::string Call;
    std::function<void()> Run;
};

// Every request with a sender id that the text cannot carry, and an update of an empty file name.
std::vector<TBadInput> BadInputs(IKX_MsgClient *aClient, bool aSenderIds, bool aFileName, bool aLists)
{
    std::vector<TBadInput> out;
    if (aSenderIds) {
        // After the lines below, the four ids are: empty, chk and x around U+001D, around CR, and
        // around LF. U+001D separates the entries of a message, and CR or LF would break an entry
        // read as a line.
        std::vector<std::u16string> bad = {u"", u"chk", u"chk", u"chk"};
        bad[1].push_back(0x1D);
        bad[1] += u"x";
        bad[2] += u"\rx";
        bad[3] += u"\nx";
        for (const std::u16string &text : bad) {
            const TKX_String id(text);
            const std::string shown = Quoted(text);
            // The id is captured by value, because the loop's copy is gone when Run is called. The
            // client is captured as a bare pointer and has to outlive the list.
            out.push_back({"DoRequestLogin(" + shown + ")", [aClient, id] { aClient->DoRequestLogin(id); }});
            out.push_back({"DoRequestUpdate(" + Quoted(View(UpdateFile())) + ", " + shown + ")",
                           [aClient, id] { aClient->DoRequestUpdate(UpdateFile(), id); }});
            // Two requests per id without the lists and four with them, so the four ids give 8 or
            // 16 inputs.
            if (aLists) {
                out.push_back(
                    {"DoRequestClientList(" + shown + ")", [aClient, id] { aClient->DoRequestClientList(id); }});
                out.push_back(
                    {"DoRequestServiceList(" + shown + ")", [aClient, id] { aClient->DoRequestServiceList(id); }});
            }
        }
    }
    if (aFileName) {
        // The sender id comes from TCaseEnv::Id like those of ordinary requests, so the empty file
        // name is the one bad thing in this input.
        const TKX_String id = TCaseEnv::Id(0);
        out.push_back({"DoRequestUpdate(\"\", " + Quoted(View(id)) + ")",
                       [aClient, id] { aClient->DoRequestUpdate(TKX_String(), id); }});
    }
    return out;
}

// Fails unless every bad input raises std::invalid_argument; returns an example.
std::string ExpectInvalidArgument(const std::vector<TBadInput> &aInputs)
{
    std::string example;
    for (const TBadInput &input : aInputs) {
        // Names the request before it runs, so the step is already in place if the call hangs or
        // crashes.
        const TStep step(input.Call);
        try {
            input.Run();
        } catch (const std::invalid_argument &) {
            // Only the first example is kept. The description has to be made inside the handler,
            // where the exception is still the current one.
            if (example.empty())
                example = input.Call + " threw " + DescribeCurrentException();
            // Skips the Fail below the try block, which is meant only for a request that returned.
            continue;
        } catch (...) {
            Fail(input.Call + " threw " + DescribeCurrentException() + ", not std::invalid_argument");
        }
        // Stands outside the try block, so that anything Fail raises is not caught by the handlers
        // above and mistaken for the request's own exception.
        Fail(input.Call + " returned without throwing");
    }
    return example;
}

std::string ExceptionsBadSenderId(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // Sender ids only, without the list requests: four ids with two requests each, 8 inputs in
    // all.
    return ExpectInvalidArgument(BadInputs(client, true, false, false));
}

std::string ExceptionsBadFileName(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // The flags leave a single input, the update with the empty file name.
    return ExpectInvalidArgument(BadInputs(client, false, true, false));
}

std::string ExceptionsStdException(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // Bad input need not be refused; what is thrown must be a std::exception with a message.
    const std::vector<TBadInput> inputs = BadInputs(client, true, true, true);
    // Counts the refusals for the report only; a count of 0 passes as well.
    int thrown = 0;
    for (const TBadInput &input : inputs) {
        const TStep step(input.Call);
        try {
            input.Run();
        } catch (const std::exception &e) {
            // The null test comes first, because reading the first character of a null message
            // would crash the check itself.
            if (!e.what() || !*e.what())
                Fail(input.Call + " threw " + DescribeCurrentException());
            ++thrown;
        } catch (...) {
            // Only exceptions not derived from std::exception get here, and each of them fails the
            // case whatever it holds.
            Fail(input.Call + " threw " + DescribeCurrentException());
        }
    }
    // The total is 17 here: 16 inputs from the four sender ids with four requests each, and one
    // from the empty file name.
    return std::to_string(thrown) + " of " + std::to_string(inputs.size())
        + " requests with bad input threw, each a std::exception with a message";
}

} // namespace

const std::vector<TCaseInfo> &ExceptionsCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"exceptions.std-exception", "what a request throws is a std::exception with a message", K::Promise,
         &P::Exceptions, ExceptionsStdException},
        {"exceptions.bad-sender-id", "a bad sender id raises std::invalid_argument", K::Recommended, &P::BadInput,
         ExceptionsBadSenderId, nullptr, true},
        {"exceptions.bad-file-name", "an empty file name raises std::invalid_argument", K::Recommended, &P::BadInput,
         ExceptionsBadFileName, nullptr, true},
    };
    return rows;
}

} // namespace kx_check
