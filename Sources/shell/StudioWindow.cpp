/*
 * Hosts one browser page in a top-level window and lets the page decide whether the window may
 * close. A close request goes to the Browser, whose approval calls close(); that reports through
 * onClose and then hides the window. fitted() is separate arithmetic that places a remembered
 * frame on an existing monitor.
 */
#include "shell/StudioWindow.h"

#include "base/ApplicationIdentity.h"
#include "shell/Browser.h"
#include "shell/BrowserContent.h"

#include <algorithm>

namespace pellomar {

StudioWindow::Frame StudioWindow::fitted(const Frame& frame, const std::vector<Frame>& workAreas)
{
    if (workAreas.empty())
        return frame;
    auto overlap = [&](const Frame& area) {
        const long long width = std::min(frame.x + frame.width, area.x + area.width) - std::max(frame.x, area.x);
        const long long height = std::min(frame.y + frame.height, area.y + area.height) - std::max(frame.y, area.y);
        return width > 0 && height > 0 ? width * height : 0;
    };
    const Frame* area = &workAreas.front();
    long long most = 0;
    for (const Frame& candidate : workAreas) {
        if (const long long shared = overlap(candidate); shared > most) {
            most = shared;
            area = &candidate;
        }
    }
    Frame result;
    result.width = std::max<long long>(minimumWidth, std::min(frame.width, area->width));
    result.height = std::max<long long>(minimumHeight, std::min(frame.height, area->height));
    // A frame wider than the area (only below the minimum size) starts at its left or top edge.
    result.x = std::max(area->x, std::min(frame.x, area->x + area->width - result.width));
    // A frame at y 500 and 800 high, in an area from 0 to 1080, moves up to 280.
    result.y = std::max(area->y, std::min(frame.y, area->y + area->height - result.height));
    return result;
}

StudioWindow::StudioWindow(std::unique_ptr<Browser> browser)
    : browser_(std::move(browser)), content_(std::make_unique<BrowserContent>(*browser_))
{
    window_.set_title(titleForBuild(title, browser_->config().applicationID));
    window_.set_default_size(initialWidth, initialHeight);
    window_.set_size_request(minimumWidth, minimumHeight);
    window_.add(content_->widget());
    // The handler returns true, which stops the toolkit from destroying the window while the page
    // is still deciding.
    window_.signal_delete_event().connect([this](GdkEventAny*) { return !windowShouldClose(); }, false);
}

StudioWindow::~StudioWindow()
{
    // An approval that arrives from now on finds no window and does nothing.
    anchor_.invalidate();
    // Destroying the window would dispose of the web view under its Browser; the content lets go of it first.
    window_.remove();
    content_.reset();
}

bool StudioWindow::windowShouldClose()
{
    browser_->requestClose([weak = anchor_.weak()] {
        if (auto* self = weak.get())
            self->close();
    });
    return false;
}

void StudioWindow::close()
{
    // Keeps onClose to a single call, even when closing is approved twice.
    if (closed_)
        return;
    closed_ = true;
    // Comes before hide(), because the application saves the frame of a visible window only.
    windowWillClose();
    window_.hide();
}

void StudioWindow::windowWillClose()
{
    browser_->cancelPendingAuth();
    browser_->cancelPendingConfirmation();
    if (onClose)
        onClose(*this);
}

} // namespace pellomar
