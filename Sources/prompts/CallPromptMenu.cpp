/*
 * Adds two settings items to a GTK menu and keeps them tied to the signed-in owner. Opening the
 * menu shows the signed-out form at once, then a coroutine asks for the owner and fills the items
 * in. The owner is stored on each item as object data, and a click reads it back and starts a
 * second coroutine that writes the change if the same owner is still signed in. Both coroutines
 * hold a weak reference to this object and test it again after their wait.
 */
#include "prompts/CallPromptMenu.h"

#include "base/async/Async.h"

#include <cstring>

namespace pellomar {

namespace {

constexpr const char* actionKey = "pellomar-action";
constexpr const char* ownerKey = "pellomar-owner";
constexpr const char* toggleAction = "togglePrompts:";
constexpr const char* resetAction = "resetApps:";

Gtk::MenuItem* findItem(Gtk::Menu& menu, const char* action)
{
    for (Gtk::Widget* child : menu.get_children()) {
        const auto* tag = static_cast<const char*>(g_object_get_data(G_OBJECT(child->gobj()), actionKey));
        if (tag && std::strcmp(tag, action) == 0)
            return dynamic_cast<Gtk::MenuItem*>(child);
    }
    return nullptr;
}

// The item owns a copy of the key, and GLib frees the previous copy when it is replaced. A null
// value removes the entry, so itemOwner then reports no owner.
void setOwner(Gtk::MenuItem& item, const std::optional<std::string>& owner)
{
    g_object_set_data_full(G_OBJECT(item.gobj()), ownerKey, owner ? g_strdup(owner->c_str()) : nullptr, g_free);
}

} // namespace

// GLib records the address of a GWeakRef, so it must not move once initialised; refresh therefore
// shares it through a shared_ptr instead of copying it.
struct CallPromptMenu::Watched {
    GWeakRef ref;
    explicit Watched(GtkWidget* widget) { g_weak_ref_init(&ref, widget); }
    ~Watched() { g_weak_ref_clear(&ref); }
    GtkWidget* get() { return static_cast<GtkWidget*>(g_weak_ref_get(&ref)); } // a new reference or null
};

CallPromptMenu::CallPromptMenu(CallPromptServices& tools)
    : tools_(tools)
{
}

CallPromptMenu::~CallPromptMenu()
{
    // Coroutines still waiting and items that outlive this object then get null from their weak
    // references and do nothing.
    anchor_.invalidate();
}

void CallPromptMenu::addItems(Gtk::Menu& menu)
{
    auto* toggle = Gtk::make_managed<Gtk::CheckMenuItem>(toggleTitle);
    // A tag pointing at a string literal needs no free function, and findItem compares its text,
    // not its address.
    g_object_set_data(G_OBJECT(toggle->gobj()), actionKey, const_cast<char*>(toggleAction));
    toggle->set_sensitive(false);
    const auto weak = anchor_.weak();
    // The raw item pointer is usable in the handler because the item itself emits the signal; this
    // object may be gone by then, hence the weak reference.
    toggle->signal_activate().connect([weak, toggle] {
        if (auto* self = weak.get(); self && !self->quiet_)
            self->togglePrompts(*toggle);
    });
    auto* reset = Gtk::make_managed<Gtk::MenuItem>(resetTitle);
    g_object_set_data(G_OBJECT(reset->gobj()), actionKey, const_cast<char*>(resetAction));
    reset->set_sensitive(false);
    reset->signal_activate().connect([weak, reset] {
        if (auto* self = weak.get())
            self->resetApps(*reset);
    });
    menu.append(*toggle);
    menu.append(*reset);
    toggle->show();
    reset->hide();
}

Gtk::CheckMenuItem* CallPromptMenu::toggleItem(Gtk::Menu& menu)
{
    return dynamic_cast<Gtk::CheckMenuItem*>(findItem(menu, toggleAction));
}

Gtk::MenuItem* CallPromptMenu::resetItem(Gtk::Menu& menu)
{
    return findItem(menu, resetAction);
}

std::optional<std::string> CallPromptMenu::itemOwner(Gtk::MenuItem& item)
{
    const auto* owner = static_cast<const char*>(g_object_get_data(G_OBJECT(item.gobj()), ownerKey));
    return owner ? std::optional<std::string>(owner) : std::nullopt;
}

void CallPromptMenu::menuNeedsUpdate(Gtk::Menu& menu)
{
    auto* toggle = toggleItem(menu);
    auto* reset = resetItem(menu);
    if (!toggle || !reset)
        return;
    // Clears the owner left from the last opening, so a click made before the answer arrives finds
    // no owner and writes nothing.
    display(std::nullopt, *toggle, *reset);
    const auto hold = [](Gtk::Widget* widget) {
        return Held(GTK_WIDGET(g_object_ref(widget->gobj())), [](GtkWidget* held) { g_object_unref(held); });
    };
    // The items are held strongly so their pointers stay valid across the wait, while the menu is
    // held weakly so a closed menu can be destroyed meanwhile.
    spawn(refresh(anchor_.weak(), std::make_shared<Watched>(GTK_WIDGET(menu.gobj())), hold(toggle), hold(reset)), "call prompt menu refresh");
}

Task<void> CallPromptMenu::refresh(WeakRef<CallPromptMenu> anchor, std::shared_ptr<Watched> menu, Held toggle, Held reset)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    // The pointer may dangle after the wait, so it is dropped here and fetched again from the
    // anchor.
    self = nullptr;
    const auto owner = co_await tools.currentCallPromptOwner();
    self = anchor.get();
    if (!self || !owner)
        co_return;
    GtkWidget* liveMenu = menu->get();
    if (!liveMenu)
        co_return;
    // The items may have been removed from the menu during the wait; being kept alive by a
    // reference does not mean they are still shown in it.
    const bool stillThere =
        gtk_widget_get_parent(toggle.get()) == liveMenu && gtk_widget_get_parent(reset.get()) == liveMenu;
    // Balances the reference that get() returned; the pointer served for the parent comparison
    // alone.
    g_object_unref(liveMenu);
    if (!stillThere)
        co_return;
    self->display(owner, *dynamic_cast<Gtk::CheckMenuItem*>(Glib::wrap(toggle.get())),
                  *dynamic_cast<Gtk::MenuItem*>(Glib::wrap(reset.get())));
}

