#include "shell/StudioWindow.h"

#include "shell/Browser.h"

#include <webkit2/webkit2.h>

namespace pellomar {

StudioWindow::StudioWindow(std::unique_ptr<Browser> browser) : browser_(std::move(browser))
{
    window_.set_title(title);
    window_.set_default_size(initialWidth, initialHeight);
    window_.set_size_request(minimumWidth, minimumHeight);
    gtk_container_add(GTK_CONTAINER(window_.gobj()), GTK_WIDGET(browser_->view()));
    gtk_widget_show(GTK_WIDGET(browser_->view()));
    window_.signal_delete_event().connect([this](GdkEventAny*) { return !windowShouldClose(); }, false);
}

StudioWindow::~StudioWindow()
{
    // Destroying the window would dispose of the web view under its Browser; the Browser lets go of it instead.
    gtk_container_remove(GTK_CONTAINER(window_.gobj()), GTK_WIDGET(browser_->view()));
}

bool StudioWindow::windowShouldClose()
{
    // The window never closes by itself: it closes through close() once the page may be left.
    close();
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
    if (onClose)
        onClose(*this);
}

} // namespace pellomar
