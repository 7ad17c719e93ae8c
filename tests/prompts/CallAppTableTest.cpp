/*
 * Pins the rules that turn processes into call activities for known call applications. activity()
 * judges one process and merged() reduces the results to one per application. fallback() instead
 * estimates from the running and front applications, and detectionID() gives such estimates one
 * common id. linuxBundleID() maps an executable or Flatpak id to the bundle ids used as keys. Most
 * tests are tables of inputs and expected results, where an empty optional means that nothing is
 * reported.
 */
#include "prompts/CallAppTable.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

using CallAppTable::App;
using CallAppTable::Process;

// Stands for this application's own pid; a process with it in either of its first two numbers is
// left out.
constexpr std::int32_t own = 4242;

TEST(CallAppTableTest, PerProcessRule)
{
    struct Case {
        const char* name;
        Process process;
        bool input;
        std::optional<CallActivity> expected;
    };
    // The application's id decides when there is one, and the process's own id only when there is
    // none: us.zoom.xos under an unknown terminal gives nothing. A name alone identifies nothing.
    // A known application that is not capturing is still reported, with its microphone flag false.
    const std::vector<Case> cases{
        {"helper process reported under its browser",
         {700, 100, "com.google.Chrome.helper", "com.google.Chrome", "Google Chrome"}, true,
         CallActivity{"com.google.Chrome", "Google Chrome", true, false}},
        {"own bundle id when no application is found", {300, 300, "us.zoom.xos", std::nullopt, std::nullopt}, true,
         CallActivity{"us.zoom.xos", "Zoom", true, false}},
        {"application's name wins over the table's", {300, 300, std::nullopt, "org.mozilla.firefox", "Firefox ESR"},
         false, CallActivity{"org.mozilla.firefox", "Firefox ESR", false, false}},
        {"responsible application wins even when unknown", {300, 20, "us.zoom.xos", "org.gnome.Terminal", "Terminal"},
         true, std::nullopt},
        {"unknown application while capturing", {300, 300, "org.example.Recorder", std::nullopt, std::nullopt}, true,
         std::nullopt},
        {"no bundle id at all", {300, 300, std::nullopt, std::nullopt, "Zoom"}, true, std::nullopt},
        {"pid zero", {0, 100, "us.zoom.xos", std::nullopt, std::nullopt}, true, std::nullopt},
        {"negative pid", {-5, 100, "us.zoom.xos", std::nullopt, std::nullopt}, true, std::nullopt},
        {"this application", {own, own, "us.zoom.xos", std::nullopt, std::nullopt}, true, std::nullopt},
        {"started by this application", {900, own, "us.zoom.xos", "us.zoom.xos", std::nullopt}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // All rows share one check, so the trace names the row that failed, and EXPECT lets the
        // remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallAppTable::activity(c.process, own, c.input), c.expected);
    }
}

TEST(CallAppTableTest, MergeKeepsOnePerApplicationInAscendingOrder)
{
    // These pairs share a bundle id and differ in one field, so each result shows which duplicate
    // was kept.
    const CallActivity zoomOff{"us.zoom.xos", "Zoom", false, false};
    const CallActivity zoomOn{"us.zoom.xos", "Zoom", true, false};
    const CallActivity chrome{"com.google.Chrome", "Google Chrome", false, false};
    const CallActivity chromeRenamed{"com.google.Chrome", "Chrome 2", false, false};

    // A capturing process wins whichever comes first.
    EXPECT_EQ(CallAppTable::merged({zoomOn, chrome, zoomOff}), (std::vector<CallActivity>{chrome, zoomOn}));
    // Chrome comes last here and still leads the result, because the order follows the bundle id:
    // com.google.Chrome sorts before us.zoom.xos.
    EXPECT_EQ(CallAppTable::merged({zoomOff, zoomOn, chrome}), (std::vector<CallActivity>{chrome, zoomOn}));
    // Among non-capturing ones the later replaces the earlier.
    EXPECT_EQ(CallAppTable::merged({chrome, chromeRenamed}), (std::vector<CallActivity>{chromeRenamed}));
    EXPECT_TRUE(CallAppTable::merged({}).empty());
}

TEST(CallAppTableTest, EstimateRule)
{
    const App zoom{"us.zoom.xos", "zoom.us"};
    const App chrome{"com.google.Chrome", std::nullopt};
    const App editor{"org.example.Editor", "Editor"};
    // The generic estimate, used when a call seems likely but cannot be tied to an application.
    const CallActivity legacy{"legacy-call", "Call", true, true};
    struct Case {
        const char* name;
        bool input;
        std::vector<App> running;
        std::optional<App> front;
        std::optional<CallActivity> expected;
    };
    // An estimate needs running input and at least one known running application. It names the
    // front application only if that one is both known and running: with only chrome running and
    // zoom in front, the result is legacy. The name given by the system wins, and the table fills
    // in a missing one.
    const std::vector<Case> cases{
        {"input not running", false, {zoom}, zoom, std::nullopt},
        {"no known application running", true, {editor}, editor, std::nullopt},
        {"unknown application in front", true, {zoom, editor}, editor, legacy},
        {"nothing in front", true, {zoom}, std::nullopt, legacy},
        {"known application in front", true, {zoom, editor}, zoom, CallActivity{"us.zoom.xos", "zoom.us", true, true}},
        {"front application without a name", true, {chrome}, chrome,
         CallActivity{"com.google.Chrome", "Google Chrome", true, true}},
        {"known front application that is not running", true, {chrome}, zoom, legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallAppTable::fallback(c.input, c.running, c.front), c.expected);
    }
}

TEST(CallAppTableTest, DetectionIDOfEstimatesIsShared)
{
    // Only the last flag differs between these two. Because estimates share an id, a call keeps it
    // when another application comes to the front and the estimate changes its name.
    EXPECT_EQ((CallActivity{"us.zoom.xos", "Zoom", true, true}).detectionID(), "legacy-call");
    EXPECT_EQ((CallActivity{"us.zoom.xos", "Zoom", true, false}).detectionID(), "us.zoom.xos");
}

TEST(CallAppTableTest, LinuxIdentity)
{
    struct Case {
        std::string executable;
        std::optional<std::string> flatpak;
        std::optional<std::string> expected;
    };
    // A Flatpak id, when present, decides alone: bwrap with us.zoom.Zoom is found, while chrome
    // with an unknown id is not. Otherwise the executable must match exactly, including case, so
    // zoom is found and Zoom is not. Several executables may lead to one id, as firefox and
    // firefox-esr do.
    const std::vector<Case> cases{
        {"chrome", std::nullopt, "com.google.Chrome"},
        {"msedge", std::nullopt, "com.microsoft.edgemac"},
        {"firefox-esr", std::nullopt, "org.mozilla.firefox"},
        {"firefox", std::nullopt, "org.mozilla.firefox"},
        {"zoom", std::nullopt, "us.zoom.xos"},
        {"teams", std::nullopt, "com.microsoft.teams"},
        {"bwrap", "us.zoom.Zoom", "us.zoom.xos"},
        {"firefox", "org.mozilla.firefox", "org.mozilla.firefox"},
        {"chrome", "com.google.Chrome", "com.google.Chrome"},
        {"msedge", "com.microsoft.Edge", "com.microsoft.edgemac"},
        // A sandboxed application is known by its id alone, whatever its executable is called.
        {"chrome", "org.example.Imposter", std::nullopt},
        {"chromium", std::nullopt, std::nullopt},
        {"Zoom", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // Rows with no Linux form never match, not even by their own names.
        {"Safari", std::nullopt, std::nullopt},
        {"FaceTime", "com.apple.FaceTime", std::nullopt},
        {"Arc", "company.thebrowser.Browser", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable + " / " + c.flatpak.value_or("-"));
        EXPECT_EQ(CallAppTable::linuxBundleID(c.executable, c.flatpak), c.expected);
        // An id that is found must also be a key of names(), or the process would be identified
        // here and then have no entry in the table of known applications.
        if (c.expected) {
            EXPECT_TRUE(CallAppTable::names().contains(*c.expected));
        }
    }
}

} // namespace
} // namespace pellomar
