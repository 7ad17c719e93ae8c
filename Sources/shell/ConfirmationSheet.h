#pragma once

#include "base/async/Task.h"
#include "shell/LeaveGuard.h"
#include "shell/LeaveGuardCoordinator.h"

typedef struct _GtkWindow GtkWindow;

namespace pellomar {

// Shows a leave-guard confirmation as a window-modal alert on `window`, or application-modal when there is no
// window, and answers true only for the confirming button. The main loop keeps running while it is shown.
//
// `registerCancel` (may be empty) is handed the action that ends the confirmation, answering false, before
// anything is shown; when that action runs at once, nothing is shown. The alert goes away when the answer comes,
// when the cancel runs, when `window` is destroyed, and when the awaiting task is dropped.
Task<bool> presentConfirmationSheet(GtkWindow* window, LeaveGuard::Prompt prompt,
                                    LeaveGuardCoordinator::RegisterCancel registerCancel);

} // namespace pellomar
