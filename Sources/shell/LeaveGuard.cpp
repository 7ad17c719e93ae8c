/*
 * Finds out whether a page holds a recording that leaving would lose, and turns the answer into a
 * decision, a text or a dialog. probe races the page's answer against a time-out and a token;
 * evaluateIn supplies the WebKit side, and probeOutcome reduces what comes back to three outcomes.
 * Doubt is carried along as `unknown`: prompt still asks for confirmation on it, and
 * openLinkDecision does not load over the current page without asking. Nothing is remembered
 * between calls.
 */
#include "shell/LeaveGuard.h"

#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/FirstOf.h"
#include "base/async/Sleep.h"
#include "platform/EngineHold.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

namespace pellomar::LeaveGuard {

// The header spells the number out so that its users need no GTK header. A mismatch with GTK's own
// constant stops the build here.
static_assert(confirmResponse == GTK_RESPONSE_ACCEPT);

namespace {

// Resumes the prober with the page's answer, once. A completion dropped without an answer resumes it with none.
struct Reply {
    Continuation<std::optional<ProbeOutcome>> answered;
    // Runs after a real answer as well, so the first resume has to be the one that counts.
    ~Reply() { answered.resume(std::nullopt); }
};

// The page's answer to `script`. The completion holds the waiting continuation: an answer that comes late, or
// never, touches nothing else. A completion dropped unanswered is a page that never answers: unknown once the
// time-out has passed, or sooner when `stop` is cancelled.
Task<ProbeOutcome> pageAnswer(Evaluate evaluate, std::string script, std::chrono::nanoseconds timeout,
                              CancellationToken stop)
{
    const std::optional<ProbeOutcome> outcome =
        co_await withContinuation<std::optional<ProbeOutcome>>([&](Continuation<std::optional<ProbeOutcome>> answered) {
            // Shared because std::function needs a copyable callable. The destructor, and with it
            // the empty answer, comes only when the last copy of the completion is gone.
            auto reply = std::make_shared<Reply>(std::move(answered));
            evaluate(script, [reply](JSCValue* result, const GError* error) {
                reply->answered.resume(probeOutcome(result, error));
            });
        });
    if (outcome)
        co_return *outcome;
    co_await sleepFor(timeout, stop);
    co_return ProbeOutcome::unknown;
}

const char* const recordingSentence = "A meeting recording on this page is still running or not yet uploaded.";
const char* const uncheckedSentence =
    "Pellomar couldn\u2019t check whether a meeting recording on this page is still running or not yet uploaded.";

// For `recording` and the verb "reload anyway?" the title reads "Recording in progress — reload
// anyway?" and the detail ends in "Reloading loses it."; for `unknown` they become "Recording may
// be in progress — reload anyway?" and "Reloading could lose it." Callers must filter out `clear`
// first, since it would be worded like `unknown`.
Prompt windowPrompt(ProbeOutcome page, const char* verb, const char* consequence, const char* confirm)
{
    const bool definite = page == ProbeOutcome::recording;
    std::string message = definite ? "Recording in progress \u2014 " : "Recording may be in progress \u2014 ";
    message += verb;
    std::string detail = definite ? recordingSentence : uncheckedSentence;
    detail += " ";
    detail += consequence;
    detail += definite ? " loses it." : " could lose it.";
    return {std::move(message), std::move(detail), confirm};
}

} // namespace

std::string probeScript(const DeploymentConfig& config)
{
    // The origin is tested inside the script, so the test applies to whatever page is loaded when
    // the script runs. The loose `== null` matches both undefined and null, so a page without a
    // guard gives false, hence `clear`; each null result ends as `unknown`. The configured origin
    // lands in a single-quoted literal and must not contain a quote.
    return "typeof location === 'object' && location !== null && location.origin === '" + config.origin() +
           "' && location.protocol === 'https:' ? (window.plRecordingGuard == null ? false : (typeof "
           "window.plRecordingGuard === 'function' ? window.plRecordingGuard() : null)) : null";
}

Task<ProbeOutcome> probe(DeploymentConfig config, Evaluate evaluate, CancellationToken token,
                         std::chrono::nanoseconds timeout)
{
    // An already cancelled probe never puts the question to the page.
    if (token.isCancelled())
        co_return ProbeOutcome::unknown;
    CancellationSource stop;
    Task<ProbeOutcome> asking = pageAnswer(std::move(evaluate), probeScript(config), timeout, stop.token());
    FirstOfOptions<ProbeOutcome> options;
    options.token = token;
    // The same source feeds the token that pageAnswer sleeps on, so its fallback sleep can be
    // ended once the race is decided.
    options.stop = stop;
    std::optional<ProbeOutcome> answered;
    try {
        answered = co_await firstOf(std::move(asking), timeout, std::move(options));
    } catch (const CancelledError&) {
    }
    // No answer in time, or the probe was cancelled: nobody can tell.
    co_return answered.value_or(ProbeOutcome::unknown);
}

// The returned callable keeps a bare pointer. The hold on the view is taken per evaluation, so the
// view must still exist whenever the callable is invoked.
Evaluate evaluateIn(WebKitWebView* view)
{
    struct Pending {
        EvaluateCompletion completion;
        // The answer may come after the window and the application are gone.
        EngineHold hold;
    };
    return [view](const std::string& script, EvaluateCompletion completion) {
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the Pending that was passed to WebKit as a raw pointer, so it is
                // freed when this callback ends.
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // The value and the error are only lent to the completion and are released right
                // after it, so it must read them before returning.
                pending->completion(value, error);
                if (value)
                    g_object_unref(value);
                if (error)
                    g_error_free(error);
                // Comes after the completion has run and the value has been released, because
                // until then the engine is still in use.
                pending->hold.releaseAfterReply();
            },
            new Pending{std::move(completion), EngineHold::of(view)});
    };
}

