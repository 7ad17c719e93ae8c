#pragma once

// The consent sheet shown before the page makes the computer record: the person at it confirms that everyone on
// the call has been told. Only Record approves; Cancel, Escape, closing the sheet and the two-minute deadline
// decline; a window that cannot take a sheet makes it unavailable. Record is off for the sheet's first second
// and is never the default, so neither a stray key press nor Return approves.

#include "base/async/Cancellation.h"
#include "base/async/Task.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <functional>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace pellomar::RecordingConsentSheet {

enum class Confirmation { approved, declined, unavailable };

inline constexpr std::string_view messageText = "Tell everyone on the call you're recording";
inline constexpr std::string_view microphoneText = "Pellomar will record your microphone until you stop it.";
inline constexpr std::string_view callAudioText =
    "Pellomar will record your microphone and the call's sound until you stop it.";
inline constexpr std::string_view recordLabel = "Record";
inline constexpr std::string_view copyLabel = "Copy notice";
inline constexpr std::string_view cancelLabel = "Cancel";
inline constexpr std::string_view copiedNotice = "This call is being recorded for meeting notes";

// The sheet's responses; the deadline ends it with deadlineResponse.
inline constexpr int recordResponse = 1000;
inline constexpr int copyResponse = 1001;
inline constexpr int cancelResponse = 1002;
inline constexpr int deadlineResponse = 0;

inline constexpr double deadlineSeconds = 120;
inline constexpr double recordDelaySeconds = 1;

// Asks on `window` (none, or `installerOpen`: unavailable). `uptime` gives seconds of system uptime; the sheet's
// timers run on the current context's clock, which must tell the same time. A Copy notice press puts the notice
// on the clipboard and shows a fresh sheet under the first sheet's deadline. Cancelling `token` takes the sheet
// down: unavailable (whoever asked has gone, as a page's document that was replaced).
Task<Confirmation> ask(GtkWindow* window, bool installerOpen, ToolsBridgePolicy::RecordingMode mode,
                       std::function<double()> uptime, CancellationToken token = {});

// One sheet on `window` until a button, the deadline (deadlineResponse) or its end with the window; gives the
// response (a closed sheet counts as Cancel; one destroyed with its window, or taken down by `token`, gives -1).
Task<int> present(GtkWindow* window, ToolsBridgePolicy::RecordingMode mode, double deadline,
                  std::function<double()> uptime, CancellationToken token = {});

} // namespace pellomar::RecordingConsentSheet
