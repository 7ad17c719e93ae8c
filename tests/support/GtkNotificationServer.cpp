/*
 * Serves a notification interface on the bus through a BusPeer, which gets the interface
 * description, object path, name and handler. Calls reach the static onMethod, which finds its
 * server through the user data pointer and appends each added notification to the list. The wait
 * methods pump until the name is owned or the list is long enough.
 */
#include "support/GtkNotificationServer.h"
#include "support/MainContextWait.h"

namespace pellomar {
namespace {

constexpr const char* serverXml = R"xml(
<node>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

std::string lookupString(GVariant* dictionary, const char* key)
{
    // The lookup only borrows the text from the dictionary, so it is copied before returning. A
    // missing key or a value that is not a string gives an empty string.
    const gchar* text = nullptr;
    return g_variant_lookup(dictionary, key, "&s", &text) ? std::string(text) : std::string();
}

} // namespace

GtkNotificationServer::GtkNotificationServer()
{
    static const GDBusInterfaceVTable vtable{&GtkNotificationServer::onMethod, nullptr, nullptr, {}};
    peer_ = std::make_unique<BusPeer>(serverXml, "/org/gtk/Notifications", "org.gtk.Notifications", vtable, this);
}

GtkNotificationServer::~GtkNotificationServer() = default;

bool GtkNotificationServer::waitForName(std::chrono::milliseconds limit)
{
    return peer_->waitForName(limit);
}

bool GtkNotificationServer::waitForNotifications(std::size_t count, std::chrono::milliseconds limit)
{
    // The count covers the whole list since construction: with two already received, waiting for
    // one more means asking for three.
    return pumpUntil([&] { return notifications_.size() >= count; }, limit);
}

void GtkNotificationServer::onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    auto* server = static_cast<GtkNotificationServer*>(self);
    if (g_strcmp0(method, "AddNotification") == 0) {
        const gchar* appID = nullptr;
        const gchar* id = nullptr;
        GVariant* notification = nullptr;
        // The two strings are borrowed from the parameters, while the dictionary comes with a
        // reference of its own that must be released.
        g_variant_get(parameters, "(&s&s@a{sv})", &appID, &id, &notification);
        server->notifications_.push_back(
            {appID, id, lookupString(notification, "title"), lookupString(notification, "body")});
        g_variant_unref(notification);
    }
    // Every call needs a reply, or the caller waits until its timeout. RemoveNotification gets
    // this empty one too, and leaves the list unchanged.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

} // namespace pellomar
