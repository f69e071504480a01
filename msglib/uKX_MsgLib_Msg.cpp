// uKX_MsgLib_Msg.cpp - bodies of TKX_Msg and TKX_MsgLogin.
//
// Ownership: a new message holds one reference, which its creator adopts; the
// last Release deletes it. The contract fixes these classes' bases and their
// plain int32_t count, so only QueryInterface comes from uKX_MsgClientImpl.h.

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgLib_Text.h"

TKX_Msg::TKX_Msg(const TKX_MsgHeader &aHeader)
    : FRefCount(1)
    , FHeader(aHeader)
{
    // The library hands out no password, in no record.
    FHeader.Body = kx_msglib::WithoutPassword(FHeader.Body);
}

TKX_Msg::~TKX_Msg() = default;

// A plain message is no login message, although it derives from IKX_MsgLogin.
TKX_Result KX_CALL TKX_Msg::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    return KX_QueryInterface<IKX_Msg>(this, aIID, aObj);
}

int32_t KX_CALL TKX_Msg::AddRef()
{
    return kx_detail::AtomicAdd(&FRefCount, 1);
}

int32_t KX_CALL TKX_Msg::Release()
{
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

TKX_MsgLogin::TKX_MsgLogin(const TKX_MsgHeader &aHeader)
    : TKX_Msg(aHeader)
{
    kx_msglib::ParseLoginBody(std::u16string_view(aHeader.Body.Data(), aHeader.Body.Length()), FData);
}

TKX_MsgLogin::~TKX_MsgLogin() = default;

TKX_Result KX_CALL TKX_MsgLogin::QueryInterface(const TKX_GUID &aIID, void **aObj)
{
    return KX_QueryInterface<IKX_MsgLogin>(this, aIID, aObj);
}

void KX_CALL TKX_MsgLogin::Data(TKX_MsgLoginData &aResult)
{
    aResult = FData;
    aResult.Password = TKX_String();
}