void CallPromptMenu::display(const std::optional<std::string>& owner, Gtk::CheckMenuItem& toggle, Gtk::MenuItem& reset)
{
    const CallPromptSettings settings = tools_.callPromptPreferences().value(owner);
    setOwner(toggle, owner);
    setOwner(reset, owner);
    toggle.set_sensitive(owner.has_value());
    // set_active emits activate when the state changes. With the owner already stored above, the
    // handler would otherwise invert the setting that is being displayed.
    quiet_ = true;
    toggle.set_active(owner && settings.isEnabled);
    quiet_ = false;
    const bool hidden = settings.ignoredApps.empty();
    reset.set_visible(!hidden);
    reset.set_sensitive(owner && !hidden);
}

void CallPromptMenu::togglePrompts(Gtk::MenuItem& item)
{
    // Inverts the stored value, not the check mark, so the result follows the settings as they are
    // when the write runs.
    update(item, [](CallPromptSettings& settings) { settings.isEnabled = !settings.isEnabled; });
}

void CallPromptMenu::resetApps(Gtk::MenuItem& item)
{
    update(item, [](CallPromptSettings& settings) { settings.ignoredApps.clear(); });
}

void CallPromptMenu::update(Gtk::MenuItem& item, std::function<void(CallPromptSettings&)> change)
{
    const auto owner = itemOwner(item);
    if (!owner)
        return;
    spawn(write(anchor_.weak(), *owner, std::move(change)), "call prompt menu change");
}

Task<void> CallPromptMenu::write(WeakRef<CallPromptMenu> anchor, std::string owner, std::function<void(CallPromptSettings&)> change)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    self = nullptr;
    const auto current = co_await tools.currentCallPromptOwner();
    // The user may have signed out or changed since the items were shown; the change is then
    // dropped rather than applied to someone else.
    if (!anchor || current != owner)
        co_return;
    tools.callPromptPreferences().update(owner, change);
    // Tests the state after the change, so emptying the ignored applications while prompts are off
    // calls back as well.
    if (!tools.callPromptPreferences().value(owner).isEnabled && tools.onCallPromptInvalidated())
        tools.onCallPromptInvalidated()();
}

} // namespace pellomar
