#pragma once

#include <gtkmm/applicationwindow.h>

#include <functional>
#include <memory>

namespace pellomar {

class Browser;

// One studio window: a top-level window that shows one Browser's page.
class StudioWindow {
public:
    static constexpr int initialWidth = 1180;
    static constexpr int initialHeight = 800;
    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 600;
    static constexpr const char* title = "Pellomar";

    explicit StudioWindow(std::unique_ptr<Browser> browser);
    ~StudioWindow();
    StudioWindow(const StudioWindow&) = delete;
    StudioWindow& operator=(const StudioWindow&) = delete;

    Gtk::ApplicationWindow& window() { return window_; }
    const Gtk::ApplicationWindow& window() const { return window_; }
    Browser& browser() { return *browser_; }

    // Set by the application right after creation; told when the window is about to close.
    std::function<void(StudioWindow&)> onClose;

    // Closes the window without asking the page again.
    void close();

private:
    // The close button and the window manager's close land here; the window closes itself when it may.
    bool windowShouldClose();
    void windowWillClose();

    // Declared before the window so that the window, and the web view widget in it, goes first.
    std::unique_ptr<Browser> browser_;
    Gtk::ApplicationWindow window_;
    bool closed_ = false;
};

} // namespace pellomar
