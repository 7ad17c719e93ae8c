/*
 * Couples a C++ stop source with a GCancellable in one shared state, so one cancel reaches both
 * coroutine code and GIO calls.
 */
#include "base/async/Cancellation.h"

#include "base/async/Errors.h"

#include <optional>

namespace pellomar {

struct CancellationSource::State {
    std::stop_source stop;
    std::shared_ptr<GCancellable> cancellable{g_cancellable_new(), g_object_unref};
    // The parent's callback that cancels this state; it holds this state only weakly.
    std::optional<std::stop_callback<std::function<void()>>> parentLink;

    void cancel()
    {
        // True only for the first request, which runs the registered callbacks before it returns;
        // the GCancellable is cancelled after them.
        if (stop.request_stop())
            g_cancellable_cancel(cancellable.get());
    }
};

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const
{
    CancellationRegistration registration;
    if (stop_.stop_possible())
        registration.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, std::move(callback));
    return registration;
}

CancellationSource::CancellationSource() : state_(std::make_shared<State>()) {}

CancellationSource::CancellationSource(const CancellationToken& parent) : CancellationSource()
{
    // A strong pointer would form a cycle, as the state owns the link. An already cancelled parent
    // runs the callback during emplace.
    std::weak_ptr<State> weak = state_;
    state_->parentLink.emplace(parent.stop_, [weak] {
        if (auto state = weak.lock())
            state->cancel();
    });
}

void CancellationSource::cancel() const
{
    state_->cancel();
}

bool CancellationSource::isCancelled() const
{
    return state_->stop.stop_requested();
}

CancellationToken CancellationSource::token() const
{
    // Holds no State: once the last source goes, the parent's cancel no longer reaches this token.
    CancellationToken token;
    token.stop_ = state_->stop.get_token();
    token.cancellable_ = state_->cancellable;
    return token;
}

} // namespace pellomar
