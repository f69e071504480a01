#pragma once

// The stand-in library's options, set from tests. Its client is process-wide,
// so whatever one test sets, the next one inherits unless it is reset.

inline constexpr const char *OptDelivery = "KX_MSGCLIENT_DELIVERY";
inline constexpr const char *OptDelayMs = "KX_MSGCLIENT_DELAY_MS";
inline constexpr const char *OptThrow = "KX_MSGCLIENT_THROW";
inline constexpr const char *OptReplies = "KX_MSGCLIENT_REPLIES";
inline constexpr const char *OptUpdateDir = "KX_MSGCLIENT_UPDATE_DIR";

// Generous: only a broken library or window makes a test wait this long.
inline constexpr int KX_StandInIdleMs = 60000;

// Sets option aName to aValue (null: the default) once nothing is on its way:
// replies already under way were made under the old options, and an option
// takes effect for requests made after the change. False, with a warning in
// the log, when the stand-in did not become idle or refused the value.
bool KX_SetOption(const char *aName, const char *aValue, int aIdleTimeoutMs = KX_StandInIdleMs);

// Waits until everything under way has been delivered, then sets every option
// back to its default. The cleanup between tests that share the client.
bool KX_ResetStandIn(int aIdleTimeoutMs = KX_StandInIdleMs);
