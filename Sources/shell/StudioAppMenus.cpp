// The menus: the status item's, the main menu with its actions, the window list, and where the Edit and View
// commands go.

#include "shell/StudioApp.h"

#include "platform/AppIndicatorStatusBar.h"
#include "prompts/CallPromptMenu.h"
#include "prompts/MenuBarController.h"
#include "shell/Browser.h"
#include "shell/Menus.h"
#include "shell/StudioWindow.h"

#include <glibmm/main.h>
#include <gtkmm/aboutdialog.h>
#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

// A View command goes to the active window's page; without a window it does nothing.
void toActiveBrowser(StudioWindow* active, void (Browser::*command)())
{
    if (active)
        (active->browser().*command)();
}

} // namespace

// Fills a set of callbacks for the status item and hands them to a new controller. The callbacks
// read tools_ directly rather than through tools(), so the bridge must have been made before any
// of them runs. setUpMainMenu looks at menuBarController_, so this has to come first for the main
// menu to include the controller's action.
void StudioApp::setUpMenuBar()
{
    const auto weak = anchor_.weak();
    // Runs `then` on the application after bringing the studio forward; nothing once the application is gone.
    auto forward = [weak](std::function<void(StudioApp&)> then) {
        // The weak reference is resolved when the item is chosen, not when the callback is built,
        // so a late click after the application is gone does nothing.
        return [weak, then] {
            if (auto* app = weak.get()) {
                app->showStudio();
                // openApp passes nullptr and so stops after showing the studio; calling an empty
                // std::function would throw.
                if (then)
                    then(*app);
            }
        };
    };
    MenuBarActions actions;
    actions.openApp = forward(nullptr);
    actions.quickSearch = forward([](StudioApp& app) {
        // Looked up after showStudio has run, because that call may just have opened the window
        // the search goes to.
        if (auto* window = app.activeStudioWindow())
            window->browser().triggerQuickSearch();
    });
    actions.openElevations = forward([](StudioApp& app) { app.tools_->openElevationsFromMenu(); });
    actions.openStudioServer = forward([](StudioApp& app) { app.tools_->openServerFromMenu(); });
    // The two recording commands skip the forward wrapper, so choosing them doesn't itself raise
    // the studio over what the user is doing.
    actions.startRecording = [weak] {
        if (auto* app = weak.get())
            app->tools_->startCallRecordingFromMenu();
    };
    actions.stopRecording = [weak] {
        if (auto* app = weak.get())
            app->tools_->stopRecordingFromMenu();
    };
    actions.checkForUpdates = forward([](StudioApp& app) { app.updater_.checkForUpdates(); });
    actions.canCheckForUpdates = [weak] {
        auto* app = weak.get();
        return app && app->updater_.canCheckForUpdates();
    };
    actions.quit = [weak] {
        if (auto* app = weak.get())
            app->terminate();
    };
    // A status bar given in the environment is used without taking ownership. Otherwise one is
    // made and kept in ownStatusBar_, which is declared before menuBarController_ and is therefore
    // destroyed after the controller that was given its pointer.
    StatusBar* statusBar = environment_.statusBar;
    if (!statusBar) {
        ownStatusBar_ = std::make_unique<AppIndicatorStatusBar>(config_.applicationID);
        statusBar = ownStatusBar_.get();
    }
    // The settings are dereferenced here, so environment_.settings must be set by now.
    // callPromptMenu() makes the prompt menu if nothing has read it yet.
    menuBarController_ = std::make_unique<MenuBarController>(*environment_.settings, statusBar, &callPromptMenu(),
                                                             std::move(actions));
    // Copies in the current state, since a recording may already be running when the controller is
    // made.
    menuBarController_->setRecording(isRecording_);
    refreshDockBadge();
}

// Registers the actions, then builds the menu bar whose items refer to them. windowMenu_ is kept
// because updateWindowList refills it later; that method does nothing until the menu exists, so
// the call at the end picks up windows opened earlier.
void StudioApp::setUpMainMenu()
{
    addActions();
    auto bar = Gio::Menu::create();
    bar->append_submenu("Pellomar", Menus::application(updater_));
    bar->append_submenu("File", Menus::file());
    bar->append_submenu("Edit", Menus::edit());
    bar->append_submenu("View", Menus::view(menuBarController_ != nullptr));
    bar->append_submenu("Tools", Menus::tools(updater_));
    windowMenu_ = Menus::window();
    bar->append_submenu("Window", windowMenu_);
    Menus::install(application_, bar);
    updateWindowList();
}

