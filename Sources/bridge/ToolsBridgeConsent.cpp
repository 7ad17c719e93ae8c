// Consent to a recording that the page starts.

#include "bridge/ToolsBridge.h"

namespace pellomar {

Task<ToolsBridge::RecordingConfirmation> ToolsBridge::showRecordingConfirmation(RecordingMode)
{
    GtkWindow* window = activeWindow ? activeWindow() : nullptr;
    if (!window || isInstalling)
        co_return RecordingConfirmation::unavailable;
    // No consent sheet is shown yet: without one nothing may start.
    co_return RecordingConfirmation::unavailable;
}

} // namespace pellomar
