#include "base/async/AwaitAsync.h"

namespace pellomar::detail {

AsyncCall::AsyncCall() : cancellable_(g_cancellable_new()) {}

AsyncCall::~AsyncCall()
{
    link_.reset();
    g_object_unref(cancellable_);
    if (context_)
        g_main_context_unref(context_);
}

void AsyncCall::link(const CancellationToken& token)
{
    link_ = token.onCancel([cancellable = cancellable_] { g_cancellable_cancel(cancellable); });
}

gpointer AsyncCall::userData(const std::shared_ptr<AsyncCall>& call)
{
    return new std::shared_ptr<AsyncCall>(call);
}

void AsyncCall::ready(GObject* source, GAsyncResult* result, gpointer data)
{
    const std::unique_ptr<std::shared_ptr<AsyncCall>> holder(static_cast<std::shared_ptr<AsyncCall>*>(data));
    AsyncCall& call = **holder;
    {
        std::lock_guard lock(call.mutex_);
        if (call.abandoned_)
            return; // nobody wants the result: GIO frees it with its task
    }
    call.finish(source, result);
    std::coroutine_handle<> coroutine;
    {
        std::lock_guard lock(call.mutex_);
        call.completed_ = true;
        if (call.starting_ || call.abandoned_)
            return; // completed inside the start function: the awaiter does not suspend
        coroutine = std::exchange(call.coroutine_, {});
    }
    // GIO calls back on the context that started the call, from its loop; anything else goes through it.
    if (currentContext() == call.context_)
        coroutine.resume();
    else
        Resumption::prepare(call.context_, coroutine).fire();
}

bool AsyncCall::suspend(std::coroutine_handle<> coroutine)
{
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (completed_)
        return false;
    coroutine_ = coroutine;
    context_ = g_main_context_ref(currentContext());
    return true;
}

void AsyncCall::abandon()
{
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        coroutine_ = {};
        running = !completed_;
    }
    link_.reset();
    if (running)
        g_cancellable_cancel(cancellable_);
}

} // namespace pellomar::detail
