#pragma once

#include "base/WeakAnchor.h"

#include <gtkmm/applicationwindow.h>

#include <functional>
#include <memory>
#include <vector>

namespace pellomar {

class Browser;
class BrowserContent;

// One studio window: a top-level window whose whole content is one Browser's page (and its notice).
class StudioWindow {
public:
    static constexpr int initialWidth = 1180;
    static constexpr int initialHeight = 800;
    static constexpr int minimumWidth = 900;
    static constexpr int minimumHeight = 600;
    static constexpr const char* title = "Pellomar";

    // A window's place and size in the desktop's coordinates; also a monitor's work area.
    struct Frame {
        long long x = 0;
        long long y = 0;
        long long width = 0;
        long long height = 0;
        bool operator==(const Frame&) const = default;
    };
    // Where a remembered frame opens: on the monitor whose work area it overlaps most (the first of `workAreas`,
    // the primary one, when it overlaps none), no larger than that work area yet not below the minimum size,
    // and moved inside it. Without work areas the frame is kept.
    static Frame fitted(const Frame& frame, const std::vector<Frame>& workAreas);

    explicit StudioWindow(std::unique_ptr<Browser> browser);
    ~StudioWindow();
    StudioWindow(const StudioWindow&) = delete;
    StudioWindow& operator=(const StudioWindow&) = delete;

    Gtk::ApplicationWindow& window() { return window_; }
    const Gtk::ApplicationWindow& window() const { return window_; }
    Browser& browser() { return *browser_; }
    BrowserContent& content() { return *content_; }

    // Set by the application right after creation; told when the window is about to close.
    std::function<void(StudioWindow&)> onClose;

    // Closes the window without asking the page again.
    void close();

private:
    // The close button and the window manager's close land here: the page decides, and the window closes
    // itself through close() when it may.
    bool windowShouldClose();
    void windowWillClose();

    // Declared before the window so that the window, and the web view widget in it, goes first.
    std::unique_ptr<Browser> browser_;
    std::unique_ptr<BrowserContent> content_;
    Gtk::ApplicationWindow window_;
    bool closed_ = false;
    WeakAnchor<StudioWindow> anchor_{this};
};

} // namespace pellomar
