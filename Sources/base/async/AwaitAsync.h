#pragma once

// awaitAsync: a GIO-style asynchronous call (a start function taking a GCancellable and a GAsyncReadyCallback,
// and its finish function) as one co_await:
//
//     gssize n = co_await awaitAsync(
//         [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
//             g_input_stream_read_async(stream, buffer, size, G_PRIORITY_DEFAULT, c, done, data);
//         },
//         g_input_stream_read_finish, token);
//
// The finish function is a plain function whose first parameter is the source object's type (as GIO's are),
// or any callable taking (GObject*, GAsyncResult*, GError**). A GError comes out as GLibError, and
// G_IO_ERROR_CANCELLED as CancelledError. The coroutine continues when GIO has called back, so buffers handed
// to the call are no longer in use then. Destroying the suspended coroutine cancels the call.

#include "base/async/Cancellation.h"
#include "base/async/Context.h"
#include "base/async/Errors.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellomar {

namespace detail {

template <class F>
struct FinishTraits;
template <class R, class S>
struct FinishTraits<R (*)(S*, GAsyncResult*, GError**)> {
    using Source = S;
};

template <class Finish>
decltype(auto) callFinish(Finish& finish, GObject* source, GAsyncResult* result, GError** error)
{
    if constexpr (std::is_invocable_v<Finish&, GObject*, GAsyncResult*, GError**>)
        return finish(source, result, error);
    else
        return finish(reinterpret_cast<typename FinishTraits<Finish>::Source*>(source), result, error);
}

// What the coroutine and GIO's callback share; the callback may outlive the coroutine.
class AsyncCall {
public:
    AsyncCall();
    virtual ~AsyncCall();

    GCancellable* cancellable() const { return cancellable_; }
    // Before starting: link the caller's token to this call's own GCancellable.
    void link(const CancellationToken& token);
    // The GAsyncReadyCallback handed to the start function, with `data` from userData().
    static void ready(GObject* source, GAsyncResult* result, gpointer data);
    static gpointer userData(const std::shared_ptr<AsyncCall>& call);

    // In await_suspend: false when the call already completed during start (then do not suspend).
    bool suspend(std::coroutine_handle<> coroutine);
    // In the awaiter's destructor: never resume, cancel the call if still running.
    void abandon();
    // After resuming: drop the token link.
    void unlink() { link_.reset(); }

protected:
    // Runs the finish function and keeps its outcome.
    virtual void finish(GObject* source, GAsyncResult* result) = 0;

private:
    std::mutex mutex_;
    std::coroutine_handle<> coroutine_;
    GMainContext* context_ = nullptr;
    bool starting_ = true;
    bool completed_ = false;
    bool abandoned_ = false;
    GCancellable* cancellable_;
    CancellationRegistration link_;
};

template <class Finish>
class AsyncCallOf final : public AsyncCall {
public:
    using Result = decltype(callFinish(std::declval<Finish&>(), nullptr, nullptr, nullptr));
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    explicit AsyncCallOf(Finish finish) : finishFunction_(std::move(finish)) {}
    ~AsyncCallOf() override
    {
        if (error_)
            g_error_free(error_);
    }

    Result take()
    {
        if (error_)
            throwGError(std::exchange(error_, nullptr));
        if constexpr (!std::is_void_v<Result>)
            return std::move(*value_);
    }

private:
    void finish(GObject* source, GAsyncResult* result) override
    {
        if constexpr (std::is_void_v<Result>) {
            callFinish(finishFunction_, source, result, &error_);
            value_.emplace();
        } else {
            value_.emplace(callFinish(finishFunction_, source, result, &error_));
        }
    }

    Finish finishFunction_;
    std::optional<Stored> value_;
    GError* error_ = nullptr;
};

template <class Start, class Finish>
struct AsyncCallAwaiter {
    Start start;
    CancellationToken token;
    std::shared_ptr<AsyncCallOf<Finish>> call;
    bool started = false;

    ~AsyncCallAwaiter()
    {
        if (call)
            call->abandon();
    }
    bool await_ready() const noexcept { return token.isCancelled(); }
    bool await_suspend(std::coroutine_handle<> awaiter)
    {
        started = true;
        call->link(token);
        start(call->cancellable(), &AsyncCall::ready, AsyncCall::userData(call));
        return call->suspend(awaiter);
    }
    auto await_resume()
    {
        if (!started)
            throw CancelledError();
        call->unlink();
        return call->take();
    }
};

} // namespace detail

// Awaits one GIO-style asynchronous call (see the top of this file).
template <class Start, class Finish>
auto awaitAsync(Start start, Finish finish, CancellationToken token = {})
{
    using Call = detail::AsyncCallOf<std::decay_t<Finish>>;
    return detail::AsyncCallAwaiter<std::decay_t<Start>, std::decay_t<Finish>>{
        std::move(start), std::move(token), std::make_shared<Call>(std::move(finish))};
}

} // namespace pellomar
