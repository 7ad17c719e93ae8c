/*
 * Runs the extension install command against folders in a temporary data home, with a real GTK
 * window and a main loop that the tests pump themselves. Most tests answer the command's questions
 * through a scripted dialogs object, then compare its outcome or exception text with the files on
 * disk and the questions asked. One busy flag lives in the fixture and is handed to each run, so
 * it shows whether a run is still open. The last test bypasses the command and drives the GTK
 * dialogs directly, answering them with dialog responses.
 */
#include "studio/ExtensionInstallCommand.h"

#include "base/async/Continuation.h"
#include "base/async/Spawn.h"
#include "platform/WindowSheet.h"
#include "studio/SketchUpInstaller.h"
#include "support/StudioZipFixture.h"
#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = ExtensionInstall::Outcome;

// Dialogs the test answers; the chooser can be held open until the test lets it go.
class ScriptedDialogs final : public ExtensionInstallDialogs {
public:
    // An empty value plays the user cancelling the chooser.
    std::optional<fs::path> archive;
    // An index into the list the command offers, so the default 0 takes the first entry; an empty
    // value cancels.
    std::optional<std::size_t> version = 0;
    bool holdChooser = false;
    // Filled only when holdChooser is set. The held run cannot finish until the test resumes this
    // with a path or with nothing.
    Continuation<std::optional<fs::path>> heldChooser;

    int choosers = 0;
    std::vector<std::vector<std::string>> versionLists;
    std::vector<std::string> archiveNames;
    int successes = 0;

    Task<std::optional<fs::path>> chooseArchive(GtkWindow*) override
    {
        // Counted before any suspension, so a chooser that is still held open already counts as
        // shown.
        ++choosers;
        if (holdChooser)
            co_return co_await withContinuation<std::optional<fs::path>>(
                [this](Continuation<std::optional<fs::path>> c) { heldChooser = std::move(c); });
        co_return archive;
    }
    Task<std::optional<std::size_t>> chooseVersion(GtkWindow*, std::string name, std::vector<std::string> versions) override
    {
        archiveNames.push_back(name);
        versionLists.push_back(versions);
        co_return version;
    }
    Task<void> showInstalled(GtkWindow*) override
    {
        ++successes;
        co_return;
    }
};

// Shared by the test and the coroutine that drives the command. A run that throws leaves outcome
// empty and puts its message in error, which lets a test tell a refusal by exception from a
// cancelled or busy outcome.
struct InstallRun {
    bool done = false;
    std::optional<Outcome> outcome;
    std::string error;
};

class ExtensionInstallCommandTest : public testing::Test {
protected:
    // gtk_init_check reports a missing display instead of ending the process, so the suite fails
    // with the hint below.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

    void SetUp() override
    {
        // GTK owns the toplevel it creates. The extra reference keeps this pointer valid until
        // TearDown has destroyed the window and released it.
        window = GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
        gtk_window_set_default_size(window, 800, 600);
        gtk_widget_show_all(GTK_WIDGET(window));
        // The command answers busy for a window that is not showing, so no test may start before
        // this holds.
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        // Only the two plain years are expected in the offered lists. The Beta folder is complete,
        // yet its name must keep it out.
        for (const char* version : {"SketchUp 2023", "SketchUp 2024", "SketchUp 2024 Beta"})
            fs::create_directories(dataHome() / version / "SketchUp" / "Plugins");
        // The next decoys must stay out of the lists as well: another program's folder, a 2022
        // without Plugins, and a 2021 whose Plugins is a file rather than a folder.
        fs::create_directories(dataHome() / "Other App" / "SketchUp" / "Plugins");
        fs::create_directories(dataHome() / "SketchUp 2022" / "SketchUp");
        fs::create_directories(dataHome() / "SketchUp 2021" / "SketchUp");
        studiotest::writeStudioFile(dataHome() / "SketchUp 2021" / "SketchUp" / "Plugins", "");
        dialogs.archive = temp.path() / "pl_elevations.rbz";
        studiotest::writeStudioFile(*dialogs.archive, studiotest::buildStudioZip(studiotest::studioExtensionEntries()));
    }

