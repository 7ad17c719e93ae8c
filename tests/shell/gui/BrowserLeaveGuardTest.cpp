#include "StandIn.h"
#include "WebViewTesting.h"

#include "base/DeploymentConfig.h"
#include "base/SettingsStore.h"
#include "base/async/Async.h"
#include "platform/SystemBrowserAuthSessions.h"
#include "platform/WebsiteDataStore.h"
#include "shell/Browser.h"
#include "shell/LeaveGuardCoordinator.h"
#include "shell/StudioWindow.h"
#include "support/FakeFileMarker.h"
#include "support/FakeWorkspace.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace webtesting;
using LeaveGuard::ProbeOutcome;

// The visible alert attached to `window`, if any.
GtkMessageDialog* alertOn(GtkWindow* window)
{
    GtkMessageDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget) &&
            gtk_window_get_transient_for(GTK_WINDOW(widget)) == window)
            found = GTK_MESSAGE_DIALOG(widget);
    }
    g_list_free(toplevels);
    return found;
}

// The alert's headline, detail and confirming button, as the user reads them.
std::vector<std::string> textsOf(GtkMessageDialog* alert)
{
    g_autofree char* message = nullptr;
    g_autofree char* detail = nullptr;
    g_object_get(alert, "text", &message, "secondary-text", &detail, nullptr);
    auto* confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), LeaveGuard::confirmResponse);
    return {message ? message : "", detail ? detail : "", confirm ? gtk_button_get_label(GTK_BUTTON(confirm)) : ""};
}

template <class T>
Task<void> keepValue(Task<T> task, std::shared_ptr<std::optional<T>> value)
{
    *value = co_await std::move(task);
}

// Runs the task on the main context until it has its value.
template <class T>
std::optional<T> pump(Task<T> task)
{
    auto value = std::make_shared<std::optional<T>>();
    spawn(keepValue(std::move(task), value));
    EXPECT_TRUE(pumpUntil([&] { return value->has_value(); }));
    return *value;
}

void click(GtkMessageDialog* alert, int response)
{
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), response)));
}

const std::vector<std::string> closeTexts = {
    "Recording in progress \xE2\x80\x94 close anyway?",
    "A meeting recording on this page is still running or not yet uploaded. Closing the window loses it.",
    "Close Window"};
const std::vector<std::string> reloadTexts = {
    "Recording in progress \xE2\x80\x94 reload anyway?",
    "A meeting recording on this page is still running or not yet uploaded. Reloading loses it.", "Reload"};
const std::vector<std::string> leaveTexts = {
    "Recording in progress \xE2\x80\x94 leave this page?",
    "A meeting recording on this page is still running or not yet uploaded. Leaving loses it.", "Leave Page"};

class BrowserLeaveGuardTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = std::make_unique<StandIn>(standInOptions());
        standIn->start(0);
        config = standInDeployment(*standIn);
        store = std::make_unique<WebsiteDataStore>(config, folder.path() / "data");
    }

    void TearDown() override
    {
        studio.reset();
        pumpFor(100ms);
    }

    StandIn::Options standInOptions()
    {
        StandIn::Options options;
        options.dataFolder = folder.path() / "standin"; // one certificate for every stand-in of the test
        return options;
    }

    // Opens the window on a page and waits for it; its close button then goes through the guard.
    void openWindow(const std::string& url)
    {
        studio = std::make_unique<StudioWindow>(std::make_unique<Browser>(
            config, *store,
            BrowserServices{workspace, settings, marker, authSessions, coordinator,
                            [this] { return folder.path() / "Downloads"; }}));
        studio->onClose = [this](StudioWindow&) { ++closes; };
        watcher = std::make_unique<LoadWatcher>(browser().view());
        studio->window().show();
        browser().open(url);
        ASSERT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 1; })) << url;
    }

    Browser& browser() { return studio->browser(); }
    GtkWindow* window() { return GTK_WINDOW(studio->window().gobj()); }
    GtkMessageDialog* waitForAlert()
    {
        EXPECT_TRUE(pumpUntil([&] { return alertOn(window()) != nullptr; }, 10s)) << "no confirmation";
        return alertOn(window());
    }
    // Asks the window to close as its close button does.
    void pressCloseButton() { gtk_window_close(window()); }
    std::size_t requestsOf(const std::string& path) { return requestsFor(*standIn, path).size(); }

    TemporaryFolder folder{"pellomar-browser-guard"};
    FakeWorkspace workspace;
    SettingsStore settings{""};
    FakeFileMarker marker;
    SystemBrowserAuthSessions authSessions{workspace};
    LeaveGuardCoordinator coordinator;
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
    std::unique_ptr<WebsiteDataStore> store;
    std::unique_ptr<StudioWindow> studio;
    std::unique_ptr<LoadWatcher> watcher;
    int closes = 0;
};

