#pragma once

#include "base/DeploymentConfig.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GError GError;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitWebView WebKitWebView;

namespace pellomar {

// Rules that keep a meeting recording held by the page from being lost by a close, reload, page change or quit:
// the question put to the page, its time-limited probe, the confirmation texts and the alert that shows them.
namespace LeaveGuard {

enum class ProbeOutcome { clear, recording, unknown };
enum class Action { closeWindow, quit, reload, leavePage };
enum class ReloadMode { standard, offlineRetry };
enum class OpenLinkDecision { loadInCurrentWindow, openInNewWindow, confirmLeavePage };

struct Prompt {
    std::string message;
    std::string detail;
    std::string confirm;
    bool operator==(const Prompt&) const = default;
};

inline constexpr std::uint64_t probeTimeoutNanoseconds = 2'000'000'000;

// The one expression evaluated in the page's main frame: null off the application's HTTPS origin, false without a
// guard, the guard's own answer when window.plRecordingGuard is a function, null when it is anything else.
std::string probeScript(const DeploymentConfig& config);

// Called once, on the main context, with what the evaluation gave: a value (possibly none) and an error (possibly
// none). Neither is kept beyond the call.
using EvaluateCompletion = std::function<void(JSCValue* result, const GError* error)>;
// Starts evaluating the script in the page and later calls the completion, on the main context.
using Evaluate = std::function<void(const std::string& script, EvaluateCompletion completion)>;

// Asks the page, giving up with `unknown` after `timeout` or when `token` is cancelled, whatever the page does.
// Exactly one of the evaluation's answer, the timer and the cancellation finishes the probe; the others, and an
// answer that never comes, are harmless.
Task<ProbeOutcome> probe(DeploymentConfig config, Evaluate evaluate, CancellationToken token = {},
                         std::chrono::nanoseconds timeout = std::chrono::nanoseconds(probeTimeoutNanoseconds));

// Script evaluation in `view`'s main frame, in the page's own world. The view is kept alive while an evaluation runs.
Evaluate evaluateIn(WebKitWebView* view);

// Only a real Boolean answers: true is `recording`, false `clear`; an error, no value or any other value (the
// number 1 included) is `unknown`.
ProbeOutcome probeOutcome(JSCValue* result, const GError* error);

OpenLinkDecision openLinkDecision(ProbeOutcome outcome, bool canOpenNewWindow);

// The confirmation for an action, or none when nothing is at risk. For the window actions `appRecording` is
// ignored; for quit `page` is the combined outcome of every window.
std::optional<Prompt> prompt(Action action, ProbeOutcome page, bool appRecording);

// The response of the confirming button of an alert; any other response (Cancel, Escape, closing) declines.
inline constexpr int confirmResponse = -3; // GTK_RESPONSE_ACCEPT

// A new warning alert for the prompt, not yet shown: the confirming button (destructive, the default for Return)
// and "Cancel" (Escape). With a parent it is modal for that window alone; without one, for the application.
// The caller owns the new toplevel.
GtkWidget* alert(const Prompt& prompt, GtkWindow* parent);

} // namespace LeaveGuard
} // namespace pellomar