    void TearDown() override
    {
        // Destroying drops GTK's own hold on the window and the unref drops the one taken in
        // SetUp. The short pump lets events still queued for the window run before the next test.
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
        pumpFor(20ms);
    }

    fs::path dataHome() const { return temp.path() / "share"; }
    fs::path plugins(const char* version) const { return dataHome() / version / "SketchUp" / "Plugins"; }

    // Returns without waiting for the end. The run works on this fixture's flag and dialogs, so a
    // test that starts one must see it done before it returns.
    std::shared_ptr<InstallRun> start(GtkWindow* on)
    {
        auto run = std::make_shared<InstallRun>();
        // The lambda captures nothing and takes its state as parameters, because parameters are
        // kept in the coroutine frame, while captures would die with the lambda object when start
        // returns.
        auto drive = [](std::shared_ptr<InstallRun> run, Task<Outcome> task) -> Task<void> {
            try {
                run->outcome = co_await std::move(task);
            } catch (const std::exception& failure) {
                run->error = failure.what();
            }
            // Set last, after success and failure alike, so whoever sees done can read outcome and
            // error.
            run->done = true;
        };
        spawn(drive(run, ExtensionInstall::run(on, isInstalling, dataHome(), winePrefix, dialogs)));
        return run;
    }
    std::shared_ptr<InstallRun> finish(GtkWindow* on)
    {
        auto run = start(on);
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
        EXPECT_TRUE(pumpUntil([&] { return run->done; }));
        return run;
    }

    TemporaryFolder temp;
    // Empty unless a test sets it, which leaves the data home as the only place to find versions.
    std::optional<fs::path> winePrefix;
    GtkWindow* window = nullptr;
    // Outlives the single run, so a flag left set would make the next run in the same test answer
    // busy.
    bool isInstalling = false;
    ScriptedDialogs dialogs;
};

TEST_F(ExtensionInstallCommandTest, NewestVersionFirstAndInstalledIntoTheChosenOne)
{
    // The list is newest first, 2024 then 2023, so index 1 must install into 2023 and leave 2024
    // empty. An installer that ignored the choice or sorted the other way would fill the wrong
    // folder.
    dialogs.version = 1;
    auto run = finish(window);
    ASSERT_EQ(run->outcome, Outcome::installed) << run->error;
    EXPECT_EQ(dialogs.versionLists, (std::vector<std::vector<std::string>>{{"SketchUp 2024", "SketchUp 2023"}}));
    EXPECT_EQ(dialogs.archiveNames, std::vector<std::string>{"pl_elevations.rbz"});
    EXPECT_TRUE(fs::exists(plugins("SketchUp 2023") / "pl_elevations.rb"));
    EXPECT_TRUE(fs::is_empty(plugins("SketchUp 2024")));
    EXPECT_EQ(dialogs.successes, 1);
    EXPECT_FALSE(isInstalling);
}

