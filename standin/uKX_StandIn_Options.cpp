// uKX_StandIn_Options.cpp

#include "uKX_StandIn_Options.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Names.h"

#include <cstdlib>

namespace kx_standin {

using kx_msglib::Log;
using kx_msglib::SameName;

namespace {

// Turns the text of the option variables into a TOptions value and guards that value for use by
// several threads. The store's constructor runs each variable that is set through ParseOption and
// keeps one error text per option. Set uses the same parser at run time and commits its result
// only on success, and Snapshot hands out a copy, so a caller works with one consistent set. The
// two name tables are indexed by TOperation and TOptionId, so their order must follow those enums.
constexpr std::array<const char *, opCount> KOperationNames = {
    "RegisterListener",    "UnRegisterListener",   "DoRequestLogin", "DoRequestUpdate",
    "DoRequestClientList", "DoRequestServiceList", "GetMsgType",     "GetLoginData",
};

constexpr std::array<const char *, KOptionCount> KOptionNames = {
    "KX_MSGCLIENT_DELIVERY", "KX_MSGCLIENT_DELAY_MS",   "KX_MSGCLIENT_THROW",
    "KX_MSGCLIENT_REPLIES",  "KX_MSGCLIENT_UPDATE_DIR",
};

// The explicit list keeps the result independent of the locale and accepts a negative char, which
// isspace does not.
bool IsBlank(char aChar)
{
    return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\n' || aChar == '\f' || aChar == '\v';
}

// Returns a view into the caller's text, so that text must outlive the result. A text of blanks
// only comes back empty.
std::string_view Trim(std::string_view aText)
{
    while (!aText.empty() && IsBlank(aText.front()))
        aText.remove_prefix(1);
    while (!aText.empty() && IsBlank(aText.back()))
        aText.remove_suffix(1);
    return aText;
}

// The value as the user wrote it, but on one line: the error goes to stderr and
// into exception texts.
std::string Quoted(std::string_view aValue)
{
    static const char KHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : aValue) {
        // Without the cast, bytes above 0x7F would be negative where char is signed and would be
        // escaped as control characters. A line feed becomes \x0A, while UTF-8 text passes
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out += KHex[u >> 4];
            out += KHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Rejected(TOptionId aId, std::string_view aValue, std::string_view aWhy)
{
    std::string out = OptionName(aId);
    out += '=';
    out += Quoted(aValue);
    out += ": ";
    out += aWhy;
    return out;
}

std::string OperationList()
{
    std::string out;
    for (size_t i = 0; i < KOperationNames.size(); ++i) {
        if (i)
            out += ", ";
        out += KOperationNames[i];
    }
    return out;
}

// Sets one bit per named operation: "DoRequestLogin, GetMsgType" sets bits 2 and 6, which is 4 +
// 64 = 68. aMask is written only when the whole list is valid; aRaw serves the error text alone.
std::string ParseThrowList(std::string_view aValue, std::string_view aRaw, uint32_t &aMask)
{
    uint32_t mask = 0;
    std::string_view rest = aValue;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, comma));
        // Empty items are skipped, so a blank value or a stray comma is no error and a blank list
        // gives mask 0, the default.
        if (!item.empty()) {
            unsigned found = opCount;
            for (unsigned op = 0; op < opCount; ++op) {
                if (SameName(item, KOperationNames[op]))
                    found = op;
            }
            if (found == opCount) {
                return Rejected(TOptionId::Throw, aRaw,
                                "unknown operation " + Quoted(item) + "; expected a comma-separated list of "
                                    + OperationList());
            }
            mask |= 1u << found;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    aMask = mask;
    return {};
}

} // namespace

const char *OperationName(TOperation aOperation) noexcept
{
    return aOperation < opCount ? KOperationNames[aOperation] : "?";
}

const char *OptionName(TOptionId aId) noexcept
{
    const auto index = static_cast<size_t>(aId);
    return index < KOptionCount ? KOptionNames[index] : "?";
}

std::string ParseOption(TOptionId aId, const char *aValue, TOptions &aOptions)
{
    // A string_view must not be built from a null pointer, so null is treated as empty text.
    const std::string_view raw = aValue ? std::string_view(aValue) : std::string_view();
    const std::string_view value = Trim(raw);
    const TOptions defaults;

    switch (aId) {
    case TOptionId::Delivery:
        if (value.empty())
            aOptions.Delivery = defaults.Delivery;
        else if (SameName(value, "thread"))
            aOptions.Delivery = TDelivery::Thread;
        else if (SameName(value, "sync"))
            aOptions.Delivery = TDelivery::Sync;
        else
            return Rejected(aId, raw, "expected thread or sync");
        return {};

    case TOptionId::DelayMs: {
        if (value.empty()) {
            aOptions.DelayMs = defaults.DelayMs;
            return {};
        }
        // Digits only: no sign, no fraction, no unit, and short enough not to overflow.
        bool ok = value.size() <= 7;
        uint32_t ms = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            // Seven digits give at most 9999999, which fits. A longer value may wrap here, but ok
            // is already false by then. Leading zeros count as digits: "0000500" gives 500, while
            // "00000500" is rejected for its length.
            ms = ms * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!ok || ms > KMaxDelayMs)
            return Rejected(aId, raw, "expected a whole number of milliseconds from 0 to 600000");
        aOptions.DelayMs = ms;
        return {};
    }

    case TOptionId::Throw: {
        uint32_t mask = 0;
        std::string error = ParseThrowList(value, raw, mask);
        if (!error.empty())
            return error;
        aOptions.ThrowMask = mask;
        return {};
    }

    case TOptionId::Replies:
        if (value.empty())
            aOptions.Replies = defaults.Replies;
        else if (SameName(value, "normal"))
            aOptions.Replies = TReplies::Normal;
        else if (SameName(value, "drop"))
            aOptions.Replies = TReplies::Drop;
        else if (SameName(value, "duplicate"))
            aOptions.Replies = TReplies::Duplicate;
        else
            return Rejected(aId, raw, "expected normal, drop or duplicate");
        return {};

    case TOptionId::UpdateDir:
        // Any folder name is allowed; one that does not exist simply has no updates.
        aOptions.UpdateDir = std::string(value);
        return {};

    case TOptionId::Count:
        break;
    }
    return "unknown option";
}

