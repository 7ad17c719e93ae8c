#pragma once

// An item in the desktop's status area (a tray item) that stays available without a window: an icon, a short
// label beside it, a title (hover text) and a menu.

#include <functional>
#include <memory>
#include <string>

namespace Gtk {
class Menu;
}

namespace pellomar {

class StatusItem {
public:
    virtual ~StatusItem() = default;

    // `iconName` is a themed icon, or empty for none; `label` is shown beside it; `title` is the hover text.
    virtual void setAppearance(const std::string& iconName, const std::string& label, const std::string& title) = 0;
    // Attaches the menu; `aboutToShow` runs just before the menu opens, so its rows can be rebuilt.
    virtual void setMenu(Gtk::Menu& menu, std::function<void()> aboutToShow) = 0;
};

// Where status items are made. Removing an item is destroying it.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> newItem() = 0;
};

} // namespace pellomar
