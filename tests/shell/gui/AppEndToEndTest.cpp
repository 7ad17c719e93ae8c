// The whole application as a user meets it: the real recorder on a private sound server, the real bridge and
// upload client against the stand-in, the page's Minutes recorder driven from the studio window, the consent
// sheet and the quit confirmation answered by pressing their buttons.

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "base/SettingsStore.h"
#include "bridge/RecordingConsentSheet.h"
#include "bridge/ToolsBridge.h"
#include "platform/DockBadge.h"
#include "platform/WindowSheet.h"
#include "prompts/CallDetector.h"
#include "shell/Browser.h"
#include "shell/LeaveGuard.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "stores/MinutesRecordingStore.h"
#include "support/AudioCheck.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeFileMarker.h"
#include "support/FakeNotifier.h"
#include "support/FakePromptView.h"
#include "support/FakeStatusBar.h"
#include "support/FakeWorkspace.h"
#include "support/PrivatePulseServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;
using namespace apptest;

// Gives the value of the first header whose name matches, ignoring ASCII case as HTTP does. A
// missing header gives an empty string, the same as one sent empty.
std::string header(const StandIn::HeaderList& headers, const std::string& name)
{
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

// The query's items, decoded.
std::map<std::string, std::string> queryItems(const std::string& query)
{
    std::map<std::string, std::string> items;
    // The length -1 reads up to the terminating null. A name that occurs twice keeps its last
    // value.
    g_autoptr(GHashTable) table = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
    // A malformed query gives no table, and the empty map then makes the callers' lookups fall
    // back to their defaults.
    if (!table)
        return items;
    GHashTableIter iterator;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&iterator, table);
    // The strings belong to the table, which is released on return, so the map takes copies.
    while (g_hash_table_iter_next(&iterator, &key, &value))
        items[static_cast<const char*>(key)] = static_cast<const char*>(value);
    return items;
}

// The whole screen into the build folder, for a person to look at afterwards.
void screenshot(const std::string& name)
{
    // Found from the running executable, so the pictures land beside the binary whatever the
    // working directory is.
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    fs::create_directories(folder);
    const fs::path file = folder / name;
    EXPECT_EQ(std::system(("import -window root '" + file.string() + "'").c_str()), 0) << file;
}

// The fixture follows one application at a time. `app` only points at a StudioApp that lives in
// the test's body, so `app` and `page` have to be set again whenever another one takes over.
class AppEndToEndTest : public apptest::LiveCallFixture {
protected:
    AppEndToEndTest() : LiveCallFixture("pellomar-app-e2e") {}

    // Each take has a folder here named by its localId; the checks on disk rely on that.
    fs::path minutesRoot() const { return folder.path() / "MinutesRecordings"; }

    // The application the test drives.
    StudioApp* app = nullptr;

    // Looked up on each call, so it follows `app`; it needs an application with at least one
    // window.
    WebKitWebView* view() const { return app->windows().front()->browser().view(); }
    // The page of `app`: its consent sheet, its recorder's calls and their outcomes, signing in.
    std::optional<apptest::StudioPage> page;
};