TOptionStore::TOptionStore()
{
    // No lock is needed, since no other thread can reach the store during construction. An invalid
    // variable leaves its option at the default, because ParseOption changes nothing on error.
    for (size_t i = 0; i < KOptionCount; ++i) {
        const auto id = static_cast<TOptionId>(i);
        if (const char *value = std::getenv(OptionName(id))) {
            FEnvErrors[i] = ParseOption(id, value, FValues);
            if (!FEnvErrors[i].empty())
                Log(FEnvErrors[i]);
        }
    }
}

TOptions TOptionStore::Snapshot() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FValues;
}

bool TOptionStore::Throws(TOperation aOperation) const
{
    std::lock_guard<std::mutex> lock(FLock);
    return (FValues.ThrowMask & (1u << aOperation)) != 0;
}

std::string TOptionStore::Set(const char *aName, const char *aValue)
{
    const std::string_view name = aName ? std::string_view(aName) : std::string_view();
    for (size_t i = 0; i < KOptionCount; ++i) {
        // The name must match exactly; a null name was turned into an empty one and matches none.
        if (name != KOptionNames[i])
            continue;
        std::lock_guard<std::mutex> lock(FLock);
        // The parser works on a copy, so a rejected value leaves the options in force as they
        // were.
        TOptions values = FValues;
        std::string error = ParseOption(static_cast<TOptionId>(i), aValue, values);
        if (error.empty()) {
            FValues = std::move(values);
            // A valid value replaces whatever the variable held, so its old error no longer
            // counts. After a rejected Set the old error stays.
            FEnvErrors[i].clear();
        }
        return error;
    }
    std::string names;
    // Joins the names as "A, B or C": no separator before the first, " or " before the last, a
    // comma before the others.
    for (size_t i = 0; i < KOptionCount; ++i)
        names += (i == 0 ? "" : i + 1 == KOptionCount ? " or " : ", ") + std::string(KOptionNames[i]);
    return (aName ? Quoted(name) : std::string("(null)")) + " is not an option of the stand-in: expected " + names;
}

std::string TOptionStore::EnvironmentError() const
{
    std::lock_guard<std::mutex> lock(FLock);
    for (const std::string &error : FEnvErrors) {
        if (!error.empty())
            return error;
    }
    return {};
}

} // namespace kx_standin