TEST_F(ExtensionInstallCommandTest, OffersSketchUpUnderWineInTheUsersPrefix)
{
    const fs::path home = temp.path() / "home";
    winePrefix = ExtensionInstall::userWinePrefix(nullptr, home);
    ASSERT_EQ(winePrefix, home / ".wine");
    const fs::path roaming = *winePrefix / "drive_c/users/studio/AppData/Roaming/SketchUp";
    fs::create_directories(roaming / "SketchUp 2025/SketchUp/Plugins");
    fs::create_directories(roaming / "SketchUp 2025 Beta/SketchUp/Plugins");
    // Links below the prefix refuse, as below the data home: a linked version and a linked user.
    fs::create_directories(temp.path() / "elsewhere/SketchUp 2026/SketchUp/Plugins");
    fs::create_directory_symlink(temp.path() / "elsewhere/SketchUp 2026", roaming / "SketchUp 2026");
    fs::create_directories(temp.path() / "other-user/AppData/Roaming/SketchUp/SketchUp 2027/SketchUp/Plugins");
    fs::create_directory_symlink(temp.path() / "other-user", *winePrefix / "drive_c/users/linked");

    // Versions from both places are merged into one newest-first list: 2025 from the Wine prefix,
    // then 2024 and 2023 from the data home. Index 0 therefore installs below the prefix.
    dialogs.version = 0;
    auto run = finish(window);
    ASSERT_EQ(run->outcome, Outcome::installed) << run->error;
    EXPECT_EQ(dialogs.versionLists,
              (std::vector<std::vector<std::string>>{{"SketchUp 2025", "SketchUp 2024", "SketchUp 2023"}}));
    EXPECT_TRUE(fs::exists(roaming / "SketchUp 2025/SketchUp/Plugins/pl_elevations.rb"));
    EXPECT_TRUE(fs::is_directory(roaming / "SketchUp 2025/SketchUp/Plugins/pl_elevations"));
    EXPECT_TRUE(fs::is_empty(plugins("SketchUp 2024")));

    // $WINEPREFIX names the prefix; a relative one names none.
    EXPECT_EQ(ExtensionInstall::userWinePrefix("/srv/wine", home), fs::path("/srv/wine"));
    EXPECT_EQ(ExtensionInstall::userWinePrefix("", home), home / ".wine");
    EXPECT_EQ(ExtensionInstall::userWinePrefix("wine", home), std::nullopt);
}

TEST_F(ExtensionInstallCommandTest, StopsWithoutInstallingAndClearsTheFlag)
{
    // An empty outcome means the run must throw, with error as its message. The chooser count
    // shows how far it got: 0 means it stopped before asking for a file.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<Outcome> outcome;
        std::string error;
        int choosers;
    };
    // The order matters. The third case overwrites the archive on disk and the last deletes the
    // version folders, and the loop undoes neither. The last case still works because it fails
    // before any archive is chosen.
    const std::vector<Case> cases{
        {"chooser cancelled", [&] { dialogs.archive.reset(); }, Outcome::cancelled, "", 1},
        {"version cancelled", [&] { dialogs.version.reset(); }, Outcome::cancelled, "", 1},
        {"hostile archive",
         [&] {
             // The first entry is harmless and the second climbs out of the target folder. The
             // whole archive must be refused, so not even the first entry may reach a Plugins
             // folder.
             studiotest::writeStudioFile(*dialogs.archive,
                                         studiotest::buildStudioZip({{"pl_elevations.rb", "x"}, {"../evil.rb", "x"}}));
         },
         std::nullopt, "Choose an Pellomar Zidodedudu .rbz from the studio.", 1},
        {"no SketchUp version",
         [&] {
             // What remains is the Beta folder and the decoys, which must not count as a usable
             // version.
             for (const char* version : {"SketchUp 2023", "SketchUp 2024"})
                 fs::remove_all(dataHome() / version);
         },
         std::nullopt, "Open SketchUp once to create its Plugins folder, then try again.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied before arrange, which may clear the path; the end of the loop puts it back for
        // the next case.
        const auto archive = dialogs.archive;
        c.arrange();
        dialogs.choosers = 0;
        dialogs.successes = 0;
        auto run = finish(window);
        EXPECT_EQ(run->outcome, c.outcome);
        EXPECT_EQ(run->error, c.error);
        EXPECT_EQ(dialogs.choosers, c.choosers);
        EXPECT_EQ(dialogs.successes, 0);
        EXPECT_FALSE(isInstalling);
        // A missing folder passes because the last case deletes both. Where the folder exists it
        // must be empty, so a stopped run leaves nothing half installed.
        for (const char* version : {"SketchUp 2023", "SketchUp 2024"})
            EXPECT_TRUE(!fs::exists(plugins(version)) || fs::is_empty(plugins(version)));
        dialogs.archive = archive;
        dialogs.version = 0;
    }
}

