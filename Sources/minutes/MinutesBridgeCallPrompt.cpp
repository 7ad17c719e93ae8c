// The call-prompt panel's send of a stopped take: the page's upload, or the running task of the same take.

#include "minutes/MinutesBridge.h"

namespace pellomar {

namespace {

// A take's manifest as the call-prompt send reads it: none when it is gone, `failed` when it cannot be read.
struct ManifestRead {
    std::optional<MinutesTake> take;
    bool failed = false;
};

ManifestRead readManifest(const MinutesRecordingStore& store, const Uuid& id)
{
    try {
        return {store.manifest(id), false};
    } catch (...) {
        return {std::nullopt, true};
    }
}

} // namespace

Task<CallPromptDelivery> MinutesBridge::sendForCallPrompt(Uuid id, ToolsBridgePolicy::MinutesEndpoint endpoint)
{
    if (signingOut_)
        co_return CallPromptDelivery::unsent;

    Task<std::vector<std::optional<ManifestRead>>> reading = readTakes<ManifestRead>({id}, &readManifest);
    const std::vector<std::optional<ManifestRead>> read = co_await std::move(reading);
    // Whether an upload or step of the take runs is decided now, after the read, as the sign-out is.
    if (signingOut_ || !read.front())
        co_return CallPromptDelivery::unsent;
    const std::optional<MinutesTake> take = read.front()->take;

    std::optional<Result> result;
    if (const auto running = uploads_.find(id); running != uploads_.end()) {
        const SharedTask<Result> task = running->second.task;
        if (!take)
            co_return CallPromptDelivery::unsent;
        try {
            result = co_await task;
        } catch (...) {
            co_return CallPromptDelivery::unsent;
        }
    } else {
        if (read.front()->failed)
            co_return CallPromptDelivery::unsent;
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
        Task<std::optional<Progress>> readingProgress =
            onStoreQueue<std::optional<Progress>>([id](const MinutesRecordingStore& store) { return store.progress(id); });
        progress = co_await std::move(readingProgress);
    } catch (...) {
        co_return CallPromptDelivery::sent;
    }
    if (!progress)
        co_return CallPromptDelivery::sent;
    co_return progress->isVisible(now()) ? CallPromptDelivery::partlyNeedsSend : CallPromptDelivery::partlySent;
}

} // namespace pellomar
