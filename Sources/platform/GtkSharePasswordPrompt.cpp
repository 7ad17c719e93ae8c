/*
 * Asks for a share's user name and password in a GTK dialog and reports the outcome through a
 * callback instead of blocking. ask builds the widgets and stores them with the callback in a
 * shared state, which the dialog's response handler keeps alive. A response travels through
 * onResponse to close, which empties the password entry, destroys the dialog and then runs the
 * callback. The function that ask returns holds the state weakly and closes the dialog without
 * running the callback.
 */
#include "platform/GtkSharePasswordPrompt.h"

#include <memory>
#include <utility>

namespace pellomar {

namespace {

struct Shown {
    GtkWidget* dialog = nullptr;
    GtkEntry* user = nullptr;
    GtkEntry* password = nullptr;
    GtkToggleButton* remember = nullptr;
    std::function<void(std::optional<SharePasswordPrompt::Answer>)> done;

    // A null dialog marks the state as closed, so a second call does nothing. The callback comes
    // last, when the dialog is already gone.
    void close(std::optional<SharePasswordPrompt::Answer> answer)
    {
        if (!dialog)
            return;
        auto callback = std::exchange(done, nullptr);
        // The entry must be emptied while it still exists, because the next line destroys it along
        // with the dialog.
        gtk_entry_set_text(password, "");
        gtk_widget_destroy(std::exchange(dialog, nullptr));
        if (callback)
            callback(std::move(answer));
    }
};

GtkEntry* addRow(GtkGrid* grid, int row, const char* label)
{
    GtkWidget* caption = gtk_label_new(label);
    gtk_widget_set_halign(caption, GTK_ALIGN_END);
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_hexpand(entry, TRUE);
    // Enter in the entry triggers the dialog's default response, which ask sets to OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_grid_attach(grid, caption, 0, row, 1, 1);
    gtk_grid_attach(grid, entry, 1, row, 1, 1);
    return GTK_ENTRY(entry);
}

// Any response other than OK counts as a refusal, including the one GTK sends when the window is
// closed.
void onResponse(GtkDialog*, int response, gpointer data)
{
    // Destroying the dialog frees `data`: hold the state until this handler is done.
    const std::shared_ptr<Shown> keep = *static_cast<std::shared_ptr<Shown>*>(data);
    if (response != GTK_RESPONSE_OK) {
        keep->close(std::nullopt);
        return;
    }
    // The texts belong to the entries, so the answer has to be built before close empties and
    // destroys them.
    SharePasswordPrompt::Answer answer{gtk_entry_get_text(keep->user), gtk_entry_get_text(keep->password),
                                       static_cast<bool>(gtk_toggle_button_get_active(keep->remember))};
    keep->close(std::move(answer));
}

// GLib calls this when the signal connection's closure goes away, which happens at the latest when
// the dialog is destroyed.
void releaseHolder(gpointer data, GClosure*)
{
    delete static_cast<std::shared_ptr<Shown>*>(data);
}

} // namespace

std::function<void()> GtkSharePasswordPrompt::ask(const Question& question,
                                                  std::function<void(std::optional<Answer>)> done)
{
    auto shown = std::make_shared<Shown>();
    shown->done = std::move(done);
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    shown->dialog = gtk_dialog_new_with_buttons("Connect to the Studio File Server", parent,
                                                GTK_DIALOG_DESTROY_WITH_PARENT, "_Cancel", GTK_RESPONSE_CANCEL,
                                                "C_onnect", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(shown->dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(shown->dialog), FALSE);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    const std::string text = "Sign in to the share “" + question.share + "” on " + question.server + ".";
    GtkWidget* message = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_grid_attach(GTK_GRID(grid), message, 0, 0, 2, 1);
    shown->user = addRow(GTK_GRID(grid), 1, "Name:");
    gtk_entry_set_text(shown->user, question.user.c_str());
    gtk_editable_set_editable(GTK_EDITABLE(shown->user), question.userEditable);
    shown->password = addRow(GTK_GRID(grid), 2, "Password:");
    gtk_entry_set_visibility(shown->password, FALSE);
    gtk_entry_set_input_purpose(shown->password, GTK_INPUT_PURPOSE_PASSWORD);
    GtkWidget* remember = gtk_check_button_new_with_mnemonic("_Remember this password");
    shown->remember = GTK_TOGGLE_BUTTON(remember);
    gtk_grid_attach(GTK_GRID(grid), remember, 1, 3, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(shown->dialog))), grid);

    // The handler holds the state; the dialog's destruction releases it.
    auto* holder = new std::shared_ptr<Shown>(shown);
    g_signal_connect_data(shown->dialog, "response", G_CALLBACK(&onResponse), holder, &releaseHolder,
                          GConnectFlags(0));
    // With a known user name just the password is left to type, so the focus starts there.
    gtk_widget_grab_focus(GTK_WIDGET(question.user.empty() ? shown->user : shown->password));
    gtk_widget_show_all(shown->dialog);
    std::weak_ptr<Shown> weak = shown;
    return [weak] {
        if (auto state = weak.lock()) {
            // Dropping the callback first makes this a silent close. Once the dialog has been
            // answered and the state freed, the lock fails and the call has no effect.
            state->done = nullptr;
            state->close(std::nullopt);
        }
    };
}

} // namespace pellomar
