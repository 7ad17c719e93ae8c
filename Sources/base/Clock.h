#pragma once

#include <chrono>
#include <functional>

namespace pellomar {

// Where components read time. Inject a Clock instead of calling the system, so tests can move time at will.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time: dates that are stored, compared with the server's or shown.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time since an arbitrary origin (like a system uptime): elapsed times and timers.
    virtual std::chrono::nanoseconds uptime() const = 0;
};

// The real clock: CLOCK_REALTIME and CLOCK_MONOTONIC.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::nanoseconds uptime() const override;

    // The one shared instance, the default of every component that takes a Clock.
    static const SystemClock& shared();
};

// A clock that moves only when told (tests). The async runtime's timers register their deadlines with it, so
// a driver can step time from deadline to deadline, and it wakes the loop that waits for a timer when it moves.
class SteppedClock : public Clock {
public:
    // A timer identified by `timer` waits until uptime() reaches `deadline`; `wake` nudges its loop.
    virtual void timerArmed(const void* timer, std::chrono::nanoseconds deadline, std::function<void()> wake) const = 0;
    // The timer fired, was re-armed through timerArmed, or was removed.
    virtual void timerDisarmed(const void* timer) const = 0;
};

} // namespace pellomar
