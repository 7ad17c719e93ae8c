// The page's call-prompt context, which the prompt panel offers recordings from.

#include "bridge/ToolsBridge.h"

namespace pellomar {

Task<std::optional<std::string>> ToolsBridge::currentCallPromptOwner()
{
    if (isSigningOut)
        co_return std::nullopt;
    auto self = shared_from_this(); // the panel's and the menu's lookups may outlast their callers' hold
    auto owner = co_await minutesUploader_->ownerForProjects({});
    if (isSigningOut)
        co_return std::nullopt;
    co_return owner;
}

Task<void> ToolsBridge::setCallPromptContext(ToolsBridgePolicy::CallPromptContextRequest request)
{
    if (!request.enabled || isSigningOut) {
        clearCallPromptContext(true);
        co_return;
    }
    const auto generation = ++contextPushGeneration;
    auto owner = co_await currentCallPromptOwner();
    if (contextPushGeneration != generation)
        co_return; // overtaken by a later push or a withdrawal
    if (!owner) {
        clearCallPromptContext(true);
        co_return;
    }
    const bool sameOwner = callPromptContext && callPromptContext->owner == *owner;
    const bool ownerChanged = callPromptContext && !sameOwner;
    const Uuid session = sameOwner ? callPromptContext->session : Uuid::random();
    callPromptContext = NativeCallPromptContext{session, *owner, std::move(request.projects)};
    if (ownerChanged)
        invalidateCallPrompt();
}

void ToolsBridge::clearCallPromptContext(bool cancelPendingPush)
{
    if (cancelPendingPush)
        ++contextPushGeneration;
    if (!callPromptContext)
        return;
    callPromptContext.reset();
    invalidateCallPrompt();
}

} // namespace pellomar