TEST_F(ExtensionInstallCommandTest, GateRefusesWhileRunningAndOnUnusableWindows)
{
    dialogs.holdChooser = true;
    auto first = start(window);
    // The conditional turns the continuation's truth test into a plain bool for the lambda to
    // return.
    ASSERT_TRUE(pumpUntil([&] { return dialogs.heldChooser ? true : false; }));
    EXPECT_TRUE(isInstalling);
    // The gate must answer before any dialog. A second run that got through would ask for a file,
    // raise the count to 2 and be held as well.
    auto second = finish(window);
    EXPECT_EQ(second->outcome, Outcome::busy);
    EXPECT_EQ(dialogs.choosers, 1);
    // The refused run must leave the flag alone, as it belongs to the first run.
    EXPECT_TRUE(isInstalling);
    dialogs.heldChooser.resume(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return first->done; }));
    EXPECT_EQ(first->outcome, Outcome::cancelled);
    EXPECT_FALSE(isInstalling);

    dialogs.holdChooser = false;
    EXPECT_EQ(finish(nullptr)->outcome, Outcome::busy);
    GtkWidget* other = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK, "Quit?");
    // A sheet already attached to the window is enough for a refusal, even though no install is
    // running.
    WindowSheet::begin(window, GTK_WINDOW(other));
    EXPECT_EQ(finish(window)->outcome, Outcome::busy);
    // The sheet has to go before the window is hidden, so that the next refusal comes from the
    // hidden window alone.
    gtk_widget_destroy(other);
    gtk_widget_hide(GTK_WIDGET(window));
    EXPECT_EQ(finish(window)->outcome, Outcome::busy);
    // Still the one chooser from the first run: none of the refusals opened another.
    EXPECT_EQ(dialogs.choosers, 1);
    EXPECT_FALSE(isInstalling);

    // After all that, a start on a usable window passes the gate.
    gtk_widget_show(GTK_WIDGET(window));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    EXPECT_EQ(finish(window)->outcome, Outcome::installed);
}

