/*
 * Turns D-Bus calls on the notification interface into entries that a test can read back. The
 * constructor passes BusPeer the interface description, a handler table and the server itself;
 * calls then reach the static onMethod, which gets the server back through its user data pointer,
 * updates its fields and replies at once. The waits pump the main context until those fields
 * satisfy a condition, and invokeAction sends a signal the other way over the same connection. The
 * fields have no lock, so handler and test code must run on one thread.
 */
#include "support/NotificationServer.h"
#include "support/MainContextWait.h"

#include <functional>

namespace pellomar {
namespace {

constexpr const char* serverXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

} // namespace

NotificationServer::NotificationServer(std::vector<std::string> capabilities) : capabilities_(std::move(capabilities))
{
    // The two null entries are the property getter and setter; the interface declares no
    // properties.
    static const GDBusInterfaceVTable vtable{&NotificationServer::onMethod, nullptr, nullptr, {}};
    peer_ = std::make_unique<BusPeer>(serverXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      vtable, this);
}

NotificationServer::~NotificationServer() = default;

bool NotificationServer::waitForName(std::chrono::milliseconds limit)
{
    return peer_->waitForName(limit);
}

bool NotificationServer::waitForNotifications(std::size_t count, std::chrono::milliseconds limit)
{
    // The count covers everything since the server was made, not new arrivals only, and a
    // replacement counts as one more entry. To wait for one further call, pass the current size
    // plus one.
    return pumpUntil([&] { return notifications_.size() >= count; }, limit);
}

void NotificationServer::invokeAction(const Notification& notification, const std::string& action)
{
    // The null destination makes this a broadcast, and only the notification's id identifies it to
    // the receiver. The flush below pushes the signal out before the method returns, without
    // waiting for main loop iterations.
    g_dbus_connection_emit_signal(peer_->connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", notification.id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(peer_->connection(), nullptr, nullptr);
}

void NotificationServer::onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer self)
{
    auto* server = static_cast<NotificationServer*>(self);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        ++server->capabilityQueries_;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& capability : server->capabilities_)
            g_variant_builder_add(&builder, "s", capability.c_str());
        // Building the reply consumes the builder, so it needs no clearing of its own.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (g_strcmp0(method, "Notify") == 0) {
        const gchar *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&s" strings point into the parameters and are copied into the Notification; "@as"
        // and "@a{sv}" yield new references, released below once the action texts are copied.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        // A nonzero replaces id is reused and leaves the counter alone. Two new posts get 1 and 2;
        // a third call replacing 1 gets 1 again, is appended as a third entry, and the next new
        // post gets 3.
        Notification notification{replaces ? replaces : server->nextID_++, sender, appName, summary, body, {}};
        for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
            const gchar* text = nullptr;
            g_variant_get_child(actions, i, "&s", &text);
            notification.actions.push_back(text);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        server->notifications_.push_back(notification);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notification.id));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "pellomar", "1", "1.2"));
    } else {
        // CloseNotification ends up here: it gets an empty reply, and the stored entries stay.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

} // namespace pellomar
