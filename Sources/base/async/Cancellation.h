#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <stop_token>

namespace pellomar {

class CancellationSource;

// Keeps a cancellation callback registered; destroying it unregisters the callback, waiting for it to finish
// when it is running on another thread (never when it is running on this one).
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;

    // Unregisters now, with the same waiting rule as the destructor.
    void reset() { callback_.reset(); }

private:
    friend class CancellationToken;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// The observing side of a cancellation, handed down to everything an operation calls. Cheap to copy.
// A default-constructed token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    // Whether the owner cancelled (tested after each wait that the code must re-check).
    bool isCancelled() const { return stop_.stop_requested(); }
    // Throws CancelledError when cancelled: the usual check between two steps.
    void throwIfCancelled() const;
    // The GCancellable to hand to GIO and libsoup calls; null for a token that is never cancelled.
    GCancellable* cancellable() const { return cancellable_.get(); }
    // Runs `callback` on the cancelling thread inside cancel(), or at once here when already cancelled.
    // Keep it short and never resume a coroutine from it: post instead.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    std::stop_token stop_;
    std::shared_ptr<GCancellable> cancellable_;
};

// The owning side: whoever may cancel an operation keeps this and gives out token(). Copies share one state.
class CancellationSource {
public:
    CancellationSource();
    // A source that is also cancelled when `parent` is (a child operation of a cancellable task).
    explicit CancellationSource(const CancellationToken& parent);

    // Cancels every token of this source and its GCancellable; runs the registered callbacks now, on this
    // thread. Later calls do nothing.
    void cancel() const;
    bool isCancelled() const;
    CancellationToken token() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace pellomar
