#pragma once

// Waiting on real events in tests that run on this thread's default main context (windows, the session bus,
// web views): the context is dispatched until the condition holds, within a real-time limit generous enough for
// a busy machine (a web process starting, a page loading). A test waits for the state it expects, never for a
// span of real time: a starved machine stretches any span.

#include "support/FakeClock.h"

#include <glib.h>

#include <chrono>
#include <functional>

namespace pellomar {

// False when `timeout` passed before `condition` held.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

// Dispatches until nothing on the default context is ready: what was posted, and what that posted, has run.
// Bounded, as a display may never go quiet; returns how many dispatches ran.
inline int dispatchPending()
{
    constexpr int limit = 10'000;
    int dispatched = 0;
    while (dispatched < limit && g_main_context_iteration(nullptr, FALSE))
        ++dispatched;
    return dispatched;
}

// Dispatches for `duration`, then until nothing is ready, so that what should not happen has time to happen.
// Only before asserting that something did not happen, and only once what would make it happen has been seen
// to arrive (the alert shown, the page's answer read): the span alone proves nothing on a starved machine.
inline void pumpFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
    dispatchPending();
}

// Dispatches until a timer is armed on `clock` for the uptime `deadline` (see FakeClock::isArmed): what a test
// waits for before it steps the clock past, or up to, that deadline.
inline bool pumpUntilArmed(const FakeClock& clock, std::chrono::nanoseconds deadline,
                           std::chrono::nanoseconds slack = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    return pumpUntil([&] { return clock.isArmed(deadline, slack); }, timeout);
}

// Steps `clock` by `by` for timers on the default context, firing those that fall due on the way in deadline
// order and dispatching what they post (see FakeClock::advanceThrough: wait first for a timer still to be armed).
inline void stepClock(FakeClock& clock, std::chrono::nanoseconds by)
{
    clock.advanceThrough(by, [] { dispatchPending(); });
}

} // namespace pellomar
