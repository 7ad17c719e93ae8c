#pragma once

// The source of window.pellomarMac (Resources/scripts/pellomar-mac.js) with the web application's origin and
// the bridge's frame token written in.

#include "base/DeploymentConfig.h"

#include <string>
#include <string_view>

namespace pellomar::ToolsBridgePageScript {

std::string source(const DeploymentConfig& config, std::string_view frameToken);

} // namespace pellomar::ToolsBridgePageScript
