#pragma once

#include "uKX_MsgClientIntf.h"

// Lets whoever holds a listener reference reach the object behind it: the test
// window. A library under test (or a test build of one) uses it to find the
// window it is talking to.
struct IInterfaceComponentReference : IInterface
{
    static constexpr TKX_GUID IID() noexcept
    {
        return {0x7D4856E8, 0x7B78, 0x4735, {0xAB, 0xEC, 0x1D, 0x05, 0x8C, 0xA4, 0x98, 0x0B}};
    }

    // Slot 3. The window as a QObject*. Thread: any, but the object itself may
    // only be used on the UI thread.
    virtual void *KX_CALL GetComponent() = 0;

protected:
    ~IInterfaceComponentReference() = default;
};
