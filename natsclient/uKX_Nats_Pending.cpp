// uKX_Nats_Pending.cpp

#include "uKX_Nats_Pending.h"

#include <algorithm>
#include <cstdio>

namespace kx_nats {

TPendingRequests::TSend TPendingRequests::Open(TKX_MsgClientType aKind, std::string aSenderID, std::string aSubject,
                                               const std::string &aReplyPrefix, std::string aPayload,
                                               TClock::time_point aNow)
{
    std::lock_guard<std::mutex> lock(FLock);
    char token[24];
    std::snprintf(token, sizeof(token), "%llx", static_cast<unsigned long long>(++FNextToken));
    TRequest request{aKind,
                     std::move(aSenderID),
                     TSend{token, std::move(aSubject), aReplyPrefix + "." + token, std::move(aPayload)},
                     aNow + FTunables.Deadline,
                     aNow,
                     FTunables.FirstRetry,
                     FEpoch};
    Went(request, aNow);
    const TSend send = request.Send;
    FRequests.emplace(token, std::move(request));
    return send;
}

void TPendingRequests::Went(TRequest &aRequest, TClock::time_point aNow)
{
    aRequest.Epoch = FEpoch;
    aRequest.Unsent = false;
    aRequest.NextTry = aNow + aRequest.Backoff;
    aRequest.Backoff = std::min(aRequest.Backoff * 2, FTunables.MaxRetry);
}

void TPendingRequests::Unsent(const std::string &aToken)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (const auto it = FRequests.find(aToken); it != FRequests.end())
        it->second.Unsent = true;
}

void TPendingRequests::Forget(const std::string &aToken)
{
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.erase(aToken);
}

bool TPendingRequests::Answered(std::string_view aToken)
{
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FRequests.find(aToken);
    if (it == FRequests.end())
        return false;
    FRequests.erase(it);
    return true;
}

void TPendingRequests::NoResponders(std::string_view aToken)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (const auto it = FRequests.find(aToken); it != FRequests.end())
        it->second.NoResponders = true;
}

void TPendingRequests::Disconnected()
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FEpoch;
}

std::vector<TPendingRequests::TSend> TPendingRequests::Reconnected(TClock::time_point aNow)
{
    std::vector<TSend> due;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto &[token, request] : FRequests) {
        // What went out in this epoch waits in libnats's buffer and leaves with it.
        if (request.Epoch < FEpoch || request.Unsent) {
            Went(request, aNow);
            due.push_back(request.Send);
        }
    }
    return due;
}

std::vector<TPendingRequests::TSend> TPendingRequests::Tick(TClock::time_point aNow, bool aConnected,
                                                            std::vector<TExpired> &aExpired)
{
    std::vector<TSend> due;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto it = FRequests.begin(); it != FRequests.end();) {
        TRequest &request = it->second;
        if (request.Deadline <= aNow) {
            aExpired.push_back({request.Kind, std::move(request.SenderID), request.NoResponders});
            it = FRequests.erase(it);
            continue;
        }
        // While disconnected nothing is tried: Reconnected decides what is due then.
        if (aConnected && (request.Unsent || request.NextTry <= aNow) && due.size() < FTunables.RetriesPerTick) {
            Went(request, aNow);
            due.push_back(request.Send);
        }
        ++it;
    }
    return due;
}

size_t TPendingRequests::Size() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.size();
}

} // namespace kx_nats
