#pragma once

// Sheets in GTK: a modal dialog attached to one window. The window gets a window group of its own, so the
// dialog's grab holds that window alone and the application's other windows stay usable.

typedef struct _GtkWindow GtkWindow;

namespace pellomar::WindowSheet {

// The visible modal window attached to `window`, or null.
GtkWindow* attachedSheet(GtkWindow* window);
// Shown and mapped on screen.
bool isVisible(GtkWindow* window);
bool isMinimized(GtkWindow* window);
// Visible, not minimised, and without a sheet: a window that can take a new sheet.
bool canShowSheet(GtkWindow* window);

// Attaches `dialog` to `window` as its sheet and shows it; returns at once (no nested main loop).
void begin(GtkWindow* window, GtkWindow* dialog);

} // namespace pellomar::WindowSheet
