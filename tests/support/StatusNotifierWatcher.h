#pragma once

// A status-notifier host's watcher on the test's session bus (org.kde.StatusNotifierWatcher), on a
// connection of its own: it records the items that register and reads them back over D-Bus, as a panel
// would. Every call is asynchronous and pumps the default main context, because the item answers from the
// same thread.

#include "support/BusPeer.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class StatusNotifierWatcher {
public:
    struct Item {
        std::string busName;
        std::string path;
    };
    // One row of an item's menu as com.canonical.dbusmenu lays it out.
    struct MenuRow {
        int id = 0;
        std::string label; // "---" for a separator
        bool enabled = true;
        bool visible = true;
        std::optional<int> toggleState; // for check items
    };

    StatusNotifierWatcher();
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // Whether the watcher's name was acquired within the limit.
    bool waitForName(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Registrations so far, oldest first.
    const std::vector<Item>& items() const { return items_; }
    bool waitForItems(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // A property of org.kde.StatusNotifierItem; null when it cannot be read (the caller unrefs).
    GVariant* property(const Item& item, const char* name);
    std::optional<std::string> stringProperty(const Item& item, const char* name);
    // AboutToShow on the root, then the layout's top-level rows.
    std::vector<MenuRow> menu(const Item& item);
    // Sends "clicked" to a menu row.
    void click(const Item& item, int id);

private:
    GVariant* call(const std::string& busName, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters);
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self);

    std::vector<Item> items_;
    std::unique_ptr<BusPeer> peer_; // last: it goes first, before what its calls reach
};

} // namespace pellomar
