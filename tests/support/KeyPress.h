/*
 * Synthesizes a GDK key press and passes it straight to GTK's event dispatcher, so the window's
 * handlers have run when the call returns.
 */
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

namespace pellomar {

// A key press as the keyboard would deliver it to the window.
inline void press(Gtk::Window& window, guint keyval, guint state)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The window must already be realized, or there is no GdkWindow to take; gdk_event_free drops
    // the reference added here.
    event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The first mapping is used when several keys produce the keyval.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
        event->key.hardware_keycode = keys[0].keycode;
        event->key.group = keys[0].group;
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

} // namespace pellomar
