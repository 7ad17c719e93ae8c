#include "base/async/Blocking.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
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

thread_local bool isWorker = false;

} // namespace

// Workers started as work comes, up to a limit, taking the work in the order it came.
class WorkerSet : public std::enable_shared_from_this<WorkerSet> {
public:
    WorkerSet(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}

    void add(std::function<void()> run)
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(run));
        if (waiting_.size() > idle_ && threads_ < limit_) {
            ++threads_;
            try {
                // Detached: work that blocks on a server which never answers must not hold up whoever waited for
                // it, nor the process's exit.
                std::thread([self = shared_from_this()] { self->serve(); }).detach();
            } catch (const std::system_error&) {
                // Out of threads: the work waits for a worker that is there, or for the next one started.
                --threads_;
            }
        }
        ready_.notify_one();
    }

private:
    void serve()
    {
        pthread_setname_np(pthread_self(), name_.c_str());
        isWorker = true;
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

    const std::string name_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

void startWorker(std::function<void()> run)
{
    // Never destroyed: a worker stuck in its work may outlive everything else.
    static const auto& shared =
        *new std::shared_ptr<WorkerSet>(std::make_shared<WorkerSet>("blocking-work", SIZE_MAX));
    shared->add(std::move(run));
}

void startWorker(const std::shared_ptr<WorkerSet>& set, std::function<void()> run)
{
    set->add(std::move(run));
}

bool onBlockingWorker()
{
    return isWorker;
}

} // namespace pellomar::detail

namespace pellomar {

BlockingWorkers::BlockingWorkers(std::string name, std::size_t size)
    : size_(size), set_(std::make_shared<detail::WorkerSet>(std::move(name), size))
{
}

} // namespace pellomar
