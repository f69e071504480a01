// uKX_StandIn_Client.h - the process-wide client of the stand-in library.

#pragma once

#include "uKX_MsgClientImpl.h"
#include "uKX_StandIn_Delivery.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_StandIn_Options.h"
#include "uKX_MsgLib_Registry.h"

#include <string>

namespace kx_standin {

using kx_msglib::TListenerRegistry;
using kx_msglib::TReply;

class TStandInClient final : public TKX_Implements<TKX_ProcessWide, IKX_MsgClient>
{
public:
    // Created on first use and never destroyed: the library holds one reference
    // of its own, so callers' AddRef and Release never end it.
    static TStandInClient &Instance();

    void KX_CALL RegisterListener(IInterface *aListener) override;
    void KX_CALL UnRegisterListener(IInterface *aListener) override;
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override;
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override;

    // Throws std::invalid_argument while an environment variable holds an invalid value.
    void CheckEnvironment() const;
    TOptionStore &Options() noexcept { return FOptions; }
    bool WaitIdle(std::chrono::milliseconds aTimeout) { return FOutstanding.WaitIdle(aTimeout); }
    // At process exit: no listener is called or released from now on.
    void Shutdown() noexcept;

private:
    TStandInClient();
    ~TStandInClient() override = default;

    void CheckThrow(TOperation aOperation) const;
    void Request(TOperation aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                 const TKX_String *aFileName);
    void Answer(TReply &aReply, int aCopies, const std::string &aUpdateDir) noexcept;

    const std::u16string FClientID;
    TOptionStore FOptions;
    TListenerRegistry FRegistry;
    TDeliveryThread FDelivery;
    TOutstanding FOutstanding;
};

} // namespace kx_standin
