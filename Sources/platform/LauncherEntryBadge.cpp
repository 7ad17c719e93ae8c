/*
 * Announces the application's badge to the desktop's launcher as an "Update" signal on the session
 * bus. setLabel reduces the label to a number with launcherCount, emits it under the application's
 * URI, and then hands the unchanged label to the onLabel callback. Without a bus connection the
 * signal is skipped, but the callback still runs.
 */
#include "platform/DockBadge.h"

#include "base/Log.h"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>

namespace pellomar {
namespace {
const Log log{"DockBadge"};
}

LauncherEntryBadge::LauncherEntryBadge(std::string desktopFileID,
                                       std::function<void(const std::optional<std::string>&)> onLabel,
                                       GDBusConnection* connection)
    : appURI_("application://" + desktopFileID), onLabel_(std::move(onLabel))
{
    if (connection) {
        // Takes a reference of its own, as g_bus_get_sync does below, so the destructor can
        // release either connection the same way.
        connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
        return;
    }
    g_autoptr(GError) error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_)
        log.notice("No session bus: the launcher shows no badge ({})", error->message);
}

LauncherEntryBadge::~LauncherEntryBadge()
{
    if (connection_)
        g_object_unref(connection_);
}

// One trailing "+" is dropped, so "99+" gives 99. Text such as "new", "+" or an empty label gives
// nothing.
std::optional<long long> LauncherEntryBadge::launcherCount(const std::optional<std::string>& label)
{
    if (!label)
        return std::nullopt;
    std::string_view digits = *label;
    if (digits.ends_with('+'))
        digits.remove_suffix(1);
    // Eighteen digits always fit in a long long, so the conversion below cannot overflow and its
    // result needs no check.
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long count = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), count);
    return count;
}

void LauncherEntryBadge::setLabel(const std::optional<std::string>& label)
{
    if (connection_) {
        const auto count = launcherCount(label);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // A label without a number is sent as count 0 with count-visible false, which hides a
        // number shown earlier.
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
        g_autoptr(GError) error = nullptr;
        if (!g_dbus_connection_emit_signal(connection_, nullptr, objectPath, interfaceName, "Update",
                                           g_variant_new("(sa{sv})", appURI_.c_str(), &properties), &error))
            log.notice("The launcher badge could not be announced: {}", error->message);
    }
    if (onLabel_)
        onLabel_(label);
}

} // namespace pellomar
