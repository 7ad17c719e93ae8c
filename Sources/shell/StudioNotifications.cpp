/*
 * Turns a page's request into a desktop notification, and a click on one back into a studio
 * window. deliverNotification goes through the application ID and the authorization before it
 * hands over any content. The constructor routes the notifier's clicks to didReceive, which picks
 * one of the two callbacks, and the destructor cuts that route.
 */
#include "shell/StudioNotifications.h"

#include "vocabulary/NavigationPolicy.h"

#include <glib.h>

namespace pellomar {

StudioNotifications::StudioNotifications(DeploymentConfig config, Notifier& notifier, bool hasApplicationID,
                                         std::function<void(const std::string&)> openInStudio,
                                         std::function<void()> showStudio)
    : config_(std::move(config)), notifier_(notifier), hasApplicationID_(hasApplicationID),
      openInStudio_(std::move(openInStudio)), showStudio_(std::move(showStudio))
{
    notifier_.onClick = [this](const std::optional<std::string>& url) { didReceive(url); };
}

StudioNotifications::~StudioNotifications()
{
    // The handler holds a bare pointer to this object, so it must not stay behind in the notifier.
    notifier_.onClick = nullptr;
}

Task<bool> StudioNotifications::deliverNotification(ToolsBridgePolicy::NotificationSpec spec)
{
    if (!hasApplicationID_)
        co_return false;
    switch (notifier_.authorization()) {
    case Notifier::Authorization::notDetermined:
        if (!co_await notifier_.requestAuthorization())
            co_return false;
        break;
    case Notifier::Authorization::denied:
        co_return false;
    case Notifier::Authorization::authorized:
        break;
    }
    Notifier::Content content{std::move(spec.title), std::move(spec.body), std::nullopt};
    if (spec.url)
        content.url = spec.url->text();
    std::string identifier;
    {
        // A fresh identifier for each post gives every notification one of its own.
        g_autofree char* random = g_uuid_string_random();
        identifier = random;
    }
    co_await notifier_.add(std::move(identifier), std::move(content));
    co_return true;
}

void StudioNotifications::didReceive(const std::optional<std::string>& url)
{
    if (url) {
        // An address that does not parse or has another origin still brings the studio forward,
        // without being opened.
        if (auto parsed = Url::parse(*url); parsed && NavigationPolicy::isBridgeOrigin(config_, parsed)) {
            openInStudio_(parsed->text());
            return;
        }
    }
    showStudio_();
}

std::optional<std::string> dockBadgeLabel(bool isRecording, int unreadCount)
{
    if (isRecording)
        return std::string("REC");
    return ToolsBridgePolicy::badgeLabel(unreadCount);
}

} // namespace pellomar
