#include "base/async/Blocking.h"

#include <pthread.h>

#include <thread>

namespace pellomar::detail {

PrivateContext::PrivateContext() : context_(g_main_context_new())
{
    g_main_context_push_thread_default(context_);
}

PrivateContext::~PrivateContext()
{
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void PrivateContext::iterate()
{
    g_main_context_iteration(context_, TRUE);
}

void startWorker(std::function<void()> run)
{
    // Detached: work that blocks on a server which never answers must not hold up whoever waited for it.
    std::thread([run = std::move(run)] {
        pthread_setname_np(pthread_self(), "blocking-work");
        run();
    }).detach();
}

} // namespace pellomar::detail
