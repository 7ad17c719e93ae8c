#include "support/SessionManagerServer.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace pellomar {
namespace {

constexpr const char* managerPath = "/org/gnome/SessionManager";
constexpr const char* managerInterface = "org.gnome.SessionManager";
constexpr const char* clientInterface = "org.gnome.SessionManager.ClientPrivate";

constexpr const char* serverXml = R"xml(
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" name="client_id" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/><arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/><arg type="u" name="flags" direction="in"/>
      <arg type="u" name="inhibit_cookie" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" name="inhibit_cookie" direction="in"/></method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/><arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" name="is_ok" direction="in"/><arg type="s" name="reason" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg type="u" name="flags"/></signal>
    <signal name="EndSession"><arg type="u" name="flags"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
</node>)xml";

} // namespace

SessionManagerServer::SessionManagerServer()
{
    thread_ = std::thread([this] { run(); });
}

SessionManagerServer::~SessionManagerServer()
{
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return named_ || failed_; });
    }
    if (context_)
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
}

void SessionManagerServer::run()
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = nullptr;
    if (address)
        connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(serverXml, nullptr) : nullptr;
    guint owner = 0;
    {
        std::lock_guard lock(mutex_);
        context_ = context;
        loop_ = loop;
        connection_ = connection;
        if (!connection)
            failed_ = true;
    }
    if (connection) {
        clientInterface_ = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, clientInterface));
        static const GDBusInterfaceVTable vtable{&SessionManagerServer::onManagerMethod, nullptr, nullptr, {}};
        registrations_.push_back(g_dbus_connection_register_object(
            connection, managerPath, g_dbus_node_info_lookup_interface(node, managerInterface), &vtable, this,
            nullptr, nullptr));
        owner = g_bus_own_name_on_connection(
            connection, managerInterface, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* server = static_cast<SessionManagerServer*>(self);
                std::lock_guard lock(server->mutex_);
                server->named_ = true;
                server->changed_.notify_all();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* server = static_cast<SessionManagerServer*>(self);
                std::lock_guard lock(server->mutex_);
                server->failed_ = true;
                server->changed_.notify_all();
            },
            this, nullptr);
    }
    changed_.notify_all();

    g_main_loop_run(loop);

    if (owner)
        g_bus_unown_name(owner);
    for (guint registration : registrations_)
        g_dbus_connection_unregister_object(connection, registration);
    if (clientInterface_)
        g_dbus_interface_info_unref(clientInterface_);
    if (node)
        g_dbus_node_info_unref(node);
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    // What the closing left queued runs before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

bool SessionManagerServer::waitForName(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return named_ || failed_; }) && named_;
}

std::vector<SessionManagerServer::Client> SessionManagerServer::clients() const
{
    std::lock_guard lock(mutex_);
    return clients_;
}

std::vector<SessionManagerServer::Inhibitor> SessionManagerServer::inhibitors() const
{
    std::lock_guard lock(mutex_);
    return inhibitors_;
}

std::vector<SessionManagerServer::Inhibitor> SessionManagerServer::activeInhibitors() const
{
    std::lock_guard lock(mutex_);
    std::vector<Inhibitor> active;
    std::copy_if(inhibitors_.begin(), inhibitors_.end(), std::back_inserter(active),
                 [](const Inhibitor& inhibitor) { return !inhibitor.released; });
    return active;
}

std::vector<SessionManagerServer::Response> SessionManagerServer::responses() const
{
    std::lock_guard lock(mutex_);
    return responses_;
}

SessionManagerServer::Events SessionManagerServer::events() const
{
    std::lock_guard lock(mutex_);
    Events all;
    for (const auto& [sender, event] : events_)
        all.push_back(event);
    return all;
}

SessionManagerServer::Events SessionManagerServer::events(const std::string& sender) const
{
    std::lock_guard lock(mutex_);
    Events found;
    for (const auto& [from, event] : events_)
        if (from.empty() || from == sender)
            found.push_back(event);
    return found;
}

std::string SessionManagerServer::clientSender(const std::string& appID) const
{
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_)
        if (client.appID == appID)
            return client.sender;
    return {};
}

void SessionManagerServer::note(std::string sender, std::string event)
{
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(sender), std::move(event));
}

void SessionManagerServer::beginLogout(guint32 flags) { emitToClients("QueryEndSession", g_variant_new("(u)", flags)); }