// The user's actions are a list of steps handed to runSteps. A step that returns false has not
// happened yet, so waiting steps just report whether their condition holds. The steps note what
// they see and the checks follow once the application has quit.
TEST_F(AppEndToEndTest, PageRecordsAMinutesTakeSendsItThenQuitWhileRecordingAsksAndKeepsTheTake)
{
    const std::string endpoint = config.origin() + "/api/projects/P-1/minutes/recordings";
    // Declared outside the block because the relaunched application is compared with them after
    // the first one is gone.
    std::string secondID, secondClientID;
    std::uintmax_t secondBytes = 0;
    {
        StudioApp studio(application, config, environment());
        app = &studio;
        page.emplace(studio, config);

        // Each starting value fails its check below, so a step that never ran cannot pass for a
        // good result: -1, for one, lies outside the allowed 0 to 40.
        bool mutedWhileRecording = false, stillRecordingWhileAsked = false;
        std::size_t runningWindowsWhileAsked = 0;
        std::optional<std::string> quitQuestion;
        int quitQuestionOffCentre = -1;
        // Signing in is itself a list of steps, and the test's own are appended, so the recorder
        // is not called before the user is signed in.
        std::vector<std::function<bool()>> first = page->signIn();
        first.insert(first.end(), {
            [&] {
                pumpFor(300ms);
                screenshot("app-e2e-home.png");
                return true;
            },
            // The first take: the page asks, the sheet appears on the window, the user presses Record.
            [&] {
                // The first argument names the call: settled("start1") waits for its end, and
                // outcomes["start1"] then holds a "value" if the page's promise succeeded.
                page->call("start1", "window.plMinutesRecorder.start({projectCode: 'P-1'})");
                return true;
            },
            [&] {
                if (!page->sheet())
                    return false;
                pumpFor(300ms);
                screenshot("app-e2e-consent.png");
                return true;
            },
            [&] { return page->approve(); },
            [&] { return page->settled("start1"); },
            [&] { return studio.isRecording() && studio.webViewsMuted(); },
            after(2500ms, [&] {
                // Read before the stop, since the pages are unmuted once the recording ends. The
                // 2500 ms before it give the take the length that the checks for more than 2.0
                // seconds need.
                mutedWhileRecording = webkit_web_view_get_is_muted(view());
                page->call("stop1", "window.plMinutesRecorder.stop()");
            }),
            [&] { return page->settled("stop1"); },
            [&] {
                // A failed stop gives no id to upload. Moving on rather than waiting lets the run
                // reach its end, where the check of "stop1" prints what the page got.
                if (!page->outcomes["stop1"].contains("value"))
                    return true; // reported below
                const std::string id = page->outcomes["stop1"]["value"].value("localId", "");
                page->call("upload1", "window.plMinutesRecorder.upload('" + id + "', '" + endpoint + "')");
                return true;
            },
            [&] { return !page->outcomes["stop1"].contains("value") || page->settled("upload1"); },
            // The second take, still running when the user quits.
            [&] {
                // Waits for the first take to be wound up, sound included, so that the second
                // starts from an idle recorder.
                if (studio.isRecording() || studio.webViewsMuted())
                    return false;
                page->call("start2", "window.plMinutesRecorder.start({projectCode: 'P-1'})");
                return true;
            },
            [&] { return page->sheet() != nullptr; },
            [&] { return page->approve(); },
            [&] { return page->settled("start2"); },
            [&] {
                // Asks the page's side of the recorder too, to compare its state and id with what
                // the second start returned.
                page->call("status2", "window.plMinutesRecorder.status()");
                return true;
            },
            [&] { return page->settled("status2"); },
            after(1500ms, [&] { application->activate_action("quit"); }),
            [&] { return shownDialogs().size() == 1; },
            // The application waits for the answer: it does not quit meanwhile, and the take goes on.
            after(500ms, [&] {
                // The take has run through the 1500 ms before the quit and these 500 ms, about 2
                // seconds in all, hence the later bounds of 1.5.
                stillRecordingWhileAsked = studio.isRecording();
                runningWindowsWhileAsked = studio.windows().size();
                g_autofree gchar* text = nullptr;
                // The property comes back as a copy that the caller frees, which g_autofree does.
                g_object_get(shownDialogs().front(), "text", &text, nullptr);
                if (text)
                    quitQuestion = text;
                GtkWindow* asked = GTK_WINDOW(shownDialogs().front());
                int x = 0, y = 0, width = 0, height = 0;
                gtk_window_get_position(asked, &x, &y);
                gtk_window_get_size(asked, &width, &height);
                // The monitor's own x and y count as well, because a monitor need not begin at 0,
                // 0.
                GdkRectangle screen{};
                gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                                           gtk_widget_get_window(GTK_WIDGET(asked))),
                                         &screen);
                // Compares the two centres and keeps the worse axis. A dialog 400 wide at x 700 on
                // a monitor 1920 wide has its centre at 900 against 960, so it is 60 off and would
                // fail.
                quitQuestionOffCentre = std::max(std::abs(x + width / 2 - (screen.x + screen.width / 2)),
                                                 std::abs(y + height / 2 - (screen.y + screen.height / 2)));
                screenshot("app-e2e-quit.png");
            }),
            [&] {
                // The button is looked up by its response and clicked, so the answer takes the
                // same way as a user's press.
                GtkWidget* confirm =
                    gtk_dialog_get_widget_for_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
                if (!confirm)
                    return false;
                gtk_button_clicked(GTK_BUTTON(confirm));
                return true;
            },
        });
        // The count equals the list's size only if every step was done: a quit that came too
        // early, or the time limit, leaves it short.
        EXPECT_EQ(runSteps(application, first, 180s), first.size()) << "the quit ends the run";

        // Fatal, because the checks that follow read from this value; the page's outcome is
        // printed instead.
        ASSERT_TRUE(page->outcomes["start1"].contains("value")) << page->outcomes["start1"].dump();
        EXPECT_TRUE(mutedWhileRecording) << "the output's sound is recorded: the pages are muted";

        // The first take went to the stand-in as one part, with its identity and the signed-in user's cookie.
        const Json stopped = page->outcomes["stop1"]["value"];
        // A failed stop leaves null here, which is not an object, so the test ends before fields
        // are read from it.
        ASSERT_TRUE(stopped.is_object()) << page->outcomes["stop1"].dump();
        const std::string firstID = page->outcomes["start1"]["value"].value("localId", "");
        EXPECT_EQ(stopped.value("localId", ""), firstID);
        EXPECT_GT(stopped.value("durationSeconds", 0.0), 2.0);
        EXPECT_EQ(stopped.value("playable", false), true);
        // Both sides are parsed into nlohmann::json, whose objects compare equal whatever the
        // order of their keys.
        EXPECT_EQ(nlohmann::json::parse(page->outcomes["upload1"].dump()),
                  nlohmann::json::parse(R"({"value": {"ok": true, "recording": {"id": "rec-1"}}})"));
        const auto uploads = routes->uploads();
        // Fatal, since the next line takes the first element.
        ASSERT_EQ(uploads.size(), 1u);
        const auto& part = uploads[0];
        EXPECT_EQ(part.path, "/api/projects/P-1/minutes/recordings");
        EXPECT_TRUE(part.complete);
        const auto query = queryItems(part.query);
        const std::string meetingDate = stopped.value("meetingDate", "");
        // The defaults differ on purpose: an id missing on both sides compares "" with "?" and
        // fails.
        EXPECT_EQ(query.count("clientRecordingId") ? query.at("clientRecordingId") : "",
                  stopped.value("clientRecordingId", "?"));
        EXPECT_EQ(query.count("noteDate") ? query.at("noteDate") : "", meetingDate);
        EXPECT_EQ(query.count("name") ? query.at("name") : "", "meeting-" + meetingDate + ".m4a");
        // Three counts have to agree: the size announced in the query, the bytes that arrived in
        // the body and the size the recorder gave the page at the stop.
        EXPECT_EQ(query.count("bytes") ? query.at("bytes") : "", std::to_string(part.bodyBytes));
        EXPECT_EQ(part.bodyBytes, stopped.value("bytes", std::uint64_t{0}));
        // The page named only a project when it started the take, so there is no note to attach it
        // to.
        EXPECT_FALSE(query.count("noteId")) << part.query;
        EXPECT_EQ(header(part.headers, "Origin"), config.origin());
        EXPECT_NE(header(part.headers, "Cookie").find(std::string(MinutesRoutes::cookieName) + "="), std::string::npos)
            << "sent as the user the gateway signed in";
        // What arrived is the recording: the microphone's 440 Hz and the call's 1000 Hz, each mixed at half.
        const double sent = audiocheck::probeRecordingFormat(part.file);
        // The tone checks leave out the first half second and the last full one. With 2.5 seconds
        // sent they cover 0.5 to 1.5; anything above 2.0 leaves more than half a second to
        // measure.
        EXPECT_GT(sent, 2.0);
        // Whole seconds, as the recorder measured the part.
        EXPECT_NEAR(std::stod(query.count("duration") ? query.at("duration") : "0"), sent, 1.0) << part.query;
        const auto samples = audiocheck::decode(part.file);
        EXPECT_GT(audiocheck::meanAmplitude(samples, 440, 0.5, sent - 1.0), 0.1);
        EXPECT_GT(audiocheck::meanAmplitude(samples, 1000, 0.5, sent - 1.0), 0.1);
        // 700 Hz lies between the two tones, so noise or distortion in the mix would show here;
        // the bound is a fifth of what each tone must reach.
        EXPECT_LT(audiocheck::meanAmplitude(samples, 700, 0.5, sent - 1.0), 0.02) << "energy where neither tone is";
        // With an empty id the next path would be the recordings folder itself, and its check
        // would say nothing about the take.
        EXPECT_FALSE(firstID.empty());
        EXPECT_FALSE(fs::exists(minutesRoot() / firstID)) << "a sent take leaves nothing behind";

        // The second take: recording when the quit was asked for, asked about, and kept whole on disk.
        ASSERT_TRUE(page->outcomes["start2"].contains("value")) << page->outcomes["start2"].dump();
        // Saved now, because the page's outcomes are replaced together with `page` at the
        // relaunch.
        secondID = page->outcomes["start2"]["value"].value("localId", "");
        secondClientID = page->outcomes["start2"]["value"].value("clientRecordingId", "");
        EXPECT_EQ(page->outcomes["status2"]["value"].value("state", ""), "recording")
            << page->outcomes["status2"].dump();
        EXPECT_EQ(page->outcomes["status2"]["value"].value("localId", ""), secondID);
        EXPECT_TRUE(stillRecordingWhileAsked);
        EXPECT_EQ(runningWindowsWhileAsked, 1u);
        // The page holds no guard of its own: it is the application's recording that is asked about.
        const auto expectedQuestion =
            LeaveGuard::prompt(LeaveGuard::Action::quit, LeaveGuard::ProbeOutcome::clear, true);
        // Checked before it is dereferenced: the prompt is optional, and here the recording alone,
        // passed as true, has to produce one.
        ASSERT_TRUE(expectedQuestion);
        EXPECT_EQ(quitQuestion, expectedQuestion->message);
        EXPECT_TRUE(quitQuestionOffCentre >= 0 && quitQuestionOffCentre <= 40)
            << "the application's question is in the middle of the screen: " << quitQuestionOffCentre;
        // Confirming the quit also ended the recording, so the files read below no longer grow.
        EXPECT_FALSE(studio.isRecording());
        const auto kept = store->list(store->manifests());
        // Just the second take is left, as the first one's folder went with its upload.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].take.localId(), secondID);
        EXPECT_TRUE(kept[0].playable());
        EXPECT_GT(kept[0].duration(), 1.5);
        // The take is short enough to fit in its first segment, so this file's size stands for the
        // whole take in the comparisons after the relaunch.
        const fs::path segment = minutesRoot() / secondID / "segment-00000001.m4a";
        ASSERT_TRUE(fs::exists(segment));
        EXPECT_GT(audiocheck::probeRecordingFormat(segment), 1.5);
        EXPECT_EQ(routes->uploads().size(), 1u) << "the kept take waits for the page to send it";
        secondBytes = fs::file_size(segment);
    }

    // Launched again: the kept take is the page's to send, whole.
    auto again = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    // Built from the same configuration and environment, so it finds the recordings the first
    // application left on disk.
    StudioApp relaunched(again, config, environment());
    // The first application ended with the block above, so the old pointer must not be used any
    // more.
    app = &relaunched;
    // Replaces the page bound to the first application; its outcomes start empty.
    page.emplace(relaunched, config);
    std::vector<std::function<bool()>> run = page->signIn();
    run.insert(run.end(), {
        [&] {
            page->call("unsent", "window.plMinutesRecorder.listUnsent()");
            return true;
        },
        [&] { return page->settled("unsent"); },
        [&] {
            // Uses the id noted before the quit, so the upload succeeds only if the take kept its
            // identity on disk.
            page->call("upload2", "window.plMinutesRecorder.upload('" + secondID + "', '" + endpoint + "')");
            return true;
        },
        [&] { return page->settled("upload2"); },
        [&] {
            again->activate_action("quit"); // nothing at risk: quits at once
            return true;
        },
    });
    EXPECT_EQ(runSteps(again, run, 120s), run.size());
    const Json unsent = page->outcomes["unsent"]["value"];
    // Tests for an array first, since size() also counts an object's members, and is fatal because
    // the first element is read next.
    ASSERT_TRUE(unsent.is_array() && unsent.size() == 1) << page->outcomes["unsent"].dump();
    EXPECT_EQ(unsent[0].value("localId", ""), secondID);
    // The total listed for the page must equal the segment's size on disk, so nothing was lost or
    // added between the two launches.
    EXPECT_EQ(unsent[0].value("totalBytes", std::uintmax_t{0}), secondBytes);
    EXPECT_GT(unsent[0].value("durationSeconds", 0.0), 1.5);
    EXPECT_EQ(nlohmann::json::parse(page->outcomes["upload2"].dump()),
              nlohmann::json::parse(R"({"value": {"ok": true, "recording": {"id": "rec-2"}}})"));
    const auto uploads = routes->uploads();
    // The list still holds the first launch's upload at index 0, so the kept take is at index 1.
    ASSERT_EQ(uploads.size(), 2u);
    const auto query = queryItems(uploads[1].query);
    // The id given out when the take started still goes with it after the restart, so the server
    // sees the same recording.
    EXPECT_EQ(query.count("clientRecordingId") ? query.at("clientRecordingId") : "", secondClientID);
    EXPECT_EQ(uploads[1].bodyBytes, secondBytes);
    // The kept take's folder goes once it is sent, just as the first one's did.
    EXPECT_FALSE(fs::exists(minutesRoot() / secondID));
}

} // namespace
} // namespace pellomar
