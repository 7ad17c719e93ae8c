// The calendar road: the page's calendar reads, through the calendar coordinator.

#include "bridge/ToolsBridge.h"

#include "studio/DeviceCalendarCoordinator.h"

#include <unicode/timezone.h>

#include <memory>

namespace pellomar {

// A null caller leaves identity empty, so the coordinator receives no identity instead of one
// built from null.
void ToolsBridge::submitCalendarRead(DeviceCalendarRequest request, const void* caller, ReplyHandler reply)
{
    std::optional<DeviceCalendarCaller> identity;
    if (caller)
        identity.emplace(caller);
    // Copied out before request is moved into submit; the reply handler needs the value later,
    // when request no longer holds it.
    auto skipCalendars = request.skipCalendars;
    deviceCalendar_->submit(
        std::move(request), identity,
        [reply = std::move(reply), skipCalendars](const DeviceCalendarCoordinator::Outcome& outcome) {
            if (const auto* failure = std::get_if<DeviceCalendar::Failure>(&outcome)) {
                reply(std::nullopt, failure->what());
                return;
            }
            const auto& success = std::get<DeviceCalendarCoordinator::Success>(outcome);
            // createDefault hands over a new object, which the unique_ptr frees after the reply.
            // The zone is the one in force when the outcome arrives.
            std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
            reply(DeviceCalendar::reply(success.access, success.batch, skipCalendars, *zone), std::nullopt);
        });
}

void ToolsBridge::cancelDeviceCalendarReads(const void* webView)
{
    // A null webView is passed on as no caller at all, not as a caller whose identity is null.
    deviceCalendar_->cancel(webView ? std::optional<DeviceCalendarCaller>(DeviceCalendarCaller(webView))
                                    : std::nullopt);
}

} // namespace pellomar