void StudioApp::addActions()
{
    namespace A = Menus::Action;
    // The actions outlive nothing of the application: once it is gone they do nothing.
    const auto weak = anchor_.weak();
    // Every action added through this helper tests the weak reference before running its body,
    // which is why the bodies below can capture plain this.
    auto add = [this, weak](const char* name, std::function<void()> run) {
        application_->add_action(name, [weak, run] {
            if (weak)
                run();
        });
    };
    add(A::about, [this] {
        // The dialog isn't modal to this call and has no owner, so it lives on the heap until its
        // response handler disposes of it.
        auto* dialog = new Gtk::AboutDialog();
        dialog->set_program_name("Pellomar");
        dialog->set_version(PELLOMAR_VERSION);
        dialog->set_logo_icon_name(iconName());
        if (auto* window = activeStudioWindow())
            dialog->set_transient_for(window->window());
        else
            dialog->set_position(Gtk::WIN_POS_CENTER);
        // Deletion waits for an idle callback because the dialog is still emitting its response
        // signal here; deleting it at once would destroy the object in the middle of its own
        // emission.
        dialog->signal_response().connect([dialog](int) { Glib::signal_idle().connect_once([dialog] { delete dialog; }); });
        dialog->present();
    });
    add(A::quit, [this] { terminate(); });
    add(A::newWindow, [this] { newWindow(); });
    add(A::showStudio, [this] { showStudio(); });
    add(A::closeWindow, [this] {
        // This is GTK's active window, which may be a dialog, and not activeStudioWindow();
        // closing and minimizing apply to whatever has the focus.
        if (auto* window = application_->get_active_window())
            window->close(); // a studio window's close asks its page first
    });
    add(A::minimize, [this] {
        if (auto* window = application_->get_active_window())
            window->iconify();
    });
    // The six edit commands share one handler and differ only in the name passed on. The pointer
    // itself is captured, so the names must last as long as the actions.
    for (const char* command : {A::undo, A::redo, A::cut, A::copy, A::paste, A::selectAll})
        add(command, [this, command] { editCommand(command); });
    add(A::reload, [this] { reload(); });
    add(A::back, [this] { back(); });
    add(A::forward, [this] { forward(); });
    add(A::zoomIn, [this] { zoomIn(); });
    add(A::zoomOut, [this] { zoomOut(); });
    add(A::resetZoom, [this] { resetZoom(); });
    add(A::openServerFromMenu, [this] { tools_->openServerFromMenu(); });
    add(A::openElevationsFromMenu, [this] { tools_->openElevationsFromMenu(); });
    add(A::installExtensionFromMenu, [this] { tools_->installExtensionFromMenu(); });
    add(A::startMicRecordingFromMenu, [this] { tools_->startMicRecordingFromMenu(); });
    add(A::startCallRecordingFromMenu, [this] { tools_->startCallRecordingFromMenu(); });
    add(A::stopRecordingFromMenu, [this] { tools_->stopRecordingFromMenu(); });
    application_->add_action(updater_.checkAction());
    if (menuBarController_)
        application_->add_action(menuBarController_->showMenuBarIconAction());

    // The parameter is a position in windows_, which updateWindowList lists in the same order.
    auto showWindow = Gio::SimpleAction::create(A::showWindow, Glib::VARIANT_TYPE_INT32);
    showWindow->signal_activate().connect([this, weak](const Glib::VariantBase& target) {
        if (!weak)
            return;
        const auto index = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(target).get();
        // The list may have shrunk since the menu was filled. With two windows open, 1 activates
        // the second, while 2 or -1 is ignored. The sign is tested before the cast, which would
        // turn -1 into a huge index.
        if (index >= 0 && static_cast<std::size_t>(index) < windows_.size())
            activate(*windows_[index]);
    });
    application_->add_action(showWindow);

    // The call-prompt items: the menu's own items do the work; the actions show and follow them.
    callPromptMenu().addItems(promptItems_);
    togglePromptsAction_ = Gio::SimpleAction::create_bool(A::togglePrompts, false);
    // Activation doesn't set the action's state. It goes to the menu item, and a change there
    // comes back through mirrorPromptItems, so the check mark has a single source.
    togglePromptsAction_->signal_activate().connect([this, weak](const Glib::VariantBase&) {
        if (!weak)
            return;
        if (auto* item = CallPromptMenu::toggleItem(promptItems_); item && item->get_sensitive())
            callPromptMenu().togglePrompts(*item);
    });
    application_->add_action(togglePromptsAction_);
    resetAppsAction_ = Gio::SimpleAction::create(A::resetApps);
    resetAppsAction_->signal_activate().connect([this, weak](const Glib::VariantBase&) {
        if (!weak)
            return;
        if (auto* item = CallPromptMenu::resetItem(promptItems_); item && item->get_sensitive())
            callPromptMenu().resetApps(*item);
    });
    application_->add_action(resetAppsAction_);
    // The cast gives both pointers one type, as the braced list requires. Both items must exist by
    // now, which is why addItems runs first. Listening for a property an item lacks is harmless,
    // as that notification is never emitted.
    for (auto* item : {static_cast<Gtk::MenuItem*>(CallPromptMenu::toggleItem(promptItems_)),
                       CallPromptMenu::resetItem(promptItems_)}) {
        for (const char* property : {"notify::active", "notify::sensitive", "notify::visible"})
            g_signal_connect_swapped(item->gobj(), property, G_CALLBACK(+[](StudioApp* app) { app->mirrorPromptItems(); }),
                                     this);
    }
    // Notifications report only changes, so the starting state is copied once by hand.
    mirrorPromptItems();
}

