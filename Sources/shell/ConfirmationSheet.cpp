/*
 * Turns a GTK alert into a yes or no that a coroutine can await. The continuation waits in a
 * shared gate, and the button response, the cancel action and the destruction of the dialog each
 * try to finish it; whichever comes first takes it out, and the others find it empty. The gate is
 * shared because signal handlers and the cancel action may still hold it after the coroutine has
 * ended.
 */
#include "shell/ConfirmationSheet.h"

#include "base/GObjectRef.h"
#include "base/async/Continuation.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace pellomar {
namespace {

// One presentation: the first of the user's answer, the cancel and the alert's end decides.
struct SheetGate {
    Continuation<bool> continuation;
    GtkWidget* dialog = nullptr;

    void finish(bool confirmed)
    {
        if (auto waiting = std::exchange(continuation, {}))
            waiting.resume(confirmed);
    }
    void close()
    {
        // The pointer is cleared before the destroy, which emits "destroy" and so re-enters the
        // gate through the handler connected below.
        if (auto* shown = std::exchange(dialog, nullptr))
            gtk_widget_destroy(shown);
    }
};

using SharedGate = std::shared_ptr<SheetGate>;

void connect(GtkWidget* dialog, const char* signal, GCallback callback, const SharedGate& gate)
{
    // Each connection owns a heap copy of the shared pointer, which GLib deletes through the
    // notify function when the handler's closure goes.
    g_signal_connect_data(dialog, signal, callback, new SharedGate(gate),
                          [](gpointer data, GClosure*) { delete static_cast<SharedGate*>(data); }, GConnectFlags(0));
}

} // namespace

Task<bool> presentConfirmationSheet(GtkWindow* window, LeaveGuard::Prompt prompt,
                                    LeaveGuardCoordinator::RegisterCancel registerCancel)
{
    const auto parent = GObjectRef<GtkWindow>::retain(window);
    const auto gate = std::make_shared<SheetGate>();
    struct CloseOnExit {
        SharedGate gate;
        ~CloseOnExit() { gate->close(); }
    } closeOnExit{gate};

    co_return co_await withContinuation<bool>([&](Continuation<bool> waiting) {
        // Stored before registerCancel is called, since a cancel that runs at once needs a
        // continuation to answer.
        gate->continuation = std::move(waiting);
        if (registerCancel)
            registerCancel([gate] {
                gate->close();
                gate->finish(false);
            });
        if (!gate->continuation)
            return; // cancelled before it was shown

        gate->dialog = LeaveGuard::alert(prompt, parent.get());
        // The answer is given before the dialog closes. Closing first would emit "destroy", whose
        // handler answers false, and a confirmation would turn into a refusal.
        connect(gate->dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, SharedGate* gate) {
                    (*gate)->finish(response == LeaveGuard::confirmResponse);
                    (*gate)->close();
                }),
                gate);
        // Covers a dialog destroyed from outside, and clears the pointer so that close() does not
        // destroy it again.
        connect(gate->dialog, "destroy", G_CALLBACK(+[](GtkWidget*, SharedGate* gate) {
                    (*gate)->dialog = nullptr;
                    (*gate)->finish(false);
                }),
                gate);
        gtk_window_present(GTK_WINDOW(gate->dialog));
    });
}

} // namespace pellomar
