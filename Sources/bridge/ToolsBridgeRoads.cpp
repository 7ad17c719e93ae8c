// Roads whose callees are not built yet: each answers the page's promise with the generic failure.

#include "bridge/ToolsBridge.h"

#include "studio/DeviceCalendar.h"

namespace pellomar {

namespace {
constexpr const char* toolFailed = "The Mac tools request couldn’t be completed.";
}

Task<Json> ToolsBridge::performStudioTool(const ToolRequest&)
{
    throw std::runtime_error("studio tools are not available");
    co_return Json();
}

void ToolsBridge::submitCalendarRead(DeviceCalendarRequest, const void*, ReplyHandler reply)
{
    reply(std::nullopt, toolFailed);
}

} // namespace pellomar
