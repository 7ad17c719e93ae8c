#pragma once

#include "base/async/Task.h"
#include "studio/DeviceCalendar.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace pellomar {

// What the calendar coordinator needs of a calendar reader. None of the operations fails.
class DeviceCalendarReading {
public:
    virtual ~DeviceCalendarReading() = default;

    // The current access state, without any prompt; runs off the main thread.
    virtual Task<DeviceCalendarAccess> access() = 0;
    // On the main thread. May show the permission prompt only while `canPrompt()` (called on the main thread)
    // answers true at the moment of prompting; the access state afterwards.
    virtual Task<DeviceCalendarAccess> requestAccess(std::function<bool()> canPrompt) = 0;
    // The prepared events of every calendar not skipped; runs off the main thread.
    virtual Task<DeviceCalendarBatch> events(std::int64_t fromMs, std::int64_t toMs, std::set<std::string> skipCalendars) = 0;
};

} // namespace pellomar
