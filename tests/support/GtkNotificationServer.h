#pragma once

// GNOME Shell's own notification interface (org.gtk.Notifications) on the test's session bus, on a connection
// of its own: it keeps every AddNotification call as it arrived. GNOME Shell shows the body as plain text. Pump
// the default main context to let calls arrive.

#include "support/BusPeer.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {

class GtkNotificationServer {
public:
    struct Notification {
        std::string appID;
        std::string id;
        std::string title;
        std::string body;
    };

    GtkNotificationServer();
    ~GtkNotificationServer();
    GtkNotificationServer(const GtkNotificationServer&) = delete;
    GtkNotificationServer& operator=(const GtkNotificationServer&) = delete;

    // Whether the server's name was acquired within the limit.
    bool waitForName(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::vector<Notification>& notifications() const { return notifications_; }
    bool waitForNotifications(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    std::vector<Notification> notifications_;
    std::unique_ptr<BusPeer> peer_; // last: it goes first, before what its calls reach
};

} // namespace pellomar
