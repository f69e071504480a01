// uKX_StandIn_Client.h - the process-wide client of the stand-in library.

#pragma once

#include "uKX_MsgLib_Client.h"
#include "uKX_MsgLib_JobThread.h"
#include "uKX_StandIn_Delivery.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_StandIn_Options.h"
#include "uKX_MsgLib_Registry.h"

#include <string>

namespace kx_standin {

using kx_msglib::TReply;

class TStandInClient final : public kx_msglib::TClientBase
{
public:
    static TStandInClient &Instance();

    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;

    // Throws std::invalid_argument while an environment variable holds an invalid value.
    void CheckEnvironment() const;
    TOptionStore &Options() noexcept { return FOptions; }
    bool WaitIdle(std::chrono::milliseconds aTimeout) { return FOutstanding.WaitIdle(aTimeout); }

private:
    friend TStandInClient &kx_msglib::ProcessClient<TStandInClient>();
    TStandInClient();
    ~TStandInClient() override = default;

    void BeforeCall(kx_msglib::TClientCall aCall) const override;
    void Stop() noexcept override;
    void Request(TOperation aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                 const TKX_String *aFileName);
    void Answer(TReply &aReply, int aCopies, const std::string &aUpdateDir) noexcept;

    const std::u16string FClientID;                    // set once
    TOptionStore FOptions;                             // guarded by its own lock
    kx_msglib::TJobThread FDelivery{"a reply failed"}; // guarded by its own lock
    TOutstanding FOutstanding;                         // guarded by its own lock
};

} // namespace kx_standin
