// uKX_StandIn_Client.cpp

#include "uKX_StandIn_Client.h"

#include "KX_StandIn.h"
#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Update.h"

#include <cstring>
#include <stdexcept>

namespace kx_msglib {
// Requests are answered inside this process: each one is checked, paired with a copy of the
// options and turned into a reply, which goes to the registry's listeners either on the calling
// thread or from a job on the delivery thread. FOutstanding counts a reply from before it is
// handed over until it has been answered or refused. The exported functions at the end work on the
// one shared client, except the message parser, which needs none.
const char *const KLogPrefix = "KX_MsgClient stand-in";
} // namespace kx_msglib

namespace kx_standin {

using namespace kx_msglib;

namespace {

// What answers in this process: the stand-in plays every service and names a
// few clients, as a small message system would. Never destroyed: the delivery
// thread may still read it while the process's statics are torn down.
const TDirectory &Directory()
{
    // The first caller builds it while other threads wait, as C++ guarantees for a local static;
    // afterwards it is only read.
    static const TDirectory *const directory = new TDirectory{u"KX_StandIn",
                                                              {u"KX_StandIn", u"KX_Monitor", u"KX_Scheduler"},
                                                              {u"Login", u"Update", u"ClientList", u"ServiceList"}};
    return *directory;
}

} // namespace

TStandInClient::TStandInClient()
    : FClientID(NewClientID())
{ }

TStandInClient &TStandInClient::Instance()
{
    return ProcessClient<TStandInClient>();
}

// Checked at each KX_MsgClientIntf call, not in the constructor: the client must exist for
// KX_StandInSetOption to clear the error.
void TStandInClient::CheckEnvironment() const
{
    const std::string error = FOptions.EnvironmentError();
    if (!error.empty())
        throw std::invalid_argument(error);
}

void TStandInClient::BeforeCall(TClientCall aCall) const
{
    // The cast below needs both enums to number the operations alike; an operation added before
    // GetLoginData in only one of them stops the build here.
    static_assert(unsigned(TClientCall::GetLoginData) == opGetLoginData, "operations in slot order");
    const auto operation = static_cast<TOperation>(aCall);
    if (FOptions.Throws(operation)) {
        throw std::runtime_error(std::string("KX_MsgClient stand-in: ") + OperationName(operation)
                                 + " failed (KX_MSGCLIENT_THROW)");
    }
}

void KX_CALL TStandInClient::DoRequestLogin(const TKX_String &aSenderID)
{
    BeforeCall(TClientCall::DoRequestLogin);
    Request(opDoRequestLogin, msgLogin, aSenderID, nullptr);
}

void KX_CALL TStandInClient::DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID)
{
    BeforeCall(TClientCall::DoRequestUpdate);
    Request(opDoRequestUpdate, msgUpdate, aSenderID, &aFileName);
}

void KX_CALL TStandInClient::DoRequestClientList(const TKX_String &aSenderID)
{
    BeforeCall(TClientCall::DoRequestClientList);
    Request(opDoRequestClientList, msgClientList, aSenderID, nullptr);
}

void KX_CALL TStandInClient::DoRequestServiceList(const TKX_String &aSenderID)
{
    BeforeCall(TClientCall::DoRequestServiceList);
    Request(opDoRequestServiceList, msgServiceList, aSenderID, nullptr);
}

