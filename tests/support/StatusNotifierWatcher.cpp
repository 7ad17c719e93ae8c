#include "support/StatusNotifierWatcher.h"
#include "support/MainContextWait.h"

#include <functional>

namespace pellomar {

namespace {

constexpr const char* watcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

} // namespace

StatusNotifierWatcher::StatusNotifierWatcher()
{
    static const GDBusInterfaceVTable vtable{&StatusNotifierWatcher::onMethod, &StatusNotifierWatcher::onProperty,
                                             nullptr, {}};
    peer_ = std::make_unique<BusPeer>(watcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable,
                                      this);
}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

bool StatusNotifierWatcher::waitForName(std::chrono::milliseconds limit)
{
    return peer_->waitForName(limit);
}

bool StatusNotifierWatcher::waitForItems(std::size_t count, std::chrono::milliseconds limit)
{
    return pumpUntil([&] { return items_.size() >= count; }, limit);
}

void StatusNotifierWatcher::onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                     gpointer self)
{
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its path (on the caller's connection) or a bus name (at the standard path).
        Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
        watcher->items_.push_back(item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* name, GError**, gpointer self)
{
    auto* watcher = static_cast<StatusNotifierWatcher*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : watcher->items_)
        g_variant_builder_add(&builder, "s", (item.busName + item.path).c_str());
    return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierWatcher::call(const std::string& busName, const std::string& path, const char* interface,
                                      const char* method, GVariant* parameters)
{
    struct Outcome {
        bool done = false;
        GVariant* value = nullptr;
    } outcome;
    g_dbus_connection_call(
        peer_->connection(), busName.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            outcome->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            outcome->done = true;
        },
        &outcome);
    pumpUntil([&] { return outcome.done; }, std::chrono::seconds(10));
    return outcome.value;
}

GVariant* StatusNotifierWatcher::property(const Item& item, const char* name)
{
    GVariant* reply = call(item.busName, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<std::string> StatusNotifierWatcher::stringProperty(const Item& item, const char* name)
{
    GVariant* value = property(item, name);
    if (!value)
        return std::nullopt;
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

std::vector<StatusNotifierWatcher::MenuRow> StatusNotifierWatcher::menu(const Item& item)
{
    std::vector<MenuRow> rows;
    const auto path = stringProperty(item, "Menu");
    if (!path)
        return rows;
    if (GVariant* shown = call(item.busName, *path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0)))
        g_variant_unref(shown);
    // What the opening started (an owner lookup, on this loop) runs before the layout is read.
    dispatchPending();
    GVariant* reply = call(item.busName, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply)
        return rows;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuRow row;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &row.id, &properties, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text))
            row.label = text;
        if (g_variant_lookup(properties, "type", "&s", &text) && g_strcmp0(text, "separator") == 0)
            row.label = "---";
        gboolean flag = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &flag))
            row.enabled = flag;
        if (g_variant_lookup(properties, "visible", "b", &flag))
            row.visible = flag;
        gint32 state = 0;
        if (g_variant_lookup(properties, "toggle-state", "i", &state))
            row.toggleState = state;
        rows.push_back(row);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return rows;
}

void StatusNotifierWatcher::click(const Item& item, int id)
{
    const auto path = stringProperty(item, "Menu");
    if (!path)
        return;
    if (GVariant* reply = call(item.busName, *path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
        g_variant_unref(reply);
    dispatchPending();
}

} // namespace pellomar
