#include "bridge/RecordingConsentSheet.h"

#include "base/async/Context.h"
#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/FirstOf.h"
#include "base/async/Sleep.h"
#include "base/async/Spawn.h"
#include "platform/WindowSheet.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace pellomar::RecordingConsentSheet {

namespace {

using Seconds = std::chrono::duration<double>;

// One shown sheet, shared by the waiting call, the timer task and the dialog's signal handlers.
struct Sheet {
    GtkWidget* dialog = nullptr; // a reference of our own while the sheet lives
    GtkWidget* record = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWindow* window = nullptr;
    Continuation<int> done;
    CancellationSource timer;
    bool ended = false;
    bool deadlineApplies = true; // false once the sheet was seen off its window

    void finish(int response)
    {
        if (ended)
            return;
        ended = true;
        timer.cancel();
        done.resume(response);
    }

    bool isWindowsSheet() const
    {
        return !ended && WindowSheet::attachedSheet(window) == GTK_WINDOW(dialog);
    }
};

// Takes the dialog down when the waiting call ends, however it ends.
struct SheetGuard {
    std::shared_ptr<Sheet> sheet;
    ~SheetGuard()
    {
        sheet->ended = true;
        sheet->timer.cancel();
        sheet->done = {}; // a wait for the response that was given up on ends too
        if (sheet->dialog) {
            g_signal_handlers_disconnect_matched(sheet->dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                 sheet.get());
            gtk_widget_destroy(sheet->dialog);
            g_object_unref(sheet->dialog);
        }
    }
};

void onResponse(GtkDialog*, int response, gpointer data)
{
    // Closing the sheet through the window manager declines, as Cancel does.
    static_cast<Sheet*>(data)->finish(response == GTK_RESPONSE_DELETE_EVENT ? cancelResponse : response);
}

void onDestroy(GtkWidget*, gpointer data)
{
    static_cast<Sheet*>(data)->finish(GTK_RESPONSE_NONE);
}

gboolean onKeyPress(GtkWidget* dialog, GdkEventKey* event, gpointer)
{
    switch (event->keyval) {
    case GDK_KEY_Escape:
        gtk_dialog_response(GTK_DIALOG(dialog), cancelResponse);
        return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return TRUE; // never approves, and never declines by accident either
    default:
        return FALSE;
    }
}

// Record stays disabled for the sheet's first second (while the deadline is further away than that).
Task<void> enableRecordAfterDelay(std::shared_ptr<Sheet> sheet, double deadline, std::function<double()> uptime)
{
    if (!(deadline - uptime() > recordDelaySeconds))
        co_return;
    co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(recordDelaySeconds)),
                      sheet->timer.token());
    if (!sheet->isWindowsSheet()) {
        sheet->deadlineApplies = false;
        co_return;
    }
    if (deadline > uptime())
        gtk_widget_set_sensitive(sheet->record, TRUE);
}

// The sheet's response: a button, Escape, the window manager or the sheet's end. With `show`, shows it first.
Task<int> responseOf(std::shared_ptr<Sheet> sheet, bool show)
{
    const int response = co_await withContinuation<int>([&](Continuation<int> done) {
        sheet->done = std::move(done);
        if (!show)
            return;
        WindowSheet::begin(sheet->window, GTK_WINDOW(sheet->dialog));
        if (sheet->isWindowsSheet())
            gtk_widget_grab_focus(sheet->cancel);
    });
    co_return response;
}

GtkWidget* buildDialog(ToolsBridgePolicy::RecordingMode mode, Sheet& sheet)
{
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               std::string(messageText).c_str());
    const std::string_view detail =
        mode == ToolsBridgePolicy::RecordingMode::callAudio ? callAudioText : microphoneText;
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(detail).c_str());
    sheet.record = gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(recordLabel).c_str(), recordResponse);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(copyLabel).c_str(), copyResponse);
    sheet.cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(cancelLabel).c_str(), cancelResponse);
    gtk_widget_set_can_default(sheet.record, FALSE);
    gtk_widget_set_sensitive(sheet.record, FALSE);
    gtk_window_set_focus(GTK_WINDOW(dialog), sheet.cancel);
    return dialog;
}

void copyNotice(GtkWindow* window)
{
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                                            GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_clear(clipboard);
    gtk_clipboard_set_text(clipboard, copiedNotice.data(), static_cast<int>(copiedNotice.size()));
}

} // namespace

Task<int> present(GtkWindow* window, ToolsBridgePolicy::RecordingMode mode, double deadline,
                  std::function<double()> uptime, CancellationToken token)
{
    auto sheet = std::make_shared<Sheet>();
    sheet->window = window;
    sheet->dialog = GTK_WIDGET(g_object_ref(buildDialog(mode, *sheet)));
    SheetGuard guard{sheet};
    g_signal_connect(sheet->dialog, "response", G_CALLBACK(onResponse), sheet.get());
    g_signal_connect(sheet->dialog, "destroy", G_CALLBACK(onDestroy), sheet.get());
    g_signal_connect(sheet->dialog, "key-press-event", G_CALLBACK(onKeyPress), sheet.get());

    // A sheet asked for a document that has since been replaced goes, as if its window had taken it down.
    const CancellationRegistration withdrawn = token.onCancel([sheet, context = currentContext()] {
        post(context, [sheet] { sheet->finish(GTK_RESPONSE_NONE); });
    });
    spawn(enableRecordAfterDelay(sheet, deadline, uptime), "consent sheet timer");
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(std::max(0.0, deadline - uptime())));
    const std::optional<int> response = co_await firstOf(responseOf(sheet, true), left);
    if (response)
        co_return *response;
    // The deadline ends the sheet while it is its window's sheet (the guard takes it down). One seen off its
    // window keeps waiting for a button, as its deadline no longer applies; this wait takes the response over.
    if (sheet->deadlineApplies && sheet->isWindowsSheet())
        co_return deadlineResponse;
    const int late = co_await responseOf(sheet, false);
    co_return late;
}

Task<Confirmation> ask(GtkWindow* window, bool installerOpen, ToolsBridgePolicy::RecordingMode mode,
                       std::function<double()> uptime, CancellationToken token)
{
    if (!window || installerOpen)
        co_return Confirmation::unavailable;
    // The window may close while the sheet is up; keep the pointer valid until we are done.
    std::unique_ptr<GtkWindow, void (*)(GtkWindow*)> held(GTK_WINDOW(g_object_ref(window)),
                                                          [](GtkWindow* w) { g_object_unref(w); });
    const double deadline = uptime() + deadlineSeconds;
    while (true) {
        if (!WindowSheet::canShowSheet(window) || token.isCancelled())
            co_return Confirmation::unavailable;
        if (!(deadline > uptime()))
            co_return Confirmation::declined;
        const int response = co_await present(window, mode, deadline, uptime, token);
        if (token.isCancelled())
            co_return Confirmation::unavailable;
        if (!(deadline > uptime()))
            co_return Confirmation::declined;
        switch (response) {
        case recordResponse:
            co_return Confirmation::approved;
        case copyResponse:
            copyNotice(window);
            continue;
        case deadlineResponse:
        case cancelResponse:
            co_return Confirmation::declined;
        default:
            co_return Confirmation::unavailable;
        }
    }
}

} // namespace pellomar::RecordingConsentSheet
