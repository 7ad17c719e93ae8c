#pragma once

// A calendar reader with a fixed access state and a fixed batch of events; it records the ranges it was asked for.

#include "studio/DeviceCalendarReading.h"

#include <set>
#include <utility>
#include <vector>

namespace pellomar {

class FakeCalendarReader final : public DeviceCalendarReading {
public:
    DeviceCalendarAccess accessState = DeviceCalendarAccess::granted;
    DeviceCalendarBatch batch;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

    Task<DeviceCalendarAccess> access() override { co_return accessState; }
    Task<DeviceCalendarAccess> requestAccess(std::function<bool()>) override { co_return accessState; }
    Task<DeviceCalendarBatch> events(std::int64_t fromMs, std::int64_t toMs, std::set<std::string>) override
    {
        ranges.emplace_back(fromMs, toMs);
        co_return batch;
    }
};

} // namespace pellomar
