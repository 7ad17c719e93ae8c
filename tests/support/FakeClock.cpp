/*
 * Keeps a wall time and an uptime that stand still until a caller moves them, and a table of armed
 * timers keyed by the timer's address. Arming and disarming edit that table; advance moves both
 * times and then calls the stored wakes, which leaves it to the woken side to find out what is
 * due. advanceThrough builds on this by hopping from one armed deadline to the next. One mutex
 * guards the state, and callbacks run only after it is released, so they may call back into the
 * clock.
 */
#include "support/FakeClock.h"

#include <vector>

namespace pellomar {

FakeClock::FakeClock()
    : FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)), std::chrono::seconds(1000))
{
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wallStart, std::chrono::nanoseconds uptimeStart)
    : wall_(wallStart), uptime_(uptimeStart)
{
}

std::chrono::system_clock::time_point FakeClock::now() const
{
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::nanoseconds FakeClock::uptime() const
{
    std::lock_guard lock(mutex_);
    return uptime_;
}

void FakeClock::advance(std::chrono::nanoseconds by)
{
    // These are copies, so a wake taken here still runs if an earlier one disarms its timer.
    // Timers are woken whether due or not, and their entries stay until timerDisarmed.
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(mutex_);
        if (by <= std::chrono::nanoseconds::zero())
            return;
        uptime_ += by;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        for (const auto& [timer, armed] : timers_)
            wakes.push_back(armed.wake);
    }
    // Outside the lock: a woken loop reads the clock at once.
    for (const auto& wake : wakes)
        wake();
}

void FakeClock::advanceTo(std::chrono::nanoseconds to)
{
    // A target at or behind the present uptime gives a zero or negative step, which advance
    // ignores.
    advance(to - uptime());
}

void FakeClock::setNow(std::chrono::system_clock::time_point wall)
{
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void FakeClock::advanceThrough(std::chrono::nanoseconds by, const std::function<void()>& settle)
{
    const auto target = uptime() + by;
    settle();
    // Only deadlines strictly later than now count, so a timer still armed at the current uptime
    // cannot stall the loop. From 1000 s with a step of 5 s and timers at 1002 s and 1007 s, it
    // stops at 1002 s, leaves the loop at 1007 s and ends at 1005 s.
    while (auto next = nextDeadlineAfter(uptime())) {
        if (*next > target)
            break;
        advanceTo(*next);
        settle();
    }
    advanceTo(target);
    settle();
}

std::optional<std::chrono::nanoseconds> FakeClock::nextDeadlineAfter(std::chrono::nanoseconds after) const
{
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::nanoseconds> next;
    for (const auto& [timer, armed] : timers_)
        if (armed.deadline > after && (!next || armed.deadline < *next))
            next = armed.deadline;
    return next;
}

std::size_t FakeClock::armedTimers() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

bool FakeClock::isArmed(std::chrono::nanoseconds deadline, std::chrono::nanoseconds slack) const
{
    std::lock_guard lock(mutex_);
    for (const auto& [timer, armed] : timers_)
        if (armed.deadline >= deadline - slack && armed.deadline <= deadline + slack)
            return true;
    return false;
}

void FakeClock::setOnArmed(std::function<void()> onArmed)
{
    std::lock_guard lock(mutex_);
    onArmed_ = std::move(onArmed);
}

void FakeClock::timerArmed(const void* timer, std::chrono::nanoseconds deadline, std::function<void()> wake) const
{
    std::function<void()> previous;
    std::function<void()> onArmed;
    {
        std::lock_guard lock(mutex_);
        auto& slot = timers_[timer];
        previous = std::move(slot.wake); // destroyed after the lock is released
        slot = Armed{deadline, std::move(wake)};
        // Copied under the lock so that it can be called without it, even if setOnArmed replaces
        // it meanwhile.
        onArmed = onArmed_;
    }
    if (onArmed)
        onArmed();
}

void FakeClock::timerDisarmed(const void* timer) const
{
    // Declared before the lock so that it is destroyed after the unlock: what the callback
    // captured may reach this clock again as it goes.
    std::function<void()> wake;
    std::lock_guard lock(mutex_);
    auto found = timers_.find(timer);
    if (found == timers_.end())
        return;
    wake = std::move(found->second.wake);
    timers_.erase(found);
}

} // namespace pellomar
