#pragma once

// Notifications through the application's GNotification. The default action of each notification is the
// application action "openNotification" with the payload as its string target ("" for none). Posting is
// allowed exactly when the session bus has a notification server when first asked; a desktop without one (or
// without a session bus) answers "denied". Bodies are escaped only when GLib posts through
// org.freedesktop.Notifications and that server renders markup in bodies, so they always show as the plain text
// they are; org.gtk.Notifications (GNOME Shell) and the portal take them as plain text.

#include "platform/Notifier.h"

#include <giomm/application.h>
#include <giomm/simpleaction.h>

namespace pellomar {

class GNotificationNotifier : public Notifier {
public:
    static constexpr const char* clickActionName = "openNotification";

    // Adds the click action to `application`, which must be registered before anything is posted.
    explicit GNotificationNotifier(Glib::RefPtr<Gio::Application> application);
    ~GNotificationNotifier() override;

    Authorization authorization() const override { return authorization_; }
    Task<bool> requestAuthorization() override;
    Task<void> add(std::string identifier, Content content) override;

private:
    Glib::RefPtr<Gio::Application> application_;
    Glib::RefPtr<Gio::SimpleAction> clickAction_;
    Authorization authorization_ = Authorization::notDetermined;
    bool freedesktopMarkup_ = false; // the freedesktop server renders markup in bodies
};

} // namespace pellomar
