#pragma once

// The status-area item of the application: shows whether a recording runs, and its menu opens the
// application, starts or stops a call recording, reaches the studio tools and updates, carries the call-prompt
// settings items, hides the item and quits. Whether it is shown is the setting "showMenuBarIcon" (absent:
// shown). Main thread only.

#include "platform/StatusItem.h"

#include <giomm/simpleaction.h>
#include <gtkmm/menu.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellomar {

class CallPromptMenu;
class SettingsStore;

struct MenuBarActions {
    std::function<void()> openApp;
    std::function<void()> quickSearch;
    std::function<void()> openElevations;
    std::function<void()> openStudioServer; // optional: no row without it
    std::function<void()> startRecording;   // optional
    std::function<void()> stopRecording;    // optional
    std::function<void()> checkForUpdates;  // optional
    std::function<bool()> canCheckForUpdates = [] { return false; };
    std::function<void()> quit;
};

class MenuBarController {
public:
    static constexpr const char* visibilityDefaultsKey = "showMenuBarIcon";
    // Themed icons; without the idle one in the theme the item shows the label "PL" instead.
    static constexpr const char* idleIconName = "app.pellomar.mac";
    static constexpr const char* recordingIconName = "media-record";
    static constexpr const char* menuTitle = "Pellomar";

    // `statusBar` may be null: then no item is ever shown. `callPromptMenu` may be null.
    MenuBarController(SettingsStore& defaults, StatusBar* statusBar, CallPromptMenu* callPromptMenu,
                      MenuBarActions actions);
    ~MenuBarController();
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    void setRecording(bool recording);
    // The application's badge label ("REC" while recording is the recording look's own); none for none.
    void setBadgeLabel(const std::optional<std::string>& label);
    void setVisible(bool visible);
    // The View menu's "Show Menu Bar Icon".
    void toggleMenuBarIcon();
    // The status menu's "Hide Menu Bar Icon".
    void hideMenuBarIcon();
    // The status menu is about to open: rebuilt, then the prompt items refreshed.
    void menuNeedsUpdate();

    // The stateful action behind "Show Menu Bar Icon": its state is whether the item is shown.
    Glib::RefPtr<Gio::SimpleAction> showMenuBarIconAction() const { return toggleAction_; }

    bool isVisible() const { return isVisible_; }
    bool isRecording() const { return isRecording_; }
    bool hasItem() const { return statusItem_ != nullptr; }
    Gtk::Menu& menu() { return menu_; }

private:
    void installStatusItem();
    void updateButtonAppearance();
    void populateMenu();
    void addItem(const char* title, std::function<void()> action, bool enabled = true);

    SettingsStore& defaults_;
    StatusBar* statusBar_;
    MenuBarActions actions_;
    std::unique_ptr<StatusItem> statusItem_;
    CallPromptMenu* callPromptMenu_;
    bool isVisible_ = true;
    bool isRecording_ = false;
    std::optional<std::string> badgeLabel_;
    Gtk::Menu menu_;
    Glib::RefPtr<Gio::SimpleAction> toggleAction_;
};

} // namespace pellomar
