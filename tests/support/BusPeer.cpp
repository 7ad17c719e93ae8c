/*
 * Sets up a test service on the session bus in a fixed order: connection, object, then name. The
 * name's arrival is reported through the main context, so waitForName must pump that context
 * before it can see the flag set. The destructor takes the steps back in reverse.
 */
#include "support/BusPeer.h"

#include "support/MainContextWait.h"

namespace pellomar {

BusPeer::BusPeer(const char* introspection, const char* objectPath, const char* busName,
                 const GDBusInterfaceVTable& vtable, gpointer user)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return;
    }
    // A connection of its own, so that the application's messages to it really cross the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) {
        g_clear_error(&error);
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    registration_ = g_dbus_connection_register_object(connection_, objectPath, node->interfaces[0], &vtable, user,
                                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Requested after the object is registered, so a client that sees the name finds the object
    // already there. The callback holds a bare `this`, so the peer must not be moved or outlived
    // by the ownership.
    owner_ = g_bus_own_name_on_connection(
        connection_, busName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusPeer*>(self)->named_ = true; }, nullptr,
        this, nullptr);
}

BusPeer::~BusPeer()
{
    // A zero id or null connection marks a step the constructor never reached.
    if (owner_)
        g_bus_unown_name(owner_);
    if (registration_)
        g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

bool BusPeer::waitForName(std::chrono::milliseconds limit)
{
    // Without a connection this fails at once instead of using up the limit.
    return connection_ && pumpUntil([this] { return named_; }, limit);
}

} // namespace pellomar
