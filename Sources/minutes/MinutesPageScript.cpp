/*
 * Turns the embedded recorder script into page-ready text by filling its six placeholders one
 * after another in a private copy.
 */
#include "minutes/MinutesPageScript.h"

#include "base/Json.h"
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <stdexcept>

namespace pellomar::resources {
extern const char minutesRecorderScript[];
}

namespace pellomar::MinutesPageScript {

namespace {

void fill(std::string& text, std::string_view placeholder, const std::string& value)
{
    // A placeholder that is missing or repeated throws, so a changed script cannot go out half
    // filled; a value filled in earlier that contained a later placeholder would also count as a
    // repeat.
    const auto at = text.find(placeholder);
    if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos)
        throw std::logic_error("the Minutes page script must name each placeholder once");
    text.replace(at, placeholder.size(), value);
}

} // namespace

std::string source(const DeploymentConfig& config, std::string_view frameToken, const Timers& timers)
{
    std::string text = resources::minutesRecorderScript;
    // Dumping as JSON brings its own quotes and escapes, whereas the timers go in as bare numbers,
    // 120000 for the default call timeout.
    fill(text, "__PELLOMAR_ORIGIN__", json::dump(Json(config.origin())));
    fill(text, "__PELLOMAR_FRAME_TOKEN__", json::dump(Json(std::string(frameToken))));
    fill(text, "__PELLOMAR_CALL_TIMEOUT_MS__", std::to_string(timers.callTimeout.count()));
    fill(text, "__PELLOMAR_UPLOAD_TIMEOUT_MS__", std::to_string(timers.uploadTimeout.count()));
    fill(text, "__PELLOMAR_POLL_DELAY_MS__", std::to_string(timers.pollDelay.count()));
    fill(text, "__PELLOMAR_MESSAGE_CHECK__", ToolsBridgePolicy::pageMessageCheck());
    return text;
}

} // namespace pellomar::MinutesPageScript
