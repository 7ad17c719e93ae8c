/*
 * Builds the menu bar as a tree of GMenu models and binds its keyboard shortcuts. One static table
 * drives both sides: `item()` reads it for the shortcut shown beside a title, and `accelerators()`
 * turns it into the list that `install()` registers with GTK, so the two cannot drift apart.
 * `section()` assembles groups out of items, the menu builders combine groups, and `bar()` hangs
 * the results from their titles. The Window menu alone is changed later, by `setWindowList()`,
 * which relies on the two-section layout that `window()` sets up.
 */
#include "shell/Menus.h"

#include "shell/Updater.h"

#include <giomm/menuitem.h>

namespace pellomar::Menus {
namespace {

// A row needs at least one accelerator, because `item()` takes the front of the list without
// checking for an empty one.
struct Entry {
    const char* title;
    const char* action;
    std::vector<std::string> accels; // the first is shown beside the title
};

// "quit" becomes "app.quit", the form that menu items and accelerator bindings both need to find
// an application action.
std::string detailed(const char* action) { return std::string("app.") + action; }

// Every item with a shortcut, in menu order. Zoom In answers "+" typed with or without Shift (as keyboards
// differ) and, as the hidden twin, "=".
const std::vector<Entry>& shortcutEntries()
{
    static const std::vector<Entry> entries = {
        {"Quit Pellomar", Action::quit, {"<Primary>q"}},
        {"New Window", Action::newWindow, {"<Primary>n"}},
        {"Close Window", Action::closeWindow, {"<Primary>w"}},
        {"Undo", Action::undo, {"<Primary>z"}},
        {"Redo", Action::redo, {"<Primary><Shift>z"}},
        {"Cut", Action::cut, {"<Primary>x"}},
        {"Copy", Action::copy, {"<Primary>c"}},
        {"Paste", Action::paste, {"<Primary>v"}},
        {"Select All", Action::selectAll, {"<Primary>a"}},
        {"Reload", Action::reload, {"<Primary>r"}},
        {"Back", Action::back, {"<Primary>bracketleft"}},
        {"Forward", Action::forward, {"<Primary>bracketright"}},
        {"Zoom In", Action::zoomIn, {"<Primary>plus", "<Primary><Shift>plus", "<Primary>equal"}},
        {"Zoom Out", Action::zoomOut, {"<Primary>minus"}},
        {"Actual Size", Action::resetZoom, {"<Primary>0"}},
        {"Minimize", Action::minimize, {"<Primary>m"}},
    };
    return entries;
}

// The table is searched by action name, compared as text rather than by pointer. "zoomIn" gets
// "<Primary>plus" as its label and its other two accelerators stay unseen; "about" has no row and
// gets no label.
Glib::RefPtr<Gio::MenuItem> item(const char* title, const char* action)
{
    auto made = Gio::MenuItem::create(title, detailed(action));
    for (const auto& entry : shortcutEntries())
        if (std::string_view(entry.action) == action)
            made->set_attribute_value("accel", Glib::Variant<Glib::ustring>::create(entry.accels.front()));
    return made;
}

Glib::RefPtr<Gio::Menu> section(std::initializer_list<std::pair<const char*, const char*>> items)
{
    auto menu = Gio::Menu::create();
    for (const auto& [title, action] : items)
        menu->append_item(item(title, action));
    return menu;
}

} // namespace

Glib::RefPtr<Gio::Menu> application(const Updater& updater)
{
    auto menu = Gio::Menu::create();
    auto top = section({{"About Pellomar", Action::about}});
    updater.addCheckMenuItem(top);
    top->append_item(item("Ask to Record Calls", Action::togglePrompts));
    auto reset = item("Ask Again in All Apps", Action::resetApps);
    // The item disappears while its action is disabled, instead of showing greyed out. The
    // attribute must be set before the item is appended, since a GMenu copies an item's attributes
    // at that moment.
    reset->set_attribute_value("hidden-when", Glib::Variant<Glib::ustring>::create("action-disabled"));
    top->append_item(reset);
    menu->append_section(top);
    menu->append_section(section({{"Quit Pellomar", Action::quit}}));
    return menu;
}

Glib::RefPtr<Gio::Menu> file()
{
    return section({{"New Window", Action::newWindow}, {"Close Window", Action::closeWindow}});
}

Glib::RefPtr<Gio::Menu> edit()
{
    return section({{"Undo", Action::undo},
                    {"Redo", Action::redo},
                    {"Cut", Action::cut},
                    {"Copy", Action::copy},
                    {"Paste", Action::paste},
                    {"Select All", Action::selectAll}});
}

Glib::RefPtr<Gio::Menu> view(bool withMenuBarIcon)
{
    auto browser = section({{"Reload", Action::reload},
                            {"Back", Action::back},
                            {"Forward", Action::forward},
                            {"Zoom In", Action::zoomIn},
                            {"Zoom Out", Action::zoomOut},
                            {"Actual Size", Action::resetZoom}});
    // Without the icon item there is a single group, so the flat menu is returned with no section
    // around it.
    if (!withMenuBarIcon)
        return browser;
    auto menu = Gio::Menu::create();
    menu->append_section(browser);
    menu->append_section(section({{"Show Menu Bar Icon", Action::toggleMenuBarIcon}}));
    return menu;
}

void addToolsCommands(const Glib::RefPtr<Gio::Menu>& menu)
{
    menu->append_section(section({{"Open Studio Server in File Manager", Action::openServerFromMenu}}));
    menu->append_section(section({{"Open PL Zidodedudu", Action::openElevationsFromMenu},
                                  {"Install SketchUp Extension…", Action::installExtensionFromMenu}}));
    menu->append_section(section({{"Start Microphone Recording", Action::startMicRecordingFromMenu},
                                  {"Start Call Recording (Mic + System Audio)", Action::startCallRecordingFromMenu},
                                  {"Stop Recording", Action::stopRecordingFromMenu}}));
}

Glib::RefPtr<Gio::Menu> tools(const Updater& updater)
{
    auto menu = Gio::Menu::create();
    addToolsCommands(menu);
    auto last = Gio::Menu::create();
    updater.addCheckMenuItem(last);
    menu->append_section(last);
    return menu;
}

Glib::RefPtr<Gio::Menu> window()
{
    auto menu = Gio::Menu::create();
    menu->append_section(section({{"Minimize", Action::minimize}}));
    // An empty placeholder at index 1, after Minimize at index 0. `setWindowList()` removes index
    // 1 unconditionally, so this section has to exist from the start.
    menu->append_section(Gio::Menu::create());
    return menu;
}

void setWindowList(const Glib::RefPtr<Gio::Menu>& windowMenu, const std::vector<std::string>& titles)
{
    auto list = Gio::Menu::create();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto entry = Gio::MenuItem::create(titles[i], "");
        // The target is the window's position in `titles`: the second title activates
        // "app.showWindow" with 1. The list therefore has to be rebuilt whenever windows open,
        // close or change order.
        entry->set_action_and_target(detailed(Action::showWindow), Glib::Variant<gint32>::create(gint32(i)));
        list->append_item(entry);
    }
    // The old list goes first and the new one takes its place at index 1, so the next call finds
    // the same layout. A section added after the list would break this.
    windowMenu->remove(1);
    windowMenu->append_section(list);
}

