/*
 * Translates one owner's settings to and from a JSON dictionary in the settings store. Nothing is
 * cached here: a read parses the stored dictionary again, and an update is such a read, the
 * caller's change and a write.
 */
#include "prompts/CallPromptPreferences.h"

#include "base/Json.h"
#include "base/SettingsStore.h"

namespace pellomar {

CallPromptPreferences::CallPromptPreferences(SettingsStore& defaults) : defaults_(&defaults) {}


CallPromptSettings CallPromptPreferences::value(const std::optional<std::string>& owner) const
{
    CallPromptSettings settings;
    if (!owner)
        return settings;
    const std::optional<Json> stored = defaults_->dictionaryValue(keyPrefix + *owner);
    if (!stored)
        return settings;
    // Each field falls back to its default on its own when its entry has another type.
    if (const std::optional<bool> off = json::asBool(json::member(*stored, "off")))
        settings.isEnabled = !*off;
    // Duplicates in the stored list collapse, because the target is a set.
    if (const auto ignored = json::asStringList(json::member(*stored, "ignoredApps")))
        settings.ignoredApps.insert(ignored->begin(), ignored->end());
    settings.lastProjectCode = json::asString(json::member(*stored, "lastProjectCode"));
    return settings;
}

void CallPromptPreferences::update(const std::optional<std::string>& owner,
                                   const std::function<void(CallPromptSettings&)>& change) const
{
    if (!owner)
        return;
    CallPromptSettings settings = value(owner);
    change(settings);
    // Built from empty, so an update drops stored entries other than the three written here.
    Json stored = Json::object();
    // Stored inverted, so a dictionary without this entry reads back as enabled, the same as the
    // default.
    stored["off"] = !settings.isEnabled;
    stored["ignoredApps"] = Json::array();
    for (const std::string& app : settings.ignoredApps) // a std::set iterates in ascending order
        stored["ignoredApps"].push_back(app);
    // Left out when unset, which also removes a code stored earlier.
    if (settings.lastProjectCode)
        stored["lastProjectCode"] = *settings.lastProjectCode;
    defaults_->setDictionary(keyPrefix + *owner, stored);
}

} // namespace pellomar
