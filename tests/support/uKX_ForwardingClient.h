#pragma once

// A client that stands between a program and another client and hands every
// operation on unchanged: the base of test builds of a library that watch what
// passes through, and of test clients that put their own listeners between the
// windows and the library. Override an operation to see or change it; call the
// inner client through Inner().

#include "uKX_MsgClientImpl.h"

// TPolicy as in TKX_Implements: TKX_ProcessWide for a library's one client,
// TKX_NotOwned for one that a test keeps on its stack.
template <class TPolicy> class TKX_ForwardingClient : public TKX_Implements<TPolicy, IKX_MsgClient>
{
public:
    void KX_CALL RegisterListener(IInterface *aListener) override { FInner->RegisterListener(aListener); }
    void KX_CALL UnRegisterListener(IInterface *aListener) override { FInner->UnRegisterListener(aListener); }
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override { FInner->DoRequestLogin(aSenderID); }
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override
    {
        FInner->DoRequestUpdate(aFileName, aSenderID);
    }
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override { FInner->DoRequestClientList(aSenderID); }
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override { FInner->DoRequestServiceList(aSenderID); }
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override
    {
        return FInner->GetMsgType(aMsgText, aHeader);
    }
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override
    {
        FInner->GetLoginData(aMsg, aResult);
    }

protected:
    // Holds its own reference to aInner for as long as it lives.
    explicit TKX_ForwardingClient(TKX_Ptr<IKX_MsgClient> aInner)
        : FInner(std::move(aInner))
    { }

    IKX_MsgClient &Inner() const noexcept { return *FInner.Get(); }

private:
    TKX_Ptr<IKX_MsgClient> FInner;
};
