#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

namespace pellomar {

class Browser;

// A window's whole content: the browser's web view and, while the browser has a notice, the notice over it
// with the page hidden and disabled beneath. The web view is always the same object, so its page, history and
// scroll position are still there when the notice goes.
class BrowserContent {
public:
    static constexpr const char* offlineTitle = "Can't reach Pellomar";
    static constexpr const char* offlineMessage = "Check your internet connection and try again.";
    static constexpr const char* offlineButton = "Try again";
    static constexpr const char* restartSignInButton = "Start sign-in again";
    static constexpr const char* backToSignInButton = "Back to sign-in";
    static constexpr int noticeWidth = 420;
    static constexpr int noticeSpacing = 16;

    explicit BrowserContent(Browser& browser);
    ~BrowserContent();
    BrowserContent(const BrowserContent&) = delete;
    BrowserContent& operator=(const BrowserContent&) = delete;

    Gtk::Widget& widget() { return overlay_; }

    // What is shown now, for the window and for tests.
    bool showsNotice() const { return notice_.get_visible(); }
    std::string title() const { return title_.get_text(); }
    std::string message() const { return message_.get_text(); }
    Gtk::Button& button() { return button_; }

private:
    void update();

    Browser& browser_;
    Gtk::Overlay overlay_;
    Gtk::Box notice_{Gtk::ORIENTATION_VERTICAL, noticeSpacing};
    Gtk::Label title_;
    Gtk::Label message_;
    Gtk::Button button_;
};

} // namespace pellomar