void TStandInClient::Request(TOperation aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                             const TKX_String *aFileName)
{
    // Taken before the checks and any delay, so the reply carries the time of the request, not of
    // its delivery.
    const auto taken = std::chrono::system_clock::now();
    CheckRequest(OperationName(aOperation), aSenderID, aFileName);

    // One copy serves the whole request, so a KX_StandInSetOption call meanwhile cannot mix old
    // and new settings in one reply.
    const TOptions options = FOptions.Snapshot();
    if (options.Replies == TReplies::Drop)
        return;
    TReply reply =
        MakeReply(aKind, std::u16string_view(aSenderID.Data(), aSenderID.Length()), FormatUtc(taken), Directory());
    // Stored in the reply because the job may run after this call has returned and does not
    // capture aFileName.
    if (aFileName)
        reply.FileName = aFileName->ToU16();
    const int copies = options.Replies == TReplies::Duplicate ? 2 : 1;
    const auto delay = std::chrono::milliseconds(options.DelayMs);

    // Counted before posting, since the job could otherwise reach Done() first. Exactly one Done()
    // follows: after the synchronous answer, in the job, or where Post refuses it.
    FOutstanding.Add();
    if (options.Delivery == TDelivery::Sync) {
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        Answer(reply, copies, options.UpdateDir);
        FOutstanding.Done();
        return;
    }
    // Mutable because Answer changes the reply, and a plain lambda's captures are const.
    auto job = [this, reply = std::move(reply), copies, dir = options.UpdateDir]() mutable {
        Answer(reply, copies, dir);
        FOutstanding.Done();
    };
    if (!FDelivery.Post(kx_msglib::TJobThread::TClock::now() + delay, std::move(job)))
        FOutstanding.Done(); // the process is ending
}

// Callers run FOutstanding.Done() straight afterwards without a guard, so no exception may leave
// this method.
void TStandInClient::Answer(TReply &aReply, int aCopies, const std::string &aUpdateDir) noexcept
{
    LogAndGoOn("a reply failed", "", [&] {
        // Examined once, before the loop, so duplicates share one result; with threaded delivery
        // the file is read after the delay, off the caller's thread.
        if (aReply.Kind == msgUpdate)
            AnswerUpdate(aReply, ExamineFile(aReply.FileName), aUpdateDir);
        for (int i = 0; i < aCopies; ++i) {
            FRegistry.Deliver([&] {
                return TKX_String(
                    BuildReplyText(aReply, Directory().ServiceID, FClientID, std::chrono::system_clock::now()));
            });
        }
    });
}

void TStandInClient::Stop() noexcept
{
    StopHashing(); // a big file's hash must not hold up the end
    FDelivery.Stop();
}

} // namespace kx_standin

using kx_standin::TStandInClient;

IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
{
    TStandInClient &client = TStandInClient::Instance();
    // Comes before AddRef, so a call that throws leaves the reference count unchanged.
    client.CheckEnvironment();
    client.AddRef();
    return &client;
}

int32_t KX_CALL KX_StandInSetOption(const char *aName, const char *aValue, char *aError, int32_t aErrorSize)
{
    std::string error;
    try {
        error = TStandInClient::Instance().Options().Set(aName, aValue);
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (aError && aErrorSize > 0) {
        // One byte is kept for the terminating zero: with aErrorSize 8 and a 20-byte error, 7
        // bytes are copied and the zero goes to index 7. On success the caller gets an empty
        // string.
        const size_t room = static_cast<size_t>(aErrorSize) - 1;
        const size_t length = std::min(room, error.size());
        memcpy(aError, error.data(), length);
        aError[length] = '\0';
    }
    return error.empty() ? 0 : -1;
}

int32_t KX_CALL KX_StandInWaitIdle(int32_t aTimeoutMs)
{
    const auto timeout = std::chrono::milliseconds(aTimeoutMs > 0 ? aTimeoutMs : 0);
    return TStandInClient::Instance().WaitIdle(timeout) ? 1 : 0;
}

IKX_Msg *KX_CALL KX_StandInParseMsg(const TKX_String *aText)
{
    try {
        TKX_MsgHeader header;
        // A null aText is parsed as an empty string.
        const TKX_MsgClientType kind = kx_msglib::ParseMessage(aText ? *aText : TKX_String(), header);
        if (kind == msgLogin)
            return static_cast<TKX_Msg *>(new TKX_MsgLogin(header));
        return new TKX_Msg(header);
    } catch (const std::exception &e) {
        kx_msglib::Log(std::string("KX_StandInParseMsg failed: ") + e.what());
        return nullptr;
    }
}
