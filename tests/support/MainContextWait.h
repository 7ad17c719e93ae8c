#pragma once

// Waiting on real events in tests that run on this thread's default main context (windows, the session bus,
// web views): the context is dispatched until the condition holds, within a real-time limit generous enough for
// a busy machine (a web process starting, a page loading).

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

// Dispatches for `duration`, so that what should not happen has time to happen.
inline void pumpFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

} // namespace pellomar
