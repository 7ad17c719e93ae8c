/*
 * Asks the session bus for a notification server, posts notifications through GLib and hands
 * clicks on them to onClick. requestAuthorization() settles its answer once per notifier and
 * learns whether the freedesktop server renders markup; add() reads that flag, so authorization
 * has to come first for bodies to be escaped. The route that GLib posts through is worked out at
 * the first post that needs it and is shared by the whole process. Bus calls are awaited and other
 * coroutines may run meanwhile, so both answers are checked again before they are stored.
 */
#include "platform/GNotificationNotifier.h"

#include "base/Log.h"
#include "base/async/AwaitAsync.h"
#include "base/async/Errors.h"

#include <gio/gio.h>

#include <cstring>

namespace pellomar {
namespace {

const Log log{"Notifier"};
constexpr int busTimeoutMilliseconds = 5000;

// One call on the bus; its reply, or null when it failed.
Task<GVariant*> callBus(GDBusConnection* connection, const char* name, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const char* replyType)
{
    // A failed call, a timeout included, is logged and falls through to the null at the end, so
    // callers test the reply instead of catching GLibError. A reply that is not null belongs to
    // the caller, who must unref it.
    try {
        co_return co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                // The call takes over the floating reference of `parameters`, so callers pass a
                // fresh variant or null and do not unref it.
                g_dbus_connection_call(connection, name, path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, busTimeoutMilliseconds,
                                       cancellable, done, data);
            },
            g_dbus_connection_call_finish, CancellationToken());
    } catch (const GLibError& failure) {
        log.notice("{} on the session bus failed: {}", method, failure.what());
    }
    co_return nullptr;
}

Task<bool> nameHasOwner(GDBusConnection* connection, const char* name)
{
    GVariant* reply = co_await callBus(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // A failed call counts as a name without an owner.
    if (!reply)
        co_return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    co_return owned;
}

// GLib posts every notification of the process through one interface, chosen at the first one: the desktop
// portal inside a sandbox, otherwise org.gtk.Notifications when that name has an owner (GNOME Shell), otherwise
// org.freedesktop.Notifications. Only the last can render markup in bodies; the others show them as written.
enum class Route { undecided, plainText, freedesktop };

Route& processRoute()
{
    static Route route = Route::undecided;
    return route;
}

bool inPortalSandbox()
{
    return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) || g_strcmp0(g_getenv("GTK_USE_PORTAL"), "1") == 0;
}

// Decided just before the process's first notification, as GLib decides it then.
Task<Route> notificationRoute(GApplication* application)
{
    if (processRoute() != Route::undecided)
        co_return processRoute();
    bool plainText = inPortalSandbox();
    if (!plainText) {
        if (GDBusConnection* connection = g_application_get_dbus_connection(application)) {
            // Keeps the connection alive across the wait, whatever the application does with its
            // own reference.
            g_object_ref(connection);
            plainText = co_await nameHasOwner(connection, "org.gtk.Notifications");
            g_object_unref(connection);
        }
    }
    // Another caller may have stored a route during the wait; the first one stands, as GLib's own
    // choice does.
    if (processRoute() == Route::undecided)
        processRoute() = plainText ? Route::plainText : Route::freedesktop;
    co_return processRoute();
}

} // namespace

GNotificationNotifier::GNotificationNotifier(Glib::RefPtr<Gio::Application> application)
    : application_(std::move(application)),
      clickAction_(Gio::SimpleAction::create(clickActionName, Glib::VARIANT_TYPE_STRING))
{
    clickAction_->signal_activate().connect([this](const Glib::VariantBase& parameter) {
        std::optional<std::string> url;
        // add() sends an empty string when there is no URL; here it becomes "no value" again.
        if (parameter.gobj() && g_variant_is_of_type(const_cast<GVariant*>(parameter.gobj()), G_VARIANT_TYPE_STRING)) {
            const char* text = g_variant_get_string(const_cast<GVariant*>(parameter.gobj()), nullptr);
            if (*text)
                url = text;
        }
        if (onClick)
            onClick(url);
    });
    application_->add_action(clickAction_);
}

GNotificationNotifier::~GNotificationNotifier()
{
    // The action's handler captures `this`, so the application must not keep the action once the
    // notifier is gone.
    application_->remove_action(clickActionName);
}

Task<bool> GNotificationNotifier::requestAuthorization()
{
    if (authorization_ != Authorization::notDetermined)
        co_return authorization_ == Authorization::authorized;

    GDBusConnection* connection = g_application_get_dbus_connection(application_->gobj());
    bool server = false;
    bool markup = false;
    if (connection) {
        g_object_ref(connection);
        const bool freedesktop = co_await nameHasOwner(connection, "org.freedesktop.Notifications");
        // The GTK name is asked for only when the freedesktop name has no owner; either one is
        // enough to authorize.
        server = freedesktop || co_await nameHasOwner(connection, "org.gtk.Notifications");
        if (freedesktop) {
            if (GVariant* reply = co_await callBus(connection, "org.freedesktop.Notifications",
                                                   "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                   "GetCapabilities", nullptr, "(as)")) {
                // "^a&s" allocates the array but leaves its strings inside `reply`, so the reply
                // is released only after the loop.
                g_autofree const char** capabilities = nullptr;
                g_variant_get(reply, "(^a&s)", &capabilities);
                for (auto** capability = capabilities; capability && *capability; ++capability)
                    markup = markup || std::strcmp(*capability, "body-markup") == 0;
                g_variant_unref(reply);
            }
        }
        g_object_unref(connection);
    }
    // Another request may have answered while this one waited: the first answer stays.
    if (authorization_ == Authorization::notDetermined) {
        authorization_ = server ? Authorization::authorized : Authorization::denied;
        freedesktopMarkup_ = markup;
        if (!server)
            log.notice("No notification server on the session bus: notifications are off");
    }
    co_return authorization_ == Authorization::authorized;
}

Task<void> GNotificationNotifier::add(std::string identifier, Content content)
{
    if (!g_application_get_is_registered(application_->gobj())) {
        GError error{G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, const_cast<char*>("The application is not registered.")};
        throw GLibError(error);
    }
    // The route is looked up only when the server renders markup, as it makes no difference
    // otherwise. When both hold, a body of "R&D" goes out as "R&amp;D" and is shown as written.
    const bool escapeBody = freedesktopMarkup_ && co_await notificationRoute(application_->gobj()) == Route::freedesktop;
    GNotification* notification = g_notification_new(content.title.c_str());
    if (escapeBody) {
        g_autofree char* escaped = g_markup_escape_text(content.body.c_str(), -1);
        g_notification_set_body(notification, escaped);
    } else {
        g_notification_set_body(notification, content.body.c_str());
    }
    // "app." is the prefix of the application's own actions; the constructor added this one under
    // its bare name. The notification takes over the floating target string.
    g_notification_set_default_action_and_target_value(notification, (std::string("app.") + clickActionName).c_str(),
                                                       g_variant_new_string(content.url.value_or("").c_str()));
    // Posting again under the same identifier replaces the earlier notification.
    g_application_send_notification(application_->gobj(), identifier.c_str(), notification);
    g_object_unref(notification);
    co_return;
}

} // namespace pellomar
