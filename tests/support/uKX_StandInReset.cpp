/*
 * Changes options one by one through the library's C interface, turning each failure into a logged
 * warning and a false result.
 */
#include "uKX_StandInReset.h"

#include "KX_StandIn.h"

#include <QtGlobal>

bool KX_SetOption(const char *aName, const char *aValue, int aIdleTimeoutMs)
{
    if (KX_StandInWaitIdle(aIdleTimeoutMs) != 1) {
        qWarning("the stand-in did not become idle before %s was set", aName);
        return false;
    }
    char error[512] = {};
    if (KX_StandInSetOption(aName, aValue, error, int32_t(sizeof error)) != 0) {
        qWarning("%s=%s rejected: %s", aName, aValue ? aValue : "", error);
        return false;
    }
    return true;
}

bool KX_ResetStandIn(int aIdleTimeoutMs)
{
    bool ok = true;
    // The call stands left of && so that a failed option does not stop the later ones from being
    // reset; each gets the full timeout anew.
    for (const char *name : {OptDelivery, OptDelayMs, OptThrow, OptReplies, OptUpdateDir})
        ok = KX_SetOption(name, nullptr, aIdleTimeoutMs) && ok;
    return ok;
}
