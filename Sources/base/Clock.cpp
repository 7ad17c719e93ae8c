#include "base/Clock.h"

#include <ctime>

namespace pellomar {

namespace {

std::chrono::nanoseconds read(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

std::chrono::system_clock::time_point SystemClock::now() const
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(read(CLOCK_REALTIME)));
}

std::chrono::nanoseconds SystemClock::uptime() const
{
    return read(CLOCK_MONOTONIC);
}

const SystemClock& SystemClock::shared()
{
    static const SystemClock clock;
    return clock;
}

} // namespace pellomar
