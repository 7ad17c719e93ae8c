#pragma once

#include <optional>
#include <set>
#include <string>

namespace pellomar {

// One owner's call-prompt settings.
struct CallPromptSettings {
    bool isEnabled = true;
    std::set<std::string> ignoredApps; // bundle ids that never lead to an offer
    std::optional<std::string> lastProjectCode;

    friend bool operator==(const CallPromptSettings&, const CallPromptSettings&) = default;
};

} // namespace pellomar
