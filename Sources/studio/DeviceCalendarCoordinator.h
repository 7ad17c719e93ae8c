#pragma once

// Stands between the page's calendar requests and the calendar reader, on the main thread: bounds how many
// reads may wait, resolves access once for all reads waiting at the same time (prompting at most once, and
// only while a waiting read allows it), runs one event fetch at a time with at most one read per web view
// queued behind it, drops reads a newer read of the same web view has overtaken, and ends every read exactly
// once, with a failure when its time-out passes first.

#include "studio/DeviceCalendar.h"
#include "studio/DeviceCalendarReading.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace pellomar {

class DeviceCalendarCoordinator {
public:
    static constexpr std::size_t maxCalls = 32;
    static constexpr std::size_t maxCallsPerCaller = 8;
    static constexpr std::uint64_t defaultTimeoutNanoseconds = 110'000'000'000;

    struct Success {
        DeviceCalendarAccess access;
        DeviceCalendarBatch batch;
    };
    using Outcome = std::variant<Success, DeviceCalendar::Failure>;
    using Completion = std::function<void(const Outcome&)>;

    explicit DeviceCalendarCoordinator(std::shared_ptr<DeviceCalendarReading> reader,
                                       std::uint64_t timeoutNanoseconds = defaultTimeoutNanoseconds);
    ~DeviceCalendarCoordinator();
    DeviceCalendarCoordinator(const DeviceCalendarCoordinator&) = delete;
    DeviceCalendarCoordinator& operator=(const DeviceCalendarCoordinator&) = delete;

    // Calls `completion` exactly once on the main thread: before returning when refused as busy, else later.
    void submit(DeviceCalendarRequest request, std::optional<DeviceCalendarCaller> caller, Completion completion);
    // Ends every unsettled read of `caller` as cancelled.
    void cancel(const std::optional<DeviceCalendarCaller>& caller);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace pellomar
