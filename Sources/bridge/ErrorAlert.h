#pragma once

// Shows a failure of a menu action to the user: as a sheet on the active window when it is visible and has no
// sheet, else as an application-modal alert; not at all while the extension installer's dialogs are open.
// Never waits for the answer and never fails.

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace pellomar::ErrorAlert {

enum class Shown { sheet, modal, none };

// `message` is the failure's user-facing sentence.
Shown present(const std::string& message, GtkWindow* activeWindow, bool installerOpen);

} // namespace pellomar::ErrorAlert
