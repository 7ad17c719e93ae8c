#include "platform/DockBadge.h"
#include "platform/GNotificationNotifier.h"
#include "shell/StudioNotifications.h"

#include "base/async/Spawn.h"
#include "support/GtkNotificationServer.h"
#include "support/NotificationServer.h"
#include "support/MainContextWait.h"

#include <giomm/init.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// Turns a task into a plain blocking call: a wrapper coroutine awaits it while the main context is
// pumped here, and then its value is returned or its exception thrown again in the test's own
// stack.
bool run(Task<bool> task)
{
    using T = bool;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    // The lambda captures nothing and takes everything as parameters. Parameters live in the
    // coroutine's frame, while captures would be gone with the temporary lambda at the first
    // suspension.
    spawn(
        [](Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) -> Task<void> {
            try {
                value = co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            // Reached after a value and after an exception alike, so a task that throws ends the
            // wait too.
            done = true;
        }(std::move(task), value, error, done),
        "test");
    EXPECT_TRUE(pumpUntil([&] { return done; })) << "the task never ended";
    if (error)
        std::rethrow_exception(error);
    // A task that never ended has failed the expectation above and reads as false here.
    return value.value_or(T{});
}

// The process ID keeps runs side by side apart, and gives the child process of the death test
// below an ID of its own.
std::string testApplicationID()
{
    static int made = 0;
    return "app.pellomar.mac.tests.notify" + std::to_string(getpid()) + "_" + std::to_string(++made);
}

// The two callbacks only record: a click that opens a page appends its address to opened, and one
// that just brings the studio forward adds one to shown.
class NotificationsTest : public testing::Test {
protected:
    // giomm's wrappers must be registered before the first Gio object is made; GTK and a display
    // are not needed here.
    static void SetUpTestSuite() { Gio::init(); }

    void SetUp() override
    {
        config.appHost = "localhost";
        config.appPort = 8443;
        config.signInHost = "login.localhost";
        config.gatewayHost = "access.localhost";
        // One application for the whole run, as in the product: GLib keeps its notification backend for good.
        static Glib::RefPtr<Gio::Application> shared = [] {
            auto made = Gio::Application::create(testApplicationID());
            made->register_application();
            return made;
        }();
        application = shared;
        ASSERT_TRUE(application->is_registered());
        // Unlike the application, the notifier is new for each test, so its answer about the
        // server starts out open again.
        notifier = std::make_unique<GNotificationNotifier>(application);
        notifications = std::make_unique<StudioNotifications>(
            config, *notifier, true, [this](const std::string& url) { opened.push_back(url); }, [this] { ++shown; });
    }

    // Goes through the same policy call as a page's payload; value() throws if the policy turns it
    // down. The body holds markup and an ampersand so that escaped and plain text can be told
    // apart. Without a path the key is left out altogether.
    ToolsBridgePolicy::NotificationSpec spec(const std::optional<std::string>& path)
    {
        Json payload{{"title", "Minutes ready"}, {"body", "Project <b>12</b> & notes"}};
        if (path)
            payload["path"] = *path;
        return ToolsBridgePolicy::notificationSpec(config, payload).value();
    }

    DeploymentConfig config;
    Glib::RefPtr<Gio::Application> application;
    std::unique_ptr<GNotificationNotifier> notifier;
    // Declared after the notifier it is built on, and therefore destroyed before it.
    std::unique_ptr<StudioNotifications> notifications;
    std::vector<std::string> opened;
    int shown = 0;
};

TEST_F(NotificationsTest, PageNotificationArrivesAndAClickOpensOnlyPagesOfTheOrigin)
{
    NotificationServer server;
    ASSERT_TRUE(server.waitForName());

    EXPECT_TRUE(run(notifications->deliverNotification(spec("/projects/12/minutes"))));
    EXPECT_EQ(notifier->authorization(), Notifier::Authorization::authorized);
    ASSERT_TRUE(server.waitForNotifications(1));
    const auto page = server.notifications()[0];
    EXPECT_EQ(page.summary, "Minutes ready");
    // The server renders markup, so the page's text is escaped to show as written.
    EXPECT_EQ(page.body, "Project &lt;b&gt;12&lt;/b&gt; &amp; notes");
    // Actions are a flat list of identifier and label in turn, so a single action takes two
    // entries. The one called default stands for a click on the notification itself.
    ASSERT_GE(page.actions.size(), 2u);
    EXPECT_EQ(page.actions[0], "default");

    server.invokeAction(page, "default");
    // Waits for either callback, so that a click taking the wrong way fails at once in the checks
    // below instead of running out the wait.
    ASSERT_TRUE(pumpUntil([&] { return !opened.empty() || shown > 0; }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://localhost:8443/projects/12/minutes"});
    EXPECT_EQ(shown, 0);

    // Without a page, or with one off the origin, a click only brings the studio forward.
    EXPECT_TRUE(run(notifications->deliverNotification(spec(std::nullopt))));
    // Handed straight to the notifier, past the policy that builds a page's notification, so the
    // foreign address has to be turned down when the click arrives.
    run([](Notifier& notifier) -> Task<bool> {
        Notifier::Content content{"Elsewhere", "", "https://elsewhere.example/projects/12"};
        co_await notifier.add("elsewhere", std::move(content));
        co_return true;
    }(*notifier));
    // The count includes the first notification, so the two new ones are at index 1 and 2, in the
    // order they were posted.
    ASSERT_TRUE(server.waitForNotifications(3));
    server.invokeAction(server.notifications()[1], "default");
    ASSERT_TRUE(pumpUntil([&] { return shown == 1; }));
    server.invokeAction(server.notifications()[2], "default");
    ASSERT_TRUE(pumpUntil([&] { return shown == 2; }));
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(server.capabilityQueries(), 1) << "the question is answered once";
}

TEST_F(NotificationsTest, PlainTextServerGetsTheBodyAsWritten)
{
    // This server does not announce body-markup. Escaping would show up as literal entities here,
    // so the body must arrive unchanged.
    NotificationServer server({"actions", "body"});
    ASSERT_TRUE(server.waitForName());
    EXPECT_TRUE(run(notifications->deliverNotification(spec(std::nullopt))));
    ASSERT_TRUE(server.waitForNotifications(1));
    EXPECT_EQ(server.notifications()[0].body, "Project <b>12</b> & notes");
}

// GNOME Shell owns both names and announces markup on the freedesktop one; GLib posts through
// org.gtk.Notifications, which shows the body as plain text. Whether the body arrived as written there.
bool postsTheBodyAsWrittenOnGnomeShell(StudioNotifications& notifications, const DeploymentConfig& config)
{
    // Both names are owned at once. A body escaped for the freedesktop server's markup would reach
    // the other one with &amp; in it, which the final comparison would reveal.
    NotificationServer freedesktop;
    GtkNotificationServer shell;
    if (!freedesktop.waitForName() || !shell.waitForName()) {
        std::fprintf(stderr, "no session bus\n");
        return false;
    }
    Json payload{{"title", "Minutes ready"}, {"body", "Tom & Jerry's notes <b>12</b>"}};
    const bool posted = run(notifications.deliverNotification(ToolsBridgePolicy::notificationSpec(config, payload).value()));
    const bool arrived = shell.waitForNotifications(1);
    pumpFor(200ms); // nothing may reach the other server meanwhile
    // The function runs in a child process that hands back only an exit status, so the details go
    // to stderr, which the death test prints when the status is wrong.
    std::fprintf(stderr, "posted=%d arrived=%d body=[%s] freedesktop=%zu\n", posted, arrived,
                 arrived ? shell.notifications()[0].body.c_str() : "", freedesktop.notifications().size());
    return posted && arrived && shell.notifications()[0].body == "Tom & Jerry's notes <b>12</b>" &&
           shell.notifications()[0].title == "Minutes ready" && freedesktop.notifications().empty();
}

// GLib picks the interface it posts through once per process, at the first notification, so this desktop gets
// a process of its own.
TEST_F(NotificationsTest, OnGnomeShellTheBodyArrivesAsWritten)
{
    // The threadsafe style starts the test binary afresh for the child, so GLib has not yet chosen
    // an interface there. The fast style would only fork, taking over whatever this process had
    // already settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit leaves without running destructors or exit handlers. The empty pattern accepts any
    // output, so the status alone decides.
    EXPECT_EXIT(_exit(postsTheBodyAsWrittenOnGnomeShell(*notifications, config) ? 0 : 1), testing::ExitedWithCode(0),
                "");
}

TEST_F(NotificationsTest, WithoutANotificationServerTheAnswerIsNoAndStaysNo)
{
    // Needs a session bus on which nobody else answers for notifications at this point.
    EXPECT_FALSE(run(notifications->deliverNotification(spec(std::nullopt))));
    EXPECT_EQ(notifier->authorization(), Notifier::Authorization::denied);

    NotificationServer late;
    ASSERT_TRUE(late.waitForName());
    // The notifier has already settled on denied, so the server that turned up later is neither
    // posted to nor even asked for its capabilities.
    EXPECT_FALSE(run(notifications->deliverNotification(spec(std::nullopt))));
    pumpFor(200ms); // nothing may arrive meanwhile
    EXPECT_TRUE(late.notifications().empty());
    EXPECT_EQ(late.capabilityQueries(), 0);
}

TEST(LauncherEntryBadgeTest, NumericLabelsReachTheLauncherAndEveryLabelTheTray)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus) << "no session bus: run inside dbus-run-session";

    // A dock listening on a connection of its own.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A separate connection has its own unique name on the bus, so the signals really travel
    // through the bus to reach it.
    GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(dock);
    struct Update {
        std::string app;
        long long count = -1;
        bool visible = false;
    };
    std::vector<Update> updates;
    const guint subscription = g_dbus_connection_signal_subscribe(
        dock, nullptr, LauncherEntryBadge::interfaceName, "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            // The name is borrowed from the parameters and must not be freed, while the dictionary
            // comes with a reference of its own that is dropped below.
            const gchar* app = nullptr;
            GVariant* properties = nullptr;
            g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
            Update update{app};
            // g_variant_lookup leaves its target alone when the key is missing, so an absent count
            // stays -1 and cannot pass for a 0.
            gint64 count = -1;
            gboolean visible = FALSE;
            g_variant_lookup(properties, "count", "x", &count);
            g_variant_lookup(properties, "count-visible", "b", &visible);
            update.count = count;
            update.visible = visible;
            g_variant_unref(properties);
            static_cast<std::vector<Update>*>(data)->push_back(update);
        },
        &updates, nullptr);
    // The subscription's match rule reaches the bus before anything is announced.
    g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);

    std::vector<std::optional<std::string>> trayLabels;
    LauncherEntryBadge badge("app.pellomar.mac.desktop",
                             [&](const std::optional<std::string>& label) { trayLabels.push_back(label); }, bus);
    // "5" announces 5 and "99+" announces 99, both visible. "REC" and no label announce 0 and
    // hidden, and the final "1" shows that a number comes back after that.
    const std::vector<std::optional<std::string>> labels = {"5", "99+", "REC", std::nullopt, "1"};
    for (const auto& label : labels)
        badge.setLabel(label);
    // Emitted signals are only queued on the connection; the flush writes them out before the wait
    // begins.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return updates.size() >= labels.size(); }));

    EXPECT_EQ(trayLabels, labels);
    const std::vector<std::pair<long long, bool>> expected = {{5, true}, {99, true}, {0, false}, {0, false}, {1, true}};
    // The bus keeps the order of one sender's signals, so update i belongs to label i.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(updates[i].app, "application://app.pellomar.mac.desktop");
        EXPECT_EQ(std::make_pair(updates[i].count, updates[i].visible), expected[i]) << labels[i].value_or("(none)");
    }
    // The callback writes into a local vector, so the subscription has to end before that goes out
    // of scope.
    g_dbus_connection_signal_unsubscribe(dock, subscription);
    g_dbus_connection_close_sync(dock, nullptr, nullptr);
    g_object_unref(dock);
    g_object_unref(bus);
}

} // namespace
} // namespace pellomar