void SessionManagerServer::endSession(guint32 flags) { emitToClients("EndSession", g_variant_new("(u)", flags)); }

void SessionManagerServer::cancelEndSession() { emitToClients("CancelEndSession", nullptr); }

void SessionManagerServer::stop() { emitToClients("Stop", nullptr); }

void SessionManagerServer::emitToClients(const char* signal, GVariant* parameters)
{
    if (parameters)
        g_variant_ref_sink(parameters);
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        for (const auto& client : clients_)
            if (!client.unregistered)
                paths.push_back(client.path);
        events_.emplace_back(std::string(), std::string("> ") + signal);
    }
    for (const auto& path : paths)
        g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), clientInterface, signal, parameters,
                                      nullptr);
    if (parameters)
        g_variant_unref(parameters);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void SessionManagerServer::onManagerMethod(GDBusConnection* connection, const gchar* sender, const gchar*,
                                           const gchar*, const gchar* method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation, gpointer self)
{
    auto* server = static_cast<SessionManagerServer*>(self);
    server->note(sender, method);
    if (g_strcmp0(method, "RegisterClient") == 0) {
        const gchar *appID = nullptr, *startupID = nullptr;
        g_variant_get(parameters, "(&s&s)", &appID, &startupID);
        std::string path;
        {
            std::lock_guard lock(server->mutex_);
            // Numbered across servers: a toolkit keeps listening at a path after its application has gone.
            static std::atomic<int> made = 0;
            path = std::string(managerPath) + "/Client" + std::to_string(++made);
            server->clients_.push_back(Client{sender, appID, startupID, path});
        }
        static const GDBusInterfaceVTable vtable{&SessionManagerServer::onClientMethod, nullptr, nullptr, {}};
        server->registrations_.push_back(g_dbus_connection_register_object(
            connection, path.c_str(), server->clientInterface_, &vtable, server, nullptr, nullptr));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    } else if (g_strcmp0(method, "UnregisterClient") == 0) {
        const gchar* path = nullptr;
        g_variant_get(parameters, "(&o)", &path);
        std::lock_guard lock(server->mutex_);
        for (auto& client : server->clients_)
            if (client.path == path)
                client.unregistered = true;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "Inhibit") == 0) {
        const gchar *appID = nullptr, *reason = nullptr;
        guint32 xid = 0, flags = 0;
        g_variant_get(parameters, "(&su&su)", &appID, &xid, &reason, &flags);
        guint32 cookie = 0;
        {
            std::lock_guard lock(server->mutex_);
            cookie = server->nextCookie_++;
            server->inhibitors_.push_back(Inhibitor{sender, appID, xid, reason, flags, cookie});
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else if (g_strcmp0(method, "Uninhibit") == 0) {
        guint32 cookie = 0;
        g_variant_get(parameters, "(u)", &cookie);
        std::lock_guard lock(server->mutex_);
        auto found = std::find_if(server->inhibitors_.begin(), server->inhibitors_.end(),
                                  [&](const Inhibitor& inhibitor) { return inhibitor.cookie == cookie; });
        if (found == server->inhibitors_.end() || found->released) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.SessionManager.NotInhibited",
                                                       "no such inhibitor");
            return;
        }
        found->released = true;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "IsInhibited") == 0) {
        guint32 flags = 0;
        g_variant_get(parameters, "(u)", &flags);
        std::lock_guard lock(server->mutex_);
        const bool inhibited = std::any_of(
            server->inhibitors_.begin(), server->inhibitors_.end(),
            [&](const Inhibitor& inhibitor) { return !inhibitor.released && (inhibitor.flags & flags) != 0; });
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", inhibited));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

void SessionManagerServer::onClientMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                          const gchar* method, GVariant* parameters,
                                          GDBusMethodInvocation* invocation, gpointer self)
{
    auto* server = static_cast<SessionManagerServer*>(self);
    if (g_strcmp0(method, "EndSessionResponse") == 0) {
        gboolean isOK = FALSE;
        const gchar* reason = nullptr;
        g_variant_get(parameters, "(b&s)", &isOK, &reason);
        std::lock_guard lock(server->mutex_);
        server->responses_.push_back(Response{sender, isOK == TRUE, reason});
        server->events_.emplace_back(sender, std::string("EndSessionResponse(") + (isOK ? "true" : "false") + ")");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

} // namespace pellomar
