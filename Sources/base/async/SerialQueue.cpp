#include "base/async/SerialQueue.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace pellomar {

namespace {

constexpr std::size_t maxThreadName = 15; // bytes; the kernel keeps no more

// The label's last part: "app.pellomar.mac.recorder" shows as "recorder".
std::string threadNameOf(const std::string& label)
{
    const std::size_t dot = label.rfind('.');
    return dot == std::string::npos ? label : label.substr(dot + 1);
}

} // namespace

struct SerialQueue::State {
    std::string name;
    std::atomic<std::thread::id> thread; // set before anything is posted
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::optional<ContextClock> clock;

    ~State()
    {
        clock.reset();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void run(std::shared_ptr<State> state)
    {
        pthread_setname_np(pthread_self(), threadNameOf(state->name).c_str());
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        // What the last posted work posted in turn still runs; bounded, so a task that keeps re-posting
        // itself cannot keep the thread alive.
        for (int i = 0; i < 10000 && g_main_context_iteration(state->context, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(state->context);
    }
};

SerialQueue::SerialQueue(std::string name, const Clock& clock) : state_(std::make_shared<State>())
{
    // Cut to 15 bytes, thread names that differ only further on would all look alike.
    const std::size_t shown = threadNameOf(name).size();
    if (shown == 0 || shown > maxThreadName) {
        std::fprintf(stderr, "The last part of a queue's label must have 1 to %zu bytes: \"%s\"\n", maxThreadName,
                     name.c_str());
        std::abort();
    }
    state_->name = std::move(name);
    state_->clock.emplace(state_->context, clock);
    thread_ = std::thread(&State::run, state_);
    // Before anything is posted, so all the queue runs sees it.
    state_->thread.store(thread_.get_id(), std::memory_order_release);
    threadID_.store(thread_.get_id(), std::memory_order_release);
}

SerialQueue::~SerialQueue()
{
    // Posted last, so it runs after everything posted before.
    post([state = state_] { g_main_loop_quit(state->loop); });
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // the thread holds the state and ends on its own
    else
        thread_.join();
}

GMainContext* SerialQueue::context() const
{
    return state_->context;
}

bool SerialQueue::isCurrent() const
{
    return g_main_context_is_owner(state_->context);
}

void SerialQueue::post(std::function<void()> work) const
{
    pellomar::post(state_->context, std::move(work));
}

void SerialQueue::offQueue(const State& state, const CallSite& caller)
{
    std::fprintf(stderr, "%s (%s:%u) must run on the queue \"%s\" and was called off it.\n", caller.function,
                 caller.file, caller.line, state.name.c_str());
    std::abort();
}

SerialQueue::Check SerialQueue::check() const
{
    Check check;
    check.state_ = state_;
    return check;
}

void SerialQueue::Check::requireCurrent(CallSite caller) const
{
    if (std::this_thread::get_id() != state_->thread.load(std::memory_order_acquire))
        offQueue(*state_, caller);
}

namespace {

struct TimerBody {
    std::mutex running; // held while a tick runs
    std::mutex arming;  // orders a tick's re-arm with a stop from another thread
    std::atomic<bool> stopped{false};
    std::function<void()> tick;
    const Clock* clock = nullptr;
    const SteppedClock* stepped = nullptr;
    std::chrono::nanoseconds interval{};
    std::atomic<std::int64_t> deadline{0}; // nanoseconds of uptime; read by prepare/check
    std::shared_ptr<GMainContext> context;
};

struct TimerSource {
    GSource base;
    TimerBody body;
};

TimerBody& timerBody(GSource* source)
{
    return reinterpret_cast<TimerSource*>(source)->body;
}

std::chrono::nanoseconds deadlineOf(const TimerBody& b)
{
    return std::chrono::nanoseconds(b.deadline.load(std::memory_order_acquire));
}

void arm(GSource* source, std::chrono::nanoseconds deadline)
{
    TimerBody& b = timerBody(source);
    b.deadline.store(deadline.count(), std::memory_order_release);
    if (b.stepped) {
        auto context = b.context;
        b.stepped->timerArmed(source, deadline, [context] { g_main_context_wakeup(context.get()); });
    }
}

// The context's thread reads the body under the lock the finalizer takes too, as a stop from another thread
// frees it once the context lets go of the source; `stopped` is read first, as that read is what publishes the
// body to this thread (see the constructor). GLib's own locking orders all of it, invisibly to thread checkers.
std::unique_lock<std::mutex> lockBody(TimerBody& b)
{
    (void)b.stopped.load();
    return std::unique_lock(b.running);
}

gboolean timerPrepare(GSource* source, gint* timeout)
{
    TimerBody& b = timerBody(source);
    const auto lock = lockBody(b);
    if (b.stopped.load()) {
        *timeout = -1;
        return FALSE;
    }
    return detail::clockDue(*b.clock, b.stepped != nullptr, deadlineOf(b), timeout);
}

gboolean timerCheck(GSource* source)
{
    TimerBody& b = timerBody(source);
    const auto lock = lockBody(b);
    return !b.stopped.load() && detail::clockDue(*b.clock, b.stepped != nullptr, deadlineOf(b), nullptr);
}

gboolean timerDispatch(GSource* source, GSourceFunc, gpointer)
{
    TimerBody& b = timerBody(source);
    const auto now = b.clock->uptime(); // before the tick: time it spends does not count as lateness
    // All of it under the lock, which the finalizer takes too: a stop from another thread may drop the last
    // reference as soon as this returns, and the lock is what orders this body's last use before its end for
    // thread checkers (GLib's own reference counting is invisible to them).
    std::lock_guard lock(b.running);
    if (b.stopped.load())
        return G_SOURCE_REMOVE;
    b.tick();
    // A stop that did not wait for this tick has told the clock already: once it has, nothing re-arms.
    std::lock_guard armLock(b.arming);
    if (b.stopped.load())
        return G_SOURCE_REMOVE;
    auto next = deadlineOf(b) + b.interval;
    if (next <= now)
        next = now + b.interval; // late: skip the missed ticks instead of bursting
    arm(source, next);
    return G_SOURCE_CONTINUE;
}

void timerFinalize(GSource* source)
{
    TimerBody& b = timerBody(source);
    { std::lock_guard lock(b.running); } // orders this with the last tick for thread checkers
    // A stopped timer told its clock when it stopped; the clock may be gone by now, as the context can let go
    // of the source long after (a queue ending on its own thread).
    if (b.stepped && !b.stopped.load())
        b.stepped->timerDisarmed(source);
    b.~TimerBody();
}

GSourceFuncs timerFuncs = {timerPrepare, timerCheck, timerDispatch, timerFinalize, nullptr, nullptr};

} // namespace

RepeatingTimer::RepeatingTimer(GMainContext* context, std::chrono::nanoseconds interval, std::function<void()> tick)
{
    source_ = g_source_new(&timerFuncs, sizeof(TimerSource));
    TimerBody& b = *new (&timerBody(source_)) TimerBody();
    b.tick = std::move(tick);
    b.clock = &ContextClock::of(context);
    b.stepped = dynamic_cast<const SteppedClock*>(b.clock);
    b.interval = interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(1);
    b.context.reset(g_main_context_ref(context), g_main_context_unref);
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source_, "pellomar repeating timer");
    arm(source_, b.clock->uptime() + b.interval);
    // The context's thread first reads `stopped`: this store publishes the whole body to it in a way the
    // thread sanitizer can see (GLib's own locking around the attach is invisible to it).
    b.stopped.store(false);
    g_source_attach(source_, context);
}

RepeatingTimer::RepeatingTimer(RepeatingTimer&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept
{
    if (this != &other) {
        stop();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void RepeatingTimer::stop()
{
    end(true);
}

void RepeatingTimer::stopWithoutWaiting()
{
    end(false);
}

void RepeatingTimer::end(bool waitForTick)
{
    GSource* source = std::exchange(source_, nullptr);
    if (!source)
        return;
    TimerBody& b = timerBody(source);
    {
        std::lock_guard armLock(b.arming);
        b.stopped.store(true);
    }
    g_source_destroy(source);
    if (b.stepped)
        b.stepped->timerDisarmed(source);
    if (waitForTick && !g_main_context_is_owner(b.context.get())) {
        std::lock_guard wait(b.running); // a tick running on the context's thread ends first
    }
    g_source_unref(source);
}

} // namespace pellomar
