#include "base/Clock.h"

namespace pellomar {

// On Linux the C++ library reads these from CLOCK_REALTIME and CLOCK_MONOTONIC.
std::chrono::system_clock::time_point SystemClock::now() const
{
    return std::chrono::system_clock::now();
}

std::chrono::nanoseconds SystemClock::uptime() const
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

const SystemClock& SystemClock::shared()
{
    static const SystemClock clock;
    return clock;
}

} // namespace pellomar
