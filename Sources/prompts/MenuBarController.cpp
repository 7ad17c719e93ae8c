/*
 * Keeps one status bar item in step with a visibility setting, a recording flag and a badge label.
 * Setters return early when nothing changes; otherwise they store the new state and then redraw
 * the button, rebuild the menu, or create or drop the item. The one Gtk::Menu outlives the item
 * and is refilled from scratch on install, on a recording change and just before it opens.
 * Visibility is held in the flag, the setting and the toggle action's state, which must change
 * together.
 */
#include "prompts/MenuBarController.h"

#include "base/SettingsStore.h"
#include "prompts/CallPromptMenu.h"

#include <gtkmm/icontheme.h>
#include <gtkmm/separatormenuitem.h>

namespace pellomar {

MenuBarController::MenuBarController(SettingsStore& defaults, StatusBar* statusBar, CallPromptMenu* callPromptMenu,
                                     MenuBarActions actions)
    : defaults_(defaults), statusBar_(statusBar), actions_(std::move(actions)), callPromptMenu_(callPromptMenu)
{
    // An empty std::function throws when called, and populateMenu() calls this one without testing
    // it.
    if (!actions_.canCheckForUpdates)
        actions_.canCheckForUpdates = [] { return false; };
    // An absent key means shown; a key whose value does not read as a boolean means hidden.
    isVisible_ = !defaults_.contains(visibilityDefaultsKey) || defaults_.boolValue(visibilityDefaultsKey).value_or(false);
    menu_.set_title(menuTitle);
    toggleAction_ = Gio::SimpleAction::create_bool("toggleMenuBarIcon", isVisible_);
    // With a handler connected, GIO no longer flips a boolean action's state by itself, so
    // setVisible() and hideMenuBarIcon() set it.
    toggleAction_->signal_activate().connect([this](const Glib::VariantBase&) { toggleMenuBarIcon(); });
    if (isVisible_)
        installStatusItem();
}

MenuBarController::~MenuBarController()
{
    // The item was given menu_, which is declared after statusItem_ and so would be destroyed
    // before it; dropping the item here keeps the menu alive for it.
    statusItem_.reset();
}

void MenuBarController::setRecording(bool recording)
{
    if (recording == isRecording_)
        return;
    isRecording_ = recording;
    updateButtonAppearance();
    if (statusItem_)
        populateMenu();
}

void MenuBarController::setVisible(bool visible)
{
    if (visible == isVisible_)
        return;
    isVisible_ = visible;
    defaults_.setBool(visibilityDefaultsKey, visible);
    toggleAction_->set_state(Glib::Variant<bool>::create(visible));
    if (visible)
        installStatusItem();
    else
        statusItem_.reset();
}

void MenuBarController::toggleMenuBarIcon()
{
    setVisible(!isVisible_);
}

void MenuBarController::hideMenuBarIcon()
{
    if (!isVisible_)
        return;
    isVisible_ = false;
    defaults_.setBool(visibilityDefaultsKey, false);
    toggleAction_->set_state(Glib::Variant<bool>::create(false));
    // Reached from a row's own handler: just the item is dropped, while menu_ and the row stay
    // alive.
    statusItem_.reset();
}

void MenuBarController::menuNeedsUpdate()
{
    // The rebuild destroys the old prompt rows, so the refresh has to come after it.
    populateMenu();
    if (callPromptMenu_)
        callPromptMenu_->menuNeedsUpdate(menu_);
}

void MenuBarController::installStatusItem()
{
    if (statusItem_ || !statusBar_)
        return;
    statusItem_ = statusBar_->newItem();
    populateMenu();
    statusItem_->setMenu(menu_, [this] { menuNeedsUpdate(); });
    updateButtonAppearance();
}

void MenuBarController::updateButtonAppearance()
{
    if (!statusItem_)
        return;
    const char* icon = isRecording_ ? recordingIconName : idleIconName;
    const char* title = isRecording_ ? "Pellomar \u2014 Recording" : "Pellomar";
    // Idle, the label carries the application's badge (the page's unread count), as a launcher icon would.
    const std::string badge = badgeLabel_ ? " " + *badgeLabel_ : "";
    auto theme = Gtk::IconTheme::get_default();
    // The icon for the current state is tested. With badge "3" the idle label is " 3" beside the
    // icon or "PL 3" without it; while recording the badge gives way to REC.
    if (theme && theme->has_icon(icon))
        statusItem_->setAppearance(icon, isRecording_ ? " REC" : badge, title);
    else
        statusItem_->setAppearance("", isRecording_ ? "PL REC" : "PL" + badge, title);
}

void MenuBarController::setBadgeLabel(const std::optional<std::string>& label)
{
    if (label == badgeLabel_)
        return;
    badgeLabel_ = label;
    updateButtonAppearance();
}

void MenuBarController::addItem(const char* title, std::function<void()> action, bool enabled)
{
    auto* item = Gtk::make_managed<Gtk::MenuItem>(title);
    item->signal_activate().connect(std::move(action));
    item->set_sensitive(enabled);
    menu_.append(*item);
    item->show();
}

void MenuBarController::populateMenu()
{
    // Removing a row from the menu does not free it: destroyed, it leaves the menu and the exported menu too.
    for (Gtk::Widget* child : menu_.get_children())
        gtk_widget_destroy(child->gobj());
    const auto separator = [this] {
        auto* line = Gtk::make_managed<Gtk::SeparatorMenuItem>();
        menu_.append(*line);
        line->show();
    };
    // Each row calls the current callback, so a rebuilt set of actions is never stale.
    addItem("Open Pellomar", [this] { actions_.openApp(); });
    addItem("Quick Search", [this] { actions_.quickSearch(); });
    separator();
    if (actions_.openStudioServer)
        addItem("Open Studio Server in File Manager", [this] { actions_.openStudioServer(); });
    if (isRecording_ && actions_.stopRecording)
        addItem("Stop Call Recording", [this] { actions_.stopRecording(); });
    else if (!isRecording_ && actions_.startRecording)
        addItem("Start Call Recording", [this] { actions_.startRecording(); });
    if (callPromptMenu_)
        callPromptMenu_->addItems(menu_);
    addItem("Open PL Zidodedudu", [this] { actions_.openElevations(); });
    separator();
    // Whether the row is enabled is fixed at rebuild time; rebuilding before each opening keeps it
    // current.
    addItem("Check for Updates\u2026", [this] {
        if (actions_.checkForUpdates)
            actions_.checkForUpdates();
    }, actions_.checkForUpdates && actions_.canCheckForUpdates());
    addItem("Hide Menu Bar Icon", [this] { hideMenuBarIcon(); });
    separator();
    addItem("Quit Pellomar", [this] { actions_.quit(); });
}

} // namespace pellomar