Glib::RefPtr<Gio::Menu> bar(const Updater& updater, bool withMenuBarIcon)
{
    auto menu = Gio::Menu::create();
    menu->append_submenu("Pellomar", application(updater));
    menu->append_submenu("File", file());
    menu->append_submenu("Edit", edit());
    menu->append_submenu("View", view(withMenuBarIcon));
    menu->append_submenu("Tools", tools(updater));
    menu->append_submenu("Window", window());
    return menu;
}

const std::vector<Accelerator>& accelerators()
{
    static const std::vector<Accelerator> list = [] {
        std::vector<Accelerator> made;
        for (const auto& entry : shortcutEntries())
            made.push_back({detailed(entry.action), entry.accels});
        return made;
    }();
    return list;
}

// `application` here is the GTK object and hides the builder function of the same name. GTK
// accepts a menu bar only once the application is registered, so call this from startup or later.
void install(const Glib::RefPtr<Gtk::Application>& application, const Glib::RefPtr<Gio::Menu>& menuBar)
{
    application->set_menubar(menuBar);
    for (const auto& accelerator : accelerators()) {
        std::vector<Glib::ustring> accels(accelerator.accels.begin(), accelerator.accels.end());
        application->set_accels_for_action(accelerator.action, accels);
    }
}

} // namespace pellomar::Menus
