#include "base/async/Blocking.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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

namespace {

// A worker with nothing to do for this long ends; the next work starts a new one.
constexpr auto idleEnd = std::chrono::seconds(30);

class Workers {
public:
    void add(std::function<void()> run)
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(run));
        if (waiting_.size() > idle_ && threads_ < blockingWorkerLimit) {
            ++threads_;
            // Detached: work that blocks on a server which never answers must not hold up whoever waited for
            // it, nor the process's exit.
            std::thread([this] { serve(); }).detach();
        }
        ready_.notify_one();
    }

private:
    void serve()
    {
        pthread_setname_np(pthread_self(), "blocking-work");
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            const bool more = ready_.wait_for(lock, idleEnd, [this] { return !waiting_.empty(); });
            --idle_;
            if (!more) {
                --threads_;
                return;
            }
            std::function<void()> run = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            run();
            run = nullptr; // what the work held goes before the next one starts
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

} // namespace

void startWorker(std::function<void()> run)
{
    // Never destroyed: a worker stuck in its work may outlive everything else.
    static Workers& workers = *new Workers;
    workers.add(std::move(run));
}

} // namespace pellomar::detail
