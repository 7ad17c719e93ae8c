/*
 * Shows status items in the desktop panel through Ayatana AppIndicator. Constructing the bar edits
 * the indicator class shared by the whole process, and each item it then hands out owns one
 * indicator created with the bar's id. An item gives its GTK menu to the indicator, then listens
 * on the root of the resulting D-Bus menu so that the caller's callback runs when a host is about
 * to show it. That connection carries a raw pointer to the item, so it is dropped before the menu
 * is replaced or the item goes away.
 */
#include "platform/AppIndicatorStatusBar.h"

#include "base/ApplicationIdentity.h"

#include <gtkmm/menu.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace pellomar {

namespace {

class AppIndicatorItem final : public StatusItem {
public:
    explicit AppIndicatorItem(const std::string& id)
        : id_(id), indicator_(app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS))
    {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~AppIndicatorItem() override
    {
        // The unref below drops only this item's reference, so the menu root may live on; a
        // handler left connected would then call into a destroyed item.
        disconnectRoot();
        // Passive first: hosts drop the item even while our bus connection stays.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }

    void setAppearance(const std::string& iconName, const std::string& label, const std::string& title) override
    {
        const std::string shown = titleForBuild(title, id_);
        app_indicator_set_icon_full(indicator_, iconName.c_str(), shown.c_str());
        // The second text is the guide, from which a host may reserve the label's width.
        app_indicator_set_label(indicator_, label.c_str(), label.c_str());
        app_indicator_set_title(indicator_, shown.c_str());
    }

    void setMenu(Gtk::Menu& menu, std::function<void()> aboutToShow) override
    {
        disconnectRoot();
        aboutToShow_ = std::move(aboutToShow);
        app_indicator_set_menu(indicator_, menu.gobj());
        // Read only after the menu is set, since that call sets up the server. Without a server or
        // root the menu stays set, but the callback is never called.
        DbusmenuServer* server = nullptr;
        g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
        if (!server)
            return;
        DbusmenuMenuitem* root = nullptr;
        g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
        if (root) {
            root_ = root; // the reference that g_object_get gave
            handler_ = g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(&onAboutToShow), this);
        }
        g_object_unref(server);
    }

private:
    static gboolean onAboutToShow(DbusmenuMenuitem*, gpointer self)
    {
        auto* item = static_cast<AppIndicatorItem*>(self);
        if (item->aboutToShow_)
            item->aboutToShow_();
        return FALSE;
    }

    void disconnectRoot()
    {
        if (!root_)
            return;
        g_signal_handler_disconnect(root_, handler_);
        g_object_unref(root_);
        root_ = nullptr;
    }

    std::string id_;
    AppIndicator* indicator_;
    // An owned reference, non-null only while handler_ belongs to it; disconnectRoot() relies on
    // this to be callable repeatedly.
    DbusmenuMenuitem* root_ = nullptr;
    gulong handler_ = 0;
    std::function<void()> aboutToShow_;
};

} // namespace

AppIndicatorStatusBar::AppIndicatorStatusBar(std::string id) : id_(std::move(id))
{
    // No X tray icon in place of a missing status-notifier host: the item is then absent.
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    g_type_class_unref(klass);
}

std::unique_ptr<StatusItem> AppIndicatorStatusBar::newItem()
{
    return std::make_unique<AppIndicatorItem>(id_);
}

} // namespace pellomar