TEST_F(BrowserLeaveGuardTest, ClosingARecordingPageAsksAndClosesOnlyOnConfirmation)
{
    openWindow(config.origin() + "/guard/true");

    pressCloseButton();
    auto* alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(textsOf(alert), closeTexts);
    pressCloseButton(); // a second close while the first is asking is dropped
    pumpFor(300ms); // the dropped close may not act meanwhile
    EXPECT_TRUE(studio->window().get_visible());
    click(alert, GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pumpUntil([&] { return alertOn(window()) == nullptr; }));
    pumpFor(300ms); // the window may not close meanwhile
    EXPECT_TRUE(studio->window().get_visible());
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(alertOn(window()), nullptr);

    pressCloseButton();
    alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(closes, 0);
    click(alert, LeaveGuard::confirmResponse);
    EXPECT_TRUE(pumpUntil([&] { return closes == 1; }));
    EXPECT_FALSE(studio->window().get_visible());
}

TEST_F(BrowserLeaveGuardTest, ReloadingARecordingPageAsksFirst)
{
    openWindow(config.origin() + "/guard/true");
    ASSERT_EQ(requestsOf("/guard/true"), 1u);

    browser().reload();
    auto* alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(textsOf(alert), reloadTexts);
    pumpFor(300ms); // no second load may start meanwhile
    EXPECT_EQ(requestsOf("/guard/true"), 1u);
    click(alert, LeaveGuard::confirmResponse);
    EXPECT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 2; }));
    EXPECT_EQ(requestsOf("/guard/true"), 2u);
}

TEST_F(BrowserLeaveGuardTest, AnInAppLinkLeavesARecordingPageOnlyWhenConfirmed)
{
    openWindow(config.origin() + "/guard/true");
    const auto home = config.homePage();

    // A deep link into a window that has no way to open another: the user is asked.
    browser().open(home);
    auto* alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(textsOf(alert), leaveTexts);
    click(alert, GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pumpUntil([&] { return alertOn(window()) == nullptr; }));
    pumpFor(300ms); // no load may start meanwhile
    EXPECT_EQ(requestsOf("/"), 0u);
    EXPECT_EQ(currentURI(browser().view()), config.origin() + "/guard/true");

    // The page's own pop-up for an in-app page comes into the window through the same question; the user
    // confirms, and only now does the window leave the page.
    ASSERT_TRUE(clickElement(browser().view(), "open-home"));
    alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(textsOf(alert), leaveTexts);
    pumpFor(300ms); // no load may start while the question is up
    EXPECT_EQ(requestsOf("/"), 0u);
    click(alert, LeaveGuard::confirmResponse);
    EXPECT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 2; }));
    EXPECT_EQ(currentURI(browser().view()), home);

    // The home page has no guard: the next link loads at once.
    browser().open(config.origin() + "/guard/false");
    EXPECT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 3; }));
    EXPECT_EQ(alertOn(window()), nullptr);
}

TEST_F(BrowserLeaveGuardTest, ARecordingPageWithANewWindowAtHandStaysWhereItIs)
{
    openWindow(config.origin() + "/guard/true");
    std::vector<std::string> opened;
    browser().onOpenNewWindow = [&](const std::string& url) { opened.push_back(url); };

    const auto deepLink = config.origin() + "/guard/false?from=link";
    browser().open(deepLink);
    ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }, 10s));
    EXPECT_EQ(opened, std::vector<std::string>{deepLink});
    pumpFor(300ms); // no question may come meanwhile
    EXPECT_EQ(alertOn(window()), nullptr);
    EXPECT_EQ(requestsOf("/guard/false"), 0u);
    EXPECT_EQ(currentURI(browser().view()), config.origin() + "/guard/true");
}

