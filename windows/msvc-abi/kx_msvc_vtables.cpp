// One call of a member of each interface, so that clang lays out their tables
// and prints each member's slot (-fdump-vtable-layouts).
#include "uKX_MsgClientIntf.h"

void kx_use(IKX_MsgClient *aClient, IKX_MsgListener *aListener, IKX_MsgLogin *aMsg, TKX_MsgHeader &aHeader,
            TKX_MsgLoginData &aData)
{
    aClient->RegisterListener(aListener);
    aListener->DoOnMsg(TKX_String());
    aMsg->Header(aHeader);
    aMsg->Data(aData);
}
