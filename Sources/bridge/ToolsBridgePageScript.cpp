/*
 * Builds the page script by filling three placeholders in a copy of the embedded template. Origin
 * and frame token go in as JSON strings, so quotes or backslashes in them cannot end the literal
 * early.
 */
#include "bridge/ToolsBridgePageScript.h"

#include "base/Json.h"
#include "vocabulary/ToolsBridgePolicyPageValue.h"

namespace pellomar::resources {
extern const char toolsBridgeScript[];
}

namespace pellomar::ToolsBridgePageScript {

using ToolsBridgePolicy::fillPlaceholder;

std::string source(const DeploymentConfig& config, std::string_view frameToken)
{
    std::string text = resources::toolsBridgeScript;
    fillPlaceholder(text, "__PELLOMAR_ORIGIN__", json::dump(Json(config.origin())));
    fillPlaceholder(text, "__PELLOMAR_FRAME_TOKEN__", json::dump(Json(std::string(frameToken))));
    fillPlaceholder(text, "__PELLOMAR_MESSAGE_CHECK__", ToolsBridgePolicy::pageMessageCheck());
    return text;
}

} // namespace pellomar::ToolsBridgePageScript
