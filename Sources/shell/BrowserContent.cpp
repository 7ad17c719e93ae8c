/*
 * Lays a centred notice box over the browser's web view in a GTK overlay and keeps it in step with
 * the browser's notice. The constructor takes the browser's single onNoticeChanged slot, so a
 * change runs update(), which rereads notice() and redraws from it. The button only calls
 * dismissNotice(); the box changes when the browser reports back. The browser is held by reference
 * and must outlive this object, whose destructor still uses it.
 */
#include "shell/BrowserContent.h"

#include "shell/Browser.h"
#include "shell/GoogleSignInHandoff.h"

#include <glibmm/markup.h>
#include <gtkmm/window.h>
#include <webkit2/webkit2.h>

namespace pellomar {

BrowserContent::BrowserContent(Browser& browser) : browser_(browser)
{
    gtk_container_add(GTK_CONTAINER(overlay_.gobj()), GTK_WIDGET(browser_.view()));
    gtk_widget_show(GTK_WIDGET(browser_.view()));

    for (auto* label : {&title_, &message_}) {
        label->set_justify(Gtk::JUSTIFY_CENTER);
        label->set_line_wrap(true);
        label->set_max_width_chars(48);
    }
    notice_.set_halign(Gtk::ALIGN_CENTER);
    notice_.set_valign(Gtk::ALIGN_CENTER);
    notice_.set_border_width(12);
    button_.set_halign(Gtk::ALIGN_CENTER);
    // gtk_window_set_default() in update() requires this flag.
    button_.set_can_default(true);
    button_.signal_clicked().connect([this] { browser_.dismissNotice(); });
    notice_.pack_start(title_, Gtk::PACK_SHRINK);
    notice_.pack_start(message_, Gtk::PACK_SHRINK);
    notice_.pack_start(button_, Gtk::PACK_SHRINK);
    overlay_.add_overlay(notice_);
    overlay_.show();
    // Keeps a show_all() on the window from revealing an empty notice; update() therefore shows
    // each child by itself.
    notice_.set_no_show_all(true);

    browser_.onNoticeChanged = [this] { update(); };
    // The callback reports later changes only, so a notice already set is picked up here.
    update();
}

BrowserContent::~BrowserContent()
{
    // The callback captures this, so it must not stay behind in a browser that lives on.
    browser_.onNoticeChanged = nullptr;
    // The web view belongs to its Browser, not to this view.
    gtk_container_remove(GTK_CONTAINER(overlay_.gobj()), GTK_WIDGET(browser_.view()));
}

void BrowserContent::update()
{
    auto* view = GTK_WIDGET(browser_.view());
    const auto& notice = browser_.notice();
    if (!notice) {
        notice_.hide();
        gtk_widget_set_opacity(view, 1.0);
        gtk_widget_set_sensitive(view, TRUE);
        return;
    }

    std::string title = offlineTitle;
    std::string message = offlineMessage;
    std::string button = offlineButton;
    if (notice->kind == Browser::Notice::Kind::googleError) {
        const auto text = NavigationPolicy::googleErrorNotice(notice->error);
        title = text.title;
        message = text.message;
        button = text.restartSignIn ? restartSignInButton : backToSignInButton;
    }
    // The title is parsed as markup, so a literal & or < must be escaped; set_text() below takes
    // the message as it is.
    title_.set_markup("<span size=\"x-large\" weight=\"bold\">" + Glib::Markup::escape_text(title) + "</span>");
    message_.set_text(message);
    button_.set_label(button);

    // The page stays beneath, unseen and out of reach of the pointer, the keyboard and accessibility.
    gtk_widget_set_opacity(view, 0.0);
    gtk_widget_set_sensitive(view, FALSE);
    title_.show();
    message_.show();
    button_.show();
    notice_.show();
    // Return presses the notice's one button.
    if (auto* top = gtk_widget_get_toplevel(GTK_WIDGET(button_.gobj())); top && GTK_IS_WINDOW(top)) {
        gtk_window_set_default(GTK_WINDOW(top), GTK_WIDGET(button_.gobj()));
        button_.grab_focus();
    }
}

} // namespace pellomar
