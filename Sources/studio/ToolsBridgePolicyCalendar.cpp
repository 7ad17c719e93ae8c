// The page's device calendar request.

#include "studio/ToolsBridgePolicyStudio.h"

#include "base/Unicode.h"

namespace pellomar::ToolsBridgePolicy {

// Each rule returns nothing at once, so a request is built only when the whole payload passes.
std::optional<DeviceCalendarRequest> deviceCalendarRequest(const Json& payload)
{
    const std::optional<std::int64_t> fromMs = strictInt64(json::member(payload, "fromMs"));
    const std::optional<std::int64_t> toMs = strictInt64(json::member(payload, "toMs"));
    // The range must not be empty, and both limits themselves are allowed. The span is subtracted
    // last, once both ends are known to lie within the calendar limits.
    if (!fromMs || !toMs || *fromMs < DeviceCalendar::earliestMs || *fromMs >= *toMs
        || *toMs > DeviceCalendar::latestMs || *toMs - *fromMs > DeviceCalendar::maxSpanMs)
        return std::nullopt;

    // There is no default: a payload without a Boolean "ask" is refused.
    const std::optional<bool> ask = json::asBool(json::member(payload, "ask"));
    if (!ask)
        return std::nullopt;

    std::set<std::string> skipNames;
    const json::JsonMember skip = json::member(payload, "skipCalendars");
    if (skip.hasValue()) {
        // Entries are counted before the set drops duplicates, so repeated names use up the limit
        // too.
        if (!skip->is_array() || skip->size() > DeviceCalendar::maxSkipCalendars)
            return std::nullopt;
        for (const Json& entry : *skip) {
            if (!entry.is_string())
                return std::nullopt;
            const std::string& name = entry.get_ref<const std::string&>();
            // The length limit counts graphemes, not bytes, so accented names are not cut short.
            if (unicode::graphemeCount(name) > DeviceCalendar::maxCalendarName)
                return std::nullopt;
            skipNames.insert(name);
        }
    }
    return DeviceCalendarRequest{*fromMs, *toMs, *ask, DeviceCalendar::effectiveSkipCalendars(skipNames)};
}

} // namespace pellomar::ToolsBridgePolicy
