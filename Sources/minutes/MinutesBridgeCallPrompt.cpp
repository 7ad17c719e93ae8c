// The call-prompt panel's send of a stopped take: the page's upload, or the running task of the same take.

#include "minutes/MinutesBridge.h"

namespace pellomar {

Task<CallPromptDelivery> MinutesBridge::sendForCallPrompt(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint)
{
    if (signingOut_)
        co_return CallPromptDelivery::unsent;

    std::optional<MinutesTake> take;
    std::optional<Result> result;
    if (const auto running = uploads_.find(id); running != uploads_.end()) {
        const SharedTask<Result> task = running->second.task;
        try {
            take = store_.manifest(id);
        } catch (...) {
        }
        if (!take)
            co_return CallPromptDelivery::unsent;
        try {
            result = co_await task;
        } catch (...) {
            co_return CallPromptDelivery::unsent;
        }
    } else {
        try {
            take = store_.manifest(id);
        } catch (...) {
            co_return CallPromptDelivery::unsent;
        }
        if (!take)
            co_return CallPromptDelivery::alreadyHandled;
        try {
            result = co_await upload(id, std::move(endpoint));
        } catch (const std::exception& error) {
            log_.notice("A call-prompt send was refused: {}", error.what());
            co_return CallPromptDelivery::unsent;
        }
    }
    if (!result->isConfirmed())
        co_return CallPromptDelivery::unsent;

    lastCallPromptSend_ = CallPromptSend{*take, now()};
    std::optional<Progress> progress;
    try {
        progress = store_.progress(id);
    } catch (...) {
        co_return CallPromptDelivery::sent;
    }
    if (!progress)
        co_return CallPromptDelivery::sent;
    co_return progress->isVisible(now()) ? CallPromptDelivery::partlyNeedsSend : CallPromptDelivery::partlySent;
}

} // namespace pellomar
