/*
 * Tracks sheets through GTK's own window relations and keeps no list of its own. begin() makes a
 * dialog modal and transient for its window, and attachedSheet() later finds it among the
 * toplevels by those same properties. That is how canShowSheet() turns false while the dialog is
 * visible.
 */
#include "platform/WindowSheet.h"

#include <gtk/gtk.h>

namespace pellomar::WindowSheet {

GtkWindow* attachedSheet(GtkWindow* window)
{
    if (!window)
        return nullptr;
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* candidate = GTK_WINDOW(item->data);
        if (candidate != window && gtk_window_get_transient_for(candidate) == window
            && gtk_window_get_modal(candidate) && gtk_widget_get_visible(GTK_WIDGET(candidate))) {
            found = candidate;
            break;
        }
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(toplevels);
    return found;
}

bool isVisible(GtkWindow* window)
{
    return window && gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_widget_get_mapped(GTK_WIDGET(window));
}

bool isMinimized(GtkWindow* window)
{
    // There is no GdkWindow before the widget is realized; such a window counts as not minimised.
    GdkWindow* surface = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool canShowSheet(GtkWindow* window)
{
    return isVisible(window) && !isMinimized(window) && !attachedSheet(window);
}

void begin(GtkWindow* window, GtkWindow* dialog)
{
    // A window without a group shares GTK's default one, where the dialog's modal grab would block
    // other ungrouped windows too.
    if (!gtk_window_has_group(window)) {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, window);
        g_object_unref(group); // the window keeps it
    }
    gtk_window_group_add_window(gtk_window_get_group(window), dialog);
    gtk_window_set_transient_for(dialog, window);
    gtk_window_set_destroy_with_parent(dialog, TRUE);
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_present(dialog);
}

} // namespace pellomar::WindowSheet