// Links that come while the page is asked wait one at a time: each newer link takes the place of the one waiting,
// and the newest is carried out once the page has answered (or the user has).
TEST_F(BrowserLeaveGuardTest, LinksThatComeWhileThePageIsAskedLeaveOnlyTheNewestWaiting)
{
    openWindow(config.origin() + "/guard/true");
    const auto link = [&](int n) { return config.origin() + "/guard/false?link=" + std::to_string(n); };

    // Without a new window at hand the user is asked once, and leaving goes to the newest link.
    browser().open(link(1));
    auto* alert = waitForAlert();
    ASSERT_TRUE(alert);
    browser().open(link(2));
    browser().open(link(3));
    pumpFor(500ms); // no second question may come meanwhile
    EXPECT_EQ(alertOn(window()), alert) << "one question for every link";
    click(alert, LeaveGuard::confirmResponse);
    ASSERT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 2; }));
    EXPECT_EQ(currentURI(browser().view()), link(3));
    EXPECT_EQ(requestsOf("/guard/false"), 1u);

    // With a new window at hand, a burst opens one window, on the newest link; the page stays.
    browser().open(config.origin() + "/guard/true");
    ASSERT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 3; }));
    std::vector<std::string> opened;
    browser().onOpenNewWindow = [&](const std::string& url) { opened.push_back(url); };
    for (int n = 4; n <= 100; ++n)
        browser().open(link(n));
    ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }, 10s));
    pumpFor(500ms); // no other link may open meanwhile
    EXPECT_EQ(opened, std::vector<std::string>{link(100)});
    EXPECT_EQ(currentURI(browser().view()), config.origin() + "/guard/true");

    // The next link is asked about afresh.
    browser().open(link(101));
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 2; }, 10s));
    EXPECT_EQ(opened.back(), link(101));
}

TEST_F(BrowserLeaveGuardTest, APageOnAnotherOriginIsNeverProbed)
{
    // The same host on another port stays in the application but is not its origin.
    StandIn other(standInOptions());
    other.start(0);
    openWindow(other.origin() + "/guard/true");
    ASSERT_FALSE(browser().committedDocumentMayBeStudio());

    // Its guard says true, and a probe would not trust the origin: any question would show a sheet.
    browser().reload();
    EXPECT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 2; }));
    browser().open(config.homePage());
    EXPECT_TRUE(pumpUntil([&] { return watcher->finishedURIs.size() == 3; }));
    EXPECT_EQ(alertOn(window()), nullptr);
    EXPECT_EQ(requestsFor(other, "/guard/true").size(), 2u);

    // Back on the application's origin the probe runs again: the home page has no guard, so the close is quiet.
    EXPECT_EQ(pump(browser().recordingProbeOutcome()), ProbeOutcome::clear);
    pressCloseButton();
    EXPECT_TRUE(pumpUntil([&] { return closes == 1; }));
}

TEST_F(BrowserLeaveGuardTest, AQuitDismissesAnOpenCloseSheetAndTheWindowStays)
{
    openWindow(config.origin() + "/guard/true");
    pressCloseButton();
    ASSERT_TRUE(waitForAlert());

    std::vector<bool> replies;
    LeaveGuardCoordinator::RecorderHooks recorder{[](bool) -> Task<void> { co_return; },
                                                  []() -> Task<bool> { co_return false; },
                                                  []() -> Task<void> { co_return; }};
    ASSERT_EQ(coordinator.beginQuit({}, recorder, [](LeaveGuard::Prompt) -> Task<bool> { co_return false; },
                                    [&](bool terminate) { replies.push_back(terminate); }),
              LeaveGuardCoordinator::TerminateReply::terminateLater);
    EXPECT_TRUE(pumpUntil([&] { return !replies.empty(); }));
    EXPECT_EQ(alertOn(window()), nullptr);
    pumpFor(300ms); // the window may not close meanwhile
    EXPECT_TRUE(studio->window().get_visible());
    EXPECT_EQ(closes, 0);
}

} // namespace
} // namespace pellomar
