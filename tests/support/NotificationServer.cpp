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
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) {
        g_clear_error(&error);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(serverXml, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationServer::onMethod, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->named_ = true; },
        nullptr, this, nullptr);
}

NotificationServer::~NotificationServer()
{
    if (owner_)
        g_bus_unown_name(owner_);
    if (registration_)
        g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

bool NotificationServer::waitForName(std::chrono::milliseconds limit)
{
    return connection_ && pumpUntil([this] { return named_; }, limit);
}

bool NotificationServer::waitForNotifications(std::size_t count, std::chrono::milliseconds limit)
{
    return pumpUntil([&] { return notifications_.size() >= count; }, limit);
}

void NotificationServer::invokeAction(const Notification& notification, const std::string& action)
{
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", notification.id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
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
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (g_strcmp0(method, "Notify") == 0) {
        const gchar *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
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
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

} // namespace pellomar
