#include "bridge/ToolsBridgePageScript.h"

#include "base/Json.h"
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <stdexcept>

namespace pellomar::resources {
extern const char toolsBridgeScript[];
}

namespace pellomar::ToolsBridgePageScript {

namespace {

void fill(std::string& text, std::string_view placeholder, const std::string& value)
{
    const auto at = text.find(placeholder);
    if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos)
        throw std::logic_error("the bridge script must name each placeholder once");
    text.replace(at, placeholder.size(), value);
}

} // namespace

std::string source(const DeploymentConfig& config, std::string_view frameToken)
{
    std::string text = resources::toolsBridgeScript;
    fill(text, "__PELLOMAR_ORIGIN__", json::dump(Json(config.origin())));
    fill(text, "__PELLOMAR_FRAME_TOKEN__", json::dump(Json(std::string(frameToken))));
    fill(text, "__PELLOMAR_MESSAGE_CHECK__", ToolsBridgePolicy::pageMessageCheck());
    return text;
}

} // namespace pellomar::ToolsBridgePageScript
