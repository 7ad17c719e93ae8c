#pragma once

// The application's menu bar as a GMenu model: "Pellomar", File, Edit, View, Tools and Window, in that order.
// Every item names an application action ("app." + one of the names below); what an item does and whether it
// is enabled are its action's. Items that hide or show other applications have no meaning here and are left out.
// The hidden "=" twin of Zoom In is a second accelerator of the same action, so only one Zoom In shows.

#include <giomm/menu.h>
#include <gtkmm/application.h>

#include <string>
#include <vector>

namespace pellomar {

class Updater;

namespace Menus {

// Application actions (without the "app." prefix).
namespace Action {
// The application.
inline constexpr const char* about = "about";
inline constexpr const char* quit = "quit";
// Window commands.
inline constexpr const char* newWindow = "newWindow";
inline constexpr const char* showStudio = "showStudio";
// The key window.
inline constexpr const char* closeWindow = "closeWindow";
inline constexpr const char* minimize = "minimize";
// Text editing in the focused widget.
inline constexpr const char* undo = "undo";
inline constexpr const char* redo = "redo";
inline constexpr const char* cut = "cut";
inline constexpr const char* copy = "copy";
inline constexpr const char* paste = "paste";
inline constexpr const char* selectAll = "selectAll";
// Browser commands, forwarded to the active window's browser.
inline constexpr const char* reload = "reload";
inline constexpr const char* back = "back";
inline constexpr const char* forward = "forward";
inline constexpr const char* zoomIn = "zoomIn";
inline constexpr const char* zoomOut = "zoomOut";
inline constexpr const char* resetZoom = "resetZoom";
// The status-area item's visibility (a Boolean state).
inline constexpr const char* toggleMenuBarIcon = "toggleMenuBarIcon";
// Tools commands of the bridge.
inline constexpr const char* openServerFromMenu = "openServerFromMenu";
inline constexpr const char* openElevationsFromMenu = "openElevationsFromMenu";
inline constexpr const char* installExtensionFromMenu = "installExtensionFromMenu";
inline constexpr const char* startMicRecordingFromMenu = "startMicRecordingFromMenu";
inline constexpr const char* startCallRecordingFromMenu = "startCallRecordingFromMenu";
inline constexpr const char* stopRecordingFromMenu = "stopRecordingFromMenu";
// The call-prompt settings: offers on or off (a Boolean state), and asking again in every application
// (hidden while disabled).
inline constexpr const char* togglePrompts = "togglePrompts";
inline constexpr const char* resetApps = "resetApps";
// Brings the open window with this index (an int32 target) forward.
inline constexpr const char* showWindow = "showWindow";
} // namespace Action

struct Accelerator {
    std::string action;             // detailed: "app.zoomIn"
    std::vector<std::string> accels; // GTK accelerator strings, the shown one first
};

// "Pellomar": about, the updater's check item, the call-prompt settings items, quit.
Glib::RefPtr<Gio::Menu> application(const Updater& updater);
Glib::RefPtr<Gio::Menu> file();
Glib::RefPtr<Gio::Menu> edit();
// Ends with "Show Menu Bar Icon" when the status-area item can be toggled.
Glib::RefPtr<Gio::Menu> view(bool withMenuBarIcon);
// Appends the tool items, each group its own section.
void addToolsCommands(const Glib::RefPtr<Gio::Menu>& menu);
// The tool items and then the updater's check item.
Glib::RefPtr<Gio::Menu> tools(const Updater& updater);
// "Minimize", then a section that setWindowList() fills with the open windows.
Glib::RefPtr<Gio::Menu> window();
// Lists the windows by their titles, in order; each item brings its window forward.
void setWindowList(const Glib::RefPtr<Gio::Menu>& windowMenu, const std::vector<std::string>& titles);

// The six menus, each hanging from its title.
Glib::RefPtr<Gio::Menu> bar(const Updater& updater, bool withMenuBarIcon);
// Every keyboard shortcut of the bar (Command is Control here, Option is Alt).
const std::vector<Accelerator>& accelerators();
// Sets the bar as the application's menu bar and its shortcuts as the actions' accelerators.
void install(const Glib::RefPtr<Gtk::Application>& application, const Glib::RefPtr<Gio::Menu>& menuBar);

} // namespace Menus
} // namespace pellomar
