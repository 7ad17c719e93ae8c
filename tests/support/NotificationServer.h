#pragma once

// A notification server on the test's session bus (org.freedesktop.Notifications), on a connection of its own:
// it keeps every Notify call as it arrived and can report a click on a notification's action, as a desktop
// would. Pump the default main context to let calls arrive.

#include "support/BusPeer.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {

class NotificationServer {
public:
    struct Notification {
        guint32 id = 0;
        std::string sender; // the poster's unique bus name
        std::string appName;
        std::string summary;
        std::string body;
        std::vector<std::string> actions; // key, label, key, label, ...
    };

    explicit NotificationServer(std::vector<std::string> capabilities = {"actions", "body", "body-markup"});
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Whether the server's name was acquired within the limit.
    bool waitForName(std::chrono::milliseconds limit = std::chrono::seconds(10));
    const std::vector<Notification>& notifications() const { return notifications_; }
    bool waitForNotifications(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    int capabilityQueries() const { return capabilityQueries_; }

    // The user chose `action` ("default" for a click on the notification itself).
    void invokeAction(const Notification& notification, const std::string& action);

private:
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    std::vector<std::string> capabilities_;
    guint32 nextID_ = 1;
    int capabilityQueries_ = 0;
    std::vector<Notification> notifications_;
    std::unique_ptr<BusPeer> peer_; // last: it goes first, before what its calls reach
};

} // namespace pellomar
