/*
 * Checks how per-owner call prompt settings are read from and written to a settings store. The
 * tests put raw dictionaries into the store and read them back as settings, or update settings and
 * compare the stored dictionary. Both sides work on the same store, one key per owner.
 */
#include "prompts/CallPromptPreferences.h"

#include "base/Json.h"
#include "base/SettingsStore.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

const std::string alice = "a1b2c3";
const std::string bob = "ffee00";

class CallPromptPreferencesTest : public testing::Test {
protected:
    SettingsStore store{""};
    // Built from the store, so it must be declared after it.
    CallPromptPreferences preferences{store};
};

TEST_F(CallPromptPreferencesTest, DefaultsWithoutOwnerOrStoredValue)
{
    const CallPromptSettings defaults{true, {}, std::nullopt};
    EXPECT_EQ(preferences.value(std::nullopt), defaults);
    EXPECT_EQ(preferences.value(alice), defaults);

    // Without an owner there is nowhere to save, so the callback must not even run and no key with
    // an empty owner part may appear.
    bool changed = false;
    preferences.update(std::nullopt, [&](CallPromptSettings& s) { changed = true; s.isEnabled = false; });
    EXPECT_FALSE(changed);
    EXPECT_FALSE(store.contains("minutes.callPrompts."));
    EXPECT_EQ(preferences.value(std::nullopt), defaults);
}

TEST_F(CallPromptPreferencesTest, UpdateWritesTheWholeDictionaryPerOwner)
{
    // Seeded with a key the settings do not know. The next update rewrites the whole dictionary,
    // so "stray" disappears while the known values survive.
    store.setDictionary("minutes.callPrompts." + alice, Json{{"off", false}, {"stray", 1}, {"lastProjectCode", "P-7"}});
    preferences.update(alice, [](CallPromptSettings& s) { s.ignoredApps.insert("us.zoom.xos"); });
    preferences.update(alice, [](CallPromptSettings& s) { s.ignoredApps.insert("com.apple.FaceTime"); });
    preferences.update(bob, [](CallPromptSettings& s) { s.isEnabled = false; });

    // The apps come out sorted because they are kept in a set, although Zoom was added first.
    EXPECT_EQ(store.dictionaryValue("minutes.callPrompts." + alice),
              (Json{{"off", false}, {"ignoredApps", {"com.apple.FaceTime", "us.zoom.xos"}}, {"lastProjectCode", "P-7"}}));
    EXPECT_EQ(preferences.value(bob), (CallPromptSettings{false, {}, std::nullopt}));
    EXPECT_TRUE(preferences.value(alice).isEnabled);

    // An empty project code removes its key instead of storing a null.
    preferences.update(alice, [](CallPromptSettings& s) { s.lastProjectCode.reset(); });
    EXPECT_EQ(store.dictionaryValue("minutes.callPrompts." + alice),
              (Json{{"off", false}, {"ignoredApps", {"com.apple.FaceTime", "us.zoom.xos"}}}));
}

TEST_F(CallPromptPreferencesTest, ReadsEachFieldTolerantly)
{
    struct Case {
        const char* name;
        Json stored;
        CallPromptSettings expected;
    };
    const std::vector<Case> cases{
        {"all fields", Json{{"off", true}, {"ignoredApps", {"us.zoom.xos", "com.google.Chrome", "us.zoom.xos"}}, {"lastProjectCode", "A1"}},
         {false, {"com.google.Chrome", "us.zoom.xos"}, "A1"}},
        {"off as a string, a number among the apps", Json{{"off", "true"}, {"ignoredApps", {"us.zoom.xos", 1}}, {"lastProjectCode", "A1"}},
         {true, {}, "A1"}},
        {"off as a number, apps as a string, code as a number", Json{{"off", 1}, {"ignoredApps", "us.zoom.xos"}, {"lastProjectCode", 5}},
         {true, {}, std::nullopt}},
        {"not a dictionary", Json("off"), {true, {}, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case is stored as a plain string under the same key, to show that a value that
        // is not a dictionary reads as defaults.
        if (c.stored.is_object())
            store.setDictionary("minutes.callPrompts." + alice, c.stored);
        else
            store.setString("minutes.callPrompts." + alice, c.stored.get<std::string>());
        EXPECT_EQ(preferences.value(alice), c.expected);
    }
}

} // namespace
} // namespace pellomar
