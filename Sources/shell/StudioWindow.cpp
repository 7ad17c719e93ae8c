#include "shell/StudioWindow.h"

#include "shell/Browser.h"
#include "shell/BrowserContent.h"

namespace pellomar {

StudioWindow::StudioWindow(std::unique_ptr<Browser> browser)
    : browser_(std::move(browser)), content_(std::make_unique<BrowserContent>(*browser_)),
      self_(std::make_shared<StudioWindow*>(this))
{
    window_.set_title(title);
    window_.set_default_size(initialWidth, initialHeight);
    window_.set_size_request(minimumWidth, minimumHeight);
    window_.add(content_->widget());
    window_.signal_delete_event().connect([this](GdkEventAny*) { return !windowShouldClose(); }, false);
}

StudioWindow::~StudioWindow()
{
    *self_ = nullptr;
    // Destroying the window would dispose of the web view under its Browser; the content lets go of it first.
    window_.remove();
    content_.reset();
}

bool StudioWindow::windowShouldClose()
{
    std::weak_ptr<StudioWindow*> weak = self_;
    browser_->requestClose([weak] {
        if (auto self = weak.lock(); self && *self)
            (*self)->close();
    });
    return false;
}

void StudioWindow::close()
{
    if (closed_)
        return;
    closed_ = true;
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
