/*
 * Runs a task inside a self-owning root coroutine queued on the caller's context, and logs by name
 * an exception that ends it, unless it is a cancellation.
 */
#include "base/async/Spawn.h"

#include "base/Log.h"
#include "base/async/Errors.h"

namespace pellomar {

namespace {

void reportFailure(const std::string& name, const char* what)
{
    static const Log log{"Task"};
    log.error("Task {} failed: {}", name, what);
}

detail::Detached runDetached(Task<void> task, std::string name)
{
    // Nothing may escape this body: the Detached promise answers an unhandled exception with
    // std::terminate.
    try {
        co_await std::move(task);
    } catch (const CancelledError&) {
    } catch (const std::exception& error) {
        reportFailure(name, error.what());
    } catch (...) {
        reportFailure(name, "unknown exception");
    }
}

} // namespace

void spawn(Task<void> task, std::string name)
{
    runDetached(std::move(task), std::move(name)).startOn(currentContext());
}

} // namespace pellomar
