// uKX_StandIn_Options.h - the stand-in's options (documented in KX_StandIn.h).

#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kx_standin {

enum class TDelivery { Thread, Sync };
enum class TReplies { Normal, Drop, Duplicate };

// The operations that KX_MSGCLIENT_THROW can name.
enum TOperation : unsigned {
    opRegisterListener,
    opUnRegisterListener,
    opDoRequestLogin,
    opDoRequestUpdate,
    opDoRequestClientList,
    opDoRequestServiceList,
    opGetMsgType,
    opGetLoginData,
    opCount
};
const char *OperationName(TOperation aOperation) noexcept;

enum class TOptionId : unsigned { Delivery, DelayMs, Throw, Replies, UpdateDir, Count };
constexpr size_t KOptionCount = static_cast<size_t>(TOptionId::Count);
const char *OptionName(TOptionId aId) noexcept;

constexpr uint32_t KMaxDelayMs = 600000;

struct TOptions
{
    TDelivery Delivery = TDelivery::Thread;
    uint32_t DelayMs = 0;
    uint32_t ThrowMask = 0; // bit per TOperation
    TReplies Replies = TReplies::Normal;
    std::string UpdateDir; // empty: no update source
};

// Parses aValue (null or blank: the default) for one option into aOptions.
// Returns "" or an error that names the variable, the value and what is allowed;
// on error aOptions is unchanged.
std::string ParseOption(TOptionId aId, const char *aValue, TOptions &aOptions);

// The options of the process: read from the environment once, changed at run
// time by KX_StandInSetOption, read by any thread.
class TOptionStore
{
public:
    TOptionStore();

    TOptions Snapshot() const;
    bool Throws(TOperation aOperation) const;
    // Returns "" or the error text, as ParseOption; an unknown aName is an error.
    std::string Set(const char *aName, const char *aValue);
    // The first error of an environment variable that is still in force, or "".
    std::string EnvironmentError() const;

private:
    mutable std::mutex FLock;
    TOptions FValues;
    std::array<std::string, KOptionCount> FEnvErrors;
};

} // namespace kx_standin