ProbeOutcome probeOutcome(JSCValue* result, const GError* error)
{
    // The type test must come before the conversion: jsc_value_to_boolean coerces, so a non-empty
    // string such as "no" would count as true.
    if (error || !result || !jsc_value_is_boolean(result))
        return ProbeOutcome::unknown;
    return jsc_value_to_boolean(result) ? ProbeOutcome::recording : ProbeOutcome::clear;
}

OpenLinkDecision openLinkDecision(ProbeOutcome outcome, bool canOpenNewWindow)
{
    if (outcome == ProbeOutcome::clear)
        return OpenLinkDecision::loadInCurrentWindow;
    // `unknown` is treated exactly like `recording`: the current page stays unless the user agrees
    // to leave it.
    return canOpenNewWindow ? OpenLinkDecision::openInNewWindow : OpenLinkDecision::confirmLeavePage;
}

std::optional<Prompt> prompt(Action action, ProbeOutcome page, bool appRecording)
{
    if (action != Action::quit) {
        if (page == ProbeOutcome::clear)
            return std::nullopt;
        switch (action) {
        case Action::closeWindow:
            return windowPrompt(page, "close anyway?", "Closing the window", "Close Window");
        case Action::reload:
            return windowPrompt(page, "reload anyway?", "Reloading", "Reload");
        case Action::leavePage:
            return windowPrompt(page, "leave this page?", "Leaving", "Leave Page");
        // Present to cover the enumeration; the condition above keeps quit out of this switch, and
        // quit is worded below.
        case Action::quit:
            break;
        }
    }

    // Quit can be at risk on two counts, each adding a sentence, the application's own recording
    // first. With appRecording true and `unknown` pages both sentences appear, and the title is
    // still the definite one because one recording is certain. With neither there is no prompt.
    std::vector<std::string> sentences;
    if (appRecording)
        sentences.emplace_back("Pellomar is recording a call. Quitting stops the recording.");
    if (page == ProbeOutcome::recording)
        sentences.emplace_back("A meeting recording in a window is still running or not yet uploaded. Quitting loses it.");
    else if (page == ProbeOutcome::unknown)
        sentences.emplace_back("Pellomar couldn\u2019t check whether a meeting recording in a window is still running or "
                               "not yet uploaded. Quitting could lose it.");
    if (sentences.empty())
        return std::nullopt;
    std::string detail = sentences[0];
    for (std::size_t i = 1; i < sentences.size(); ++i)
        detail += " " + sentences[i];
    const bool definite = appRecording || page == ProbeOutcome::recording;
    return Prompt{definite ? "Recording in progress \u2014 quit anyway?" : "Recording may be in progress \u2014 quit anyway?",
                  std::move(detail), "Quit"};
}

GtkWidget* alert(const Prompt& prompt, GtkWindow* parent)
{
    // The "%s" format keeps a percent sign in the prompt from being read as a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", prompt.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.detail.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (parent) {
        // A modal window blocks only its own window group: the parent gets a group of its own, so a sheet on one
        // window leaves the others usable.
        if (!gtk_window_has_group(parent)) {
            GtkWindowGroup* group = gtk_window_group_new();
            gtk_window_group_add_window(group, parent);
            // The window keeps its own reference to the group it was added to, so the creating
            // reference can go.
            g_object_unref(group);
        }
        gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    } else {
        // The application's own question: in the middle of the screen, not wherever the desktop drops a new window.
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    }
    // GTK puts the affirmative button last; Escape answers as Cancel does.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.confirm.c_str(), GTK_RESPONSE_ACCEPT);
    // gtk_dialog_add_button turns mnemonics on; without this an underscore in the confirm text
    // would vanish and underline the next letter.
    gtk_button_set_use_underline(GTK_BUTTON(confirm), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(confirm), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return dialog;
}

} // namespace pellomar::LeaveGuard
