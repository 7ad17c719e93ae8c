#pragma once

// The application's side of the page's notifications and badge: posting a validated notification (asking
// whether it may post once, on the first request, never at launch), answering a click on one, and the text of
// the badge. Main thread only.

#include "base/DeploymentConfig.h"
#include "base/async/Task.h"
#include "platform/Notifier.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <functional>
#include <optional>
#include <string>

namespace pellomar {

class StudioNotifications {
public:
    // `hasApplicationID`: without one nothing is ever posted. A click on a notification opens its page with
    // `openInStudio` when the page is on the web application's origin, and otherwise runs `showStudio`.
    StudioNotifications(DeploymentConfig config, Notifier& notifier, bool hasApplicationID,
                        std::function<void(const std::string& url)> openInStudio, std::function<void()> showStudio);
    ~StudioNotifications();
    StudioNotifications(const StudioNotifications&) = delete;
    StudioNotifications& operator=(const StudioNotifications&) = delete;

    // True when the notification was handed to the desktop; false when posting is not allowed. The
    // notifier's failures pass through.
    Task<bool> deliverNotification(ToolsBridgePolicy::NotificationSpec spec);
    // A click, with the notification's "url" payload if it had one.
    void didReceive(const std::optional<std::string>& url);

private:
    DeploymentConfig config_;
    Notifier& notifier_;
    bool hasApplicationID_;
    std::function<void(const std::string&)> openInStudio_;
    std::function<void()> showStudio_;
};

// The badge's text: "REC" while recording, otherwise the unread count's label (none below 1, "99+" above 99).
std::optional<std::string> dockBadgeLabel(bool isRecording, int unreadCount);

} // namespace pellomar