// The real dialogs, as sheets on the window, with their texts.
TEST_F(ExtensionInstallCommandTest, RealDialogs)
{
    GtkExtensionInstallDialogs real;
    // Looked up afresh on each call, since the sheet changes from dialog to dialog and is null
    // between them.
    auto sheet = [&] { return GTK_WIDGET(WindowSheet::attachedSheet(window)); };
    // g_object_get hands back a copy of the string that the caller must free.
    auto text = [](GtkWidget* widget, const char* name) {
        gchar* value = nullptr;
        g_object_get(widget, name, &value, nullptr);
        std::string result = value ? value : "";
        g_free(value);
        return result;
    };

    // The chooser.
    auto chosen = std::make_shared<std::optional<std::optional<fs::path>>>();
    // The outer optional stays empty until the dialog is answered; the inner one is the answer,
    // empty on cancel. One level could not tell a cancelled dialog from one still open.
    spawn([](GtkExtensionInstallDialogs& real, GtkWindow* window, auto chosen) -> Task<void> {
        *chosen = co_await real.chooseArchive(window);
    }(real, window, chosen));
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER(sheet()));
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(sheet()))), "Choose the PL Zidodedudu extension");
    EXPECT_EQ(std::string(gtk_button_get_label(
                  GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), GTK_RESPONSE_ACCEPT)))),
              "Choose Extension");
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(sheet())));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(sheet())), GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(sheet()));
    ASSERT_NE(filter, nullptr);
    // The extension matches in either case, but a file merely named rbz, with no dot, is not one.
    for (const auto& [name, shown] : std::vector<std::pair<std::string, bool>>{
             {"pl_elevations.rbz", true}, {"PL.RBZ", true}, {"notes.zip", false}, {"rbz", false}}) {
        const std::string path = "/tmp/" + name;
        GtkFileFilterInfo info{GTK_FILE_FILTER_FILENAME, path.c_str(), nullptr, nullptr, nullptr};
        EXPECT_EQ(gtk_file_filter_filter(filter, &info), shown) << name;
    }
    ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(sheet()), dialogs.archive->c_str()));
    // The chooser selects the file once it has read its folder; a response before that selects nothing and the
    // chooser stays open.
    ASSERT_TRUE(pumpUntil([&] {
        gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(sheet()));
        const bool ready = selected && fs::path(selected) == *dialogs.archive;
        g_free(selected);
        return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(sheet()), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pumpUntil([&] { return chosen->has_value(); }));
    EXPECT_EQ(**chosen, dialogs.archive);
    // The sheet must already be off the window when the caller gets its answer, or the next dialog
    // would find the window occupied.
    EXPECT_EQ(sheet(), nullptr);

    // The version alert: Install Extension gives the pop-up's choice, Cancel gives none.
    for (const int press : {1000, 1001}) {
        auto version = std::make_shared<std::optional<std::optional<std::size_t>>>();
        spawn([](GtkExtensionInstallDialogs& real, GtkWindow* window, auto version) -> Task<void> {
            std::vector<std::string> versions{std::string("SketchUp 2024"), std::string("SketchUp 2023")};
            *version = co_await real.chooseVersion(window, std::string("pl_elevations.rbz"), std::move(versions));
        }(real, window, version));
        ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
        EXPECT_EQ(text(sheet(), "text"), "Install the PL Zidodedudu extension?");
        EXPECT_EQ(text(sheet(), "secondary-text"),
                  "Selected file: pl_elevations.rbz\nChoose your SketchUp version. Install only the .rbz supplied by "
                  "Pellomar. SketchUp runs extension code when it opens.");
        EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), 1000)))),
                  "Install Extension");
        EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet()), 1001)))),
                  "Cancel");
        // The caller owns the list but not the widgets in it, so popUp stays valid after the list
        // is freed.
        GList* children = gtk_container_get_children(
            GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(sheet()))));
        GtkComboBox* popUp = nullptr;
        for (GList* item = children; item; item = item->next)
            if (GTK_IS_COMBO_BOX(item->data))
                popUp = GTK_COMBO_BOX(item->data);
        g_list_free(children);
        ASSERT_NE(popUp, nullptr);
        EXPECT_EQ(gtk_combo_box_get_active(popUp), 0);
        gchar* first = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(popUp));
        EXPECT_STREQ(first, "SketchUp 2024");
        g_free(first);
        // Gives the sheet time to be laid out and drawn before the screenshot and the width check.
        pumpFor(300ms);
        // One picture is enough, so only the first pass takes it. It goes below the working
        // directory for a person to look at; no expectation reads it.
        if (press == 1000) {
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 900, 700);
            fs::create_directories("install-screens");
            gdk_pixbuf_save(shot, "install-screens/version-sheet.png", "png", nullptr, nullptr);
            g_object_unref(shot);
        }
        EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(popUp)), 220);
        // Moves off the preselected row 0 in both passes. Response 1000 must then give 1, which
        // proves the choice is read when the button is pressed, and 1001 must give nothing despite
        // the changed row.
        gtk_combo_box_set_active(popUp, 1);
        gtk_dialog_response(GTK_DIALOG(sheet()), press);
        ASSERT_TRUE(pumpUntil([&] { return version->has_value(); }));
        EXPECT_EQ(**version, press == 1000 ? std::optional<std::size_t>(1) : std::nullopt);
    }

    // The success sheet.
    auto dismissed = std::make_shared<bool>(false);
    spawn([](GtkExtensionInstallDialogs& real, GtkWindow* window, auto dismissed) -> Task<void> {
        co_await real.showInstalled(window);
        *dismissed = true;
    }(real, window, dismissed));
    ASSERT_TRUE(pumpUntil([&] { return sheet() != nullptr; }));
    EXPECT_EQ(text(sheet(), "text"), "PL Zidodedudu is installed");
    EXPECT_EQ(text(sheet(), "secondary-text"), "Restart SketchUp to load the extension.");
    // The task must stay suspended while the sheet is up and finish only after the response below.
    EXPECT_FALSE(*dismissed);
    gtk_dialog_response(GTK_DIALOG(sheet()), GTK_RESPONSE_OK);
    ASSERT_TRUE(pumpUntil([&] { return *dismissed; }));
}

} // namespace
} // namespace pellomar
