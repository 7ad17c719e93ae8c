/*
 * Shows a message in a warning dialog and returns at once; the dialog is destroyed by its own
 * response.
 */
#include "bridge/ErrorAlert.h"

#include "platform/WindowSheet.h"

#include <gtk/gtk.h>

namespace pellomar::ErrorAlert {

Shown present(const std::string& message, GtkWindow* activeWindow, bool installerOpen)
{
    const bool onWindow = WindowSheet::isVisible(activeWindow) && !WindowSheet::attachedSheet(activeWindow);
    // An open installer suppresses just the standalone alert; a visible window without a sheet
    // still gets one.
    if (!onWindow && installerOpen)
        return Shown::none;
    // Passed through %s, so a percent sign in the message prints as is.
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                              message.c_str());
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    if (onWindow) {
        WindowSheet::begin(activeWindow, GTK_WINDOW(alert));
        return Shown::sheet;
    }
    // Modal for the whole application: no parent, in the default window group.
    gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(alert));
    return Shown::modal;
}

} // namespace pellomar::ErrorAlert
