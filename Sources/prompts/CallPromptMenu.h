#pragma once

// The two call-prompt settings items of a menu: "Ask to Record Calls" switches offers on or off and "Ask Again
// in All Apps" empties the ignored applications, both for the web-application user signed in now. The items
// first show their signed-out form and are refreshed once the owner is known; a change is written only for
// the user the items were shown for, while that user is still signed in. Main thread only.

#include "base/WeakAnchor.h"
#include "base/async/Task.h"
#include "prompts/CallPromptServices.h"

#include <gtkmm/checkmenuitem.h>
#include <gtkmm/menu.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellomar {

class CallPromptMenu {
public:
    static constexpr const char* toggleTitle = "Ask to Record Calls";
    static constexpr const char* resetTitle = "Ask Again in All Apps";

    explicit CallPromptMenu(CallPromptServices& tools);
    ~CallPromptMenu();
    CallPromptMenu(const CallPromptMenu&) = delete;
    CallPromptMenu& operator=(const CallPromptMenu&) = delete;

    // Appends the two items, disabled, the second hidden. A menu carries at most one pair.
    void addItems(Gtk::Menu& menu);
    // The menu is about to open: the signed-out form now, the owner's settings once known.
    void menuNeedsUpdate(Gtk::Menu& menu);

    // The items' actions.
    void togglePrompts(Gtk::MenuItem& item);
    void resetApps(Gtk::MenuItem& item);

    // The items of a menu, found by their actions; null when absent.
    static Gtk::CheckMenuItem* toggleItem(Gtk::Menu& menu);
    static Gtk::MenuItem* resetItem(Gtk::Menu& menu);
    // The owner key an item is shown for, if any.
    static std::optional<std::string> itemOwner(Gtk::MenuItem& item);

private:

    void display(const std::optional<std::string>& owner, Gtk::CheckMenuItem& toggle, Gtk::MenuItem& reset);
    void update(Gtk::MenuItem& item, std::function<void(CallPromptSettings&)> change);
    using Held = std::shared_ptr<GtkWidget>;  // a reference kept across a wait
    struct Watched;                            // a weak reference
    static Task<void> refresh(WeakRef<CallPromptMenu> anchor, std::shared_ptr<Watched> menu, Held toggle, Held reset);
    static Task<void> write(WeakRef<CallPromptMenu> anchor, std::string owner, std::function<void(CallPromptSettings&)> change);

    CallPromptServices& tools_;
    bool quiet_ = false; // setting the toggle's state activates it
    WeakAnchor<CallPromptMenu> anchor_{this};
};

} // namespace pellomar
