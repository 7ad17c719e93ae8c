#pragma once

#include "base/Clock.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace pellomar {

// A clock that moves only when told. Timers of the async runtime register their deadlines with it, so
// MainLoopPump::advance can step from deadline to deadline; moving it wakes every loop that waits for a timer.
class FakeClock final : public SteppedClock {
public:
    // 2024-01-01 00:00:00 UTC on the wall, 1000 s of uptime: neither at an epoch, so off-by-origin bugs show.
    FakeClock();
    FakeClock(std::chrono::system_clock::time_point wallStart, std::chrono::nanoseconds uptimeStart);

    std::chrono::system_clock::time_point now() const override;
    std::chrono::nanoseconds uptime() const override;

    // Moves wall clock and uptime forward by `by` and wakes waiting loops; runs nothing itself.
    void advance(std::chrono::nanoseconds by);
    // Moves both to the uptime `to` (no-op when it is not ahead).
    void advanceTo(std::chrono::nanoseconds to);
    // Sets the wall clock alone (a user or NTP changing the date); uptime does not move.
    void setNow(std::chrono::system_clock::time_point wall);

    // Moves the clock by `by`, stopping at every armed deadline on the way (in order) and calling `settle` there
    // and at the end, so timers armed by what fired also fire when they fall inside the step. It steps past the
    // timers that are armed when it gets there: one that work still on its way (another thread, a window's
    // events) will arm must be waited for first (isArmed), or the step passes before it exists.
    void advanceThrough(std::chrono::nanoseconds by, const std::function<void()>& settle);

    // The earliest armed deadline later than `after`.
    std::optional<std::chrono::nanoseconds> nextDeadlineAfter(std::chrono::nanoseconds after) const;
    // How many runtime timers wait on this clock.
    std::size_t armedTimers() const;
    // Whether a timer is armed for the uptime `deadline`, give or take `slack` (for deadlines worked out in
    // floating-point seconds).
    bool isArmed(std::chrono::nanoseconds deadline, std::chrono::nanoseconds slack = {}) const;
    // Called, from whichever thread arms it, each time a timer is armed: a loop that waits for one looks again.
    void setOnArmed(std::function<void()> onArmed);

    void timerArmed(const void* timer, std::chrono::nanoseconds deadline, std::function<void()> wake) const override;
    void timerDisarmed(const void* timer) const override;

private:
    struct Armed {
        std::chrono::nanoseconds deadline;
        std::function<void()> wake;
    };

    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::nanoseconds uptime_;
    mutable std::map<const void*, Armed> timers_;
    std::function<void()> onArmed_;
};

} // namespace pellomar
