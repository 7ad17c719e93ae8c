#include "base/async/Context.h"

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace pellomar {

GMainContext* currentContext()
{
    GMainContext* context = g_main_context_get_thread_default();
    return context ? context : g_main_context_default();
}

void post(GMainContext* context, std::function<void()> work)
{
    detail::Resumption::prepareWork(context, std::move(work)).fire();
}

namespace {

// Never destroyed: a serial queue's thread may still be ending (and unregistering its clock) while the process
// runs its exit handlers.
std::mutex& clocksMutexRef()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::unordered_map<GMainContext*, const Clock*>& clocks()
{
    static auto* map = new std::unordered_map<GMainContext*, const Clock*>;
    return *map;
}

} // namespace

ContextClock::ContextClock(GMainContext* context, const Clock& clock) : context_(context)
{
    std::lock_guard lock(clocksMutexRef());
    auto& slot = clocks()[context];
    previous_ = slot;
    slot = &clock;
}

ContextClock::~ContextClock()
{
    std::lock_guard lock(clocksMutexRef());
    if (previous_)
        clocks()[context_] = previous_;
    else
        clocks().erase(context_);
}

const Clock& ContextClock::of(GMainContext* context)
{
    std::lock_guard lock(clocksMutexRef());
    auto found = clocks().find(context);
    return found != clocks().end() ? *found->second : SystemClock::shared();
}

namespace detail {

bool clockDue(const Clock& clock, bool stepped, std::chrono::nanoseconds deadline, int* timeout)
{
    const auto left = deadline - clock.uptime();
    if (left <= std::chrono::nanoseconds::zero()) {
        if (timeout)
            *timeout = 0;
        return true;
    }
    if (timeout) {
        if (stepped) {
            *timeout = -1; // it moves only when told, and wakes the loop then
        } else {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            *timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
    }
    return false;
}

namespace {

// The C++ half of a resumption source; lives right after the GSource header.
struct Body {
    std::mutex mutex;
    std::coroutine_handle<> coroutine; // null once taken or abandoned
    std::function<void()> work;
    GMainContext* context = nullptr; // a reference until attached; the source's own context after
    bool attached = false;
    bool abandoned = false;

    // Read by prepare/check.
    std::atomic<bool> due{false};
    const Clock* clock = nullptr; // timers only
    const SteppedClock* stepped = nullptr;
    std::chrono::nanoseconds deadline{};
};

struct ResumeSource {
    GSource base;
    Body body;
};

Body& body(GSource* source)
{
    return reinterpret_cast<ResumeSource*>(source)->body;
}

bool isDue(Body& b, gint* timeout)
{
    if (b.due.load(std::memory_order_acquire)) {
        if (timeout)
            *timeout = 0;
        return true;
    }
    if (!b.clock) {
        if (timeout)
            *timeout = -1;
        return false;
    }
    return clockDue(*b.clock, b.stepped != nullptr, b.deadline, timeout);
}

// Read under the mutex, which the finalizer takes too: the last reference may go on another thread as soon as
// the context lets go of the source. `due` is read first, as that read is what publishes the body to the
// context's thread. GLib's own locking orders all of it, invisibly to thread checkers.
std::unique_lock<std::mutex> lockBody(Body& b)
{
    (void)b.due.load(std::memory_order_acquire);
    return std::unique_lock(b.mutex);
}

gboolean prepare(GSource* source, gint* timeout)
{
    const auto lock = lockBody(body(source));
    return isDue(body(source), timeout);
}

gboolean check(GSource* source)
{
    const auto lock = lockBody(body(source));
    return isDue(body(source), nullptr);
}

void disarm(GSource* source)
{
    if (const auto* stepped = body(source).stepped)
        stepped->timerDisarmed(source);
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer)
{
    Body& b = body(source);
    std::coroutine_handle<> coroutine;
    std::function<void()> work;
    {
        std::lock_guard lock(b.mutex);
        coroutine = std::exchange(b.coroutine, {});
        work = std::exchange(b.work, {});
        disarm(source);
    }
    if (coroutine)
        coroutine.resume();
    else if (work)
        work();
    return G_SOURCE_REMOVE;
}

void finalize(GSource* source)
{
    Body& b = body(source);
    {
        // The last reference may be dropped on another thread than the one that dispatched or abandoned;
        // GLib's reference count orders them, in a way thread checkers cannot see. The mutex makes it explicit.
        std::lock_guard lock(b.mutex);
        disarm(source);
    }
    if (b.context)
        g_main_context_unref(b.context);
    b.~Body();
}

// GLib's attach in two frames that touch nothing of ours, the outer one named in tests/tsan.supp: ThreadSanitizer
// cannot see the context's futex lock, nor GLib's own frames below the allocator, so it names this one instead.
[[gnu::noinline]] void sourceAttachCall(GSource* source, GMainContext* context)
{
    g_source_attach(source, context);
}

[[gnu::noinline]] void glibSourceAttach(GSource* source, GMainContext* context)
{
    sourceAttachCall(source, context);
}

// With the body's mutex held (or before anyone else sees the source).
void attach(GSource* source)
{
    Body& b = body(source);
    b.attached = true;
    glibSourceAttach(source, b.context);
    // An attached source must not keep its context alive: a context that dies takes its sources with it.
    g_main_context_unref(std::exchange(b.context, nullptr));
}

GSourceFuncs resumeFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

GSource* newSource(GMainContext* context)
{
    GSource* source = g_source_new(&resumeFuncs, sizeof(ResumeSource));
    new (&body(source)) Body();
    body(source).context = g_main_context_ref(context);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "pellomar resume");
    return source;
}

} // namespace

Resumption::Resumption(const Resumption& other) : source_(other.source_ ? g_source_ref(other.source_) : nullptr) {}

Resumption::Resumption(Resumption&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

Resumption& Resumption::operator=(Resumption other) noexcept
{
    std::swap(source_, other.source_);
    return *this;
}

Resumption::~Resumption()
{
    if (source_)
        g_source_unref(source_);
}

Resumption Resumption::prepare(GMainContext* context, std::coroutine_handle<> coroutine)
{
    GSource* source = newSource(context);
    body(source).coroutine = coroutine;
    body(source).due = true;
    return Resumption(source);
}

Resumption Resumption::prepareWork(GMainContext* context, std::function<void()> work)
{
    GSource* source = newSource(context);
    body(source).work = std::move(work);
    body(source).due = true;
    return Resumption(source);
}

Resumption Resumption::timer(GMainContext* context, std::coroutine_handle<> coroutine, std::chrono::nanoseconds deadline)
{
    GSource* source = newSource(context);
    Body& b = body(source);
    b.coroutine = coroutine;
    b.clock = &ContextClock::of(context);
    b.stepped = dynamic_cast<const SteppedClock*>(b.clock);
    b.deadline = deadline;
    if (b.stepped) {
        std::shared_ptr<GMainContext> home(g_main_context_ref(context), g_main_context_unref);
        b.stepped->timerArmed(source, deadline, [home] { g_main_context_wakeup(home.get()); });
    }
    attach(source);
    return Resumption(source);
}

void Resumption::fire() const
{
    // The awaiting coroutine (and this object with it) may be resumed and gone on another thread as soon
    // as the source is attached: from here on only the local reference is used.
    GSource* source = g_source_ref(source_);
    Body& b = body(source);
    {
        std::lock_guard lock(b.mutex);
        if (!b.attached && !b.abandoned)
            attach(source);
    }
    g_source_unref(source);
}

void Resumption::wake() const
{
    body(source_).due.store(true, std::memory_order_release);
    if (GMainContext* context = g_source_get_context(source_))
        g_main_context_wakeup(context);
}

void Resumption::abandon() const
{
    if (!source_)
        return;
    Body& b = body(source_);
    std::function<void()> work;
    {
        std::lock_guard lock(b.mutex);
        b.abandoned = true;
        b.coroutine = {};
        work = std::exchange(b.work, {});
        if (b.attached)
            g_source_destroy(source_);
        disarm(source_);
    }
}

void detail::ContextHop::await_suspend(std::coroutine_handle<> coroutine)
{
    Resumption local = Resumption::prepare(context, coroutine);
    resumption = local;
    local.fire(); // `this` may be gone after this line
}

} // namespace detail
} // namespace pellomar
