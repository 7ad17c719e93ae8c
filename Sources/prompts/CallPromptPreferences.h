#pragma once

#include "prompts/CallPromptSettings.h"

#include <functional>
#include <optional>
#include <string>

namespace pellomar {

class SettingsStore;

// Per-owner call-prompt settings in the user defaults, one dictionary per owner key under
// "minutes.callPrompts." + owner.
class CallPromptPreferences {
public:
    static constexpr const char* keyPrefix = "minutes.callPrompts.";

    explicit CallPromptPreferences(SettingsStore& defaults);

    // The owner's settings; the defaults without an owner or when nothing usable is stored.
    CallPromptSettings value(const std::optional<std::string>& owner) const;
    // Read, change, and write back the whole dictionary; nothing at all without an owner.
    void update(const std::optional<std::string>& owner, const std::function<void(CallPromptSettings&)>& change) const;

private:
    SettingsStore* defaults_;
};

} // namespace pellomar