// Copies the hidden menu's item states onto the two application actions. It runs once from
// addActions and again at each watched property change, and leaves the actions alone unless both
// items and both actions are there.
void StudioApp::mirrorPromptItems()
{
    auto* toggleItem = CallPromptMenu::toggleItem(promptItems_);
    auto* resetItem = CallPromptMenu::resetItem(promptItems_);
    if (!toggleItem || !resetItem || !togglePromptsAction_ || !resetAppsAction_)
        return;
    togglePromptsAction_->set_enabled(toggleItem->get_sensitive());
    togglePromptsAction_->set_state(Glib::Variant<bool>::create(toggleItem->get_active()));
    // Hidden while disabled.
    resetAppsAction_->set_enabled(resetItem->get_visible() && resetItem->get_sensitive());
}

void StudioApp::refreshApplicationMenu()
{
    // Tests the member instead of calling callPromptMenu(), so a refresh never creates the prompt
    // menu. Item properties that change here reach the actions through the notifications connected
    // in addActions.
    if (callPromptMenu_)
        callPromptMenu_->menuNeedsUpdate(promptItems_);
}

// Walks the widget tree with an explicit stack and stops at the first menu bar it meets. The bar
// and its first item must already be in the window, since nothing is connected otherwise and the
// walk isn't repeated.
void StudioApp::watchApplicationMenu(StudioWindow& window)
{
    // The window's menu bar opens its "Pellomar" menu through its first item: refresh the prompt items then.
    std::vector<GtkWidget*> pending{GTK_WIDGET(window.window().gobj())};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_MENU_BAR(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            if (children)
                g_signal_connect_swapped(children->data, "select",
                                         G_CALLBACK(+[](StudioApp* app) { app->refreshApplicationMenu(); }), this);
            // Frees only the list cells; the widgets still belong to their container.
            g_list_free(children);
            return;
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next)
                pending.push_back(GTK_WIDGET(child->data));
            g_list_free(children);
        }
    }
}

void StudioApp::updateWindowList()
{
    if (!windowMenu_)
        return;
    std::vector<std::string> titles;
    for (auto& window : windows_)
        titles.push_back(window->window().get_title());
    // The titles are copies in windows_ order, so this must run again whenever a window opens,
    // closes or changes its title.
    Menus::setWindowList(windowMenu_, titles);
}

void StudioApp::editCommand(const char* command)
{
    // The shortcuts of the Edit menu belong to the focused text: the page's, or a field's of a dialog.
    Gtk::Window* window = application_->get_active_window();
    GtkWidget* focus = window ? gtk_window_get_focus(window->gobj()) : nullptr;
    if (!focus)
        return;
    const std::string_view name = command;
    namespace A = Menus::Action;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        // Select all is the fallback of this chain, so a new edit command needs its own branch or
        // it would select the whole page.
        const char* editing = name == A::undo     ? WEBKIT_EDITING_COMMAND_UNDO
                              : name == A::redo   ? WEBKIT_EDITING_COMMAND_REDO
                              : name == A::cut    ? WEBKIT_EDITING_COMMAND_CUT
                              : name == A::copy   ? WEBKIT_EDITING_COMMAND_COPY
                              : name == A::paste  ? WEBKIT_EDITING_COMMAND_PASTE
                                                  : WEBKIT_EDITING_COMMAND_SELECT_ALL;
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), editing);
        return;
    }
    // Handled apart because each widget kind selects differently. An end of -1 means up to the
    // last character, and TRUE asks the text view to select rather than unselect.
    if (name == A::selectAll) {
        if (GTK_IS_EDITABLE(focus))
            gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
        else if (GTK_IS_TEXT_VIEW(focus))
            g_signal_emit_by_name(focus, "select-all", TRUE);
        else if (GTK_IS_LABEL(focus) && gtk_label_get_selectable(GTK_LABEL(focus)))
            gtk_label_select_region(GTK_LABEL(focus), 0, -1);
        return;
    }
    // Undo and redo have no signal here, so outside a web view they do nothing.
    const char* signal = name == A::cut ? "cut-clipboard" : name == A::copy ? "copy-clipboard"
                         : name == A::paste                                 ? "paste-clipboard"
                                                                            : nullptr;
    // The type is checked first because emitting a signal by name needs a widget that defines it.
    // Labels take part only in copying, as their text can't be edited.
    if (signal && (GTK_IS_ENTRY(focus) || GTK_IS_TEXT_VIEW(focus) || (GTK_IS_LABEL(focus) && name == A::copy)))
        g_signal_emit_by_name(focus, signal);
}

void StudioApp::reload() { toActiveBrowser(activeStudioWindow(), &Browser::reload); }
void StudioApp::back() { toActiveBrowser(activeStudioWindow(), &Browser::back); }
void StudioApp::forward() { toActiveBrowser(activeStudioWindow(), &Browser::forward); }
void StudioApp::zoomIn() { toActiveBrowser(activeStudioWindow(), &Browser::zoomIn); }
void StudioApp::zoomOut() { toActiveBrowser(activeStudioWindow(), &Browser::zoomOut); }
void StudioApp::resetZoom() { toActiveBrowser(activeStudioWindow(), &Browser::resetZoom); }

} // namespace pellomar
