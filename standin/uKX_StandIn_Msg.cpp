// uKX_StandIn_Msg.cpp - bodies of TKX_Msg and TKX_MsgLogin.
//
// Ownership: a new message holds one reference, which its creator adopts; the
// last Release deletes it.

#include "uKX_MsgClientIntf.h"
#include "uKX_StandIn_MsgText.h"

// Implements the reference counting and interface lookup of the message objects. A login message
// parses its body once, at construction, and answers Data from that stored copy, while a plain
// message answers with empty login data.
TKX_Msg::TKX_Msg(const TKX_MsgHeader &aHeader) : FRefCount(1), FHeader(aHeader) {}

TKX_Msg::~TKX_Msg() = default;

TKX_Result KX_CALL TKX_Msg::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (!aObj)
        return KX_E_NOINTERFACE;
    if (aIID == IInterface::IID() || aIID == IKX_Msg::IID()) {
        // The reference is taken before the pointer is handed out, so the caller owns it and must
        // Release it.
        AddRef();
        *aObj = static_cast<IKX_Msg *>(this);
        return KX_S_OK;
    }
    *aObj = nullptr;
    return KX_E_NOINTERFACE;
}

int32_t KX_CALL TKX_Msg::AddRef()
{
    return kx_detail::AtomicAdd(&FRefCount, 1);
}

int32_t KX_CALL TKX_Msg::Release()
{
    // The count is kept in a local because the object, with FRefCount in it, may be gone before
    // the return.
    const int32_t count = kx_detail::AtomicAdd(&FRefCount, -1);
    if (count == 0)
        delete this;
    return count;
}

void KX_CALL TKX_Msg::Header(TKX_MsgHeader &aResult)
{
    aResult = FHeader;
}

void KX_CALL TKX_Msg::Data(TKX_MsgLoginData &aResult)
{
    aResult = TKX_MsgLoginData();
}

TKX_MsgLogin::TKX_MsgLogin(const TKX_MsgHeader &aHeader) : TKX_Msg(aHeader)
{
    kx_standin::ParseLoginBody(std::u16string_view(aHeader.Body.Data(), aHeader.Body.Length()), FData);
}

TKX_MsgLogin::~TKX_MsgLogin() = default;

TKX_Result KX_CALL TKX_MsgLogin::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    if (aObj && aIID == IKX_MsgLogin::IID()) {
        AddRef();
        *aObj = static_cast<IKX_MsgLogin *>(this);
        return KX_S_OK;
    }
    return TKX_Msg::QueryInterface(aIID, aObj);
}

void KX_CALL TKX_MsgLogin::Data(TKX_MsgLoginData &aResult)
{
    aResult = FData;
    // Cleared in the caller's copy on each call, so this method hands out no password whatever
    // FData holds.
    aResult.Password = TKX_String();
}
