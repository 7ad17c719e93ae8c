#pragma once

#include "platform/StatusItem.h"

#include <string>

namespace pellomar {

// Status items as StatusNotifierItems (libayatana-appindicator3), menus exported over com.canonical.dbusmenu.
// With no status-notifier host on the session the item is simply absent: no fallback tray icon is made. Items made
// with an id other than the release's say so in their title (titleForBuild).
class AppIndicatorStatusBar final : public StatusBar {
public:
    explicit AppIndicatorStatusBar(std::string id = "app.pellomar.mac");
    std::unique_ptr<StatusItem> newItem() override;

private:
    std::string id_;
};

} // namespace pellomar
