// The calendar consent question as a person sees it: a dialog on its window whose two buttons answer it; closing
// it gives no answer.

#include "platform/CalendarStore.h"

#include <gmock/gmock.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace pellomar {
namespace {

// Searches the toplevel windows of the whole process, so a dialog left over from an earlier step
// would be found too. Returns null when none is visible, and the last one listed when there are
// several.
GtkWidget* visibleDialog()
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    }
    // Frees only the list; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

TEST(GtkCalendarConsentPrompt, EachButtonGivesItsAnswerOnceAndClosesTheQuestion)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    // Closing the dialog also calls the callback once, with an empty optional, so a caller can
    // tell "no answer" from a refusal.
    for (const auto& [response, granted] :
         {std::pair{GTK_RESPONSE_ACCEPT, std::optional<bool>(true)}, std::pair{GTK_RESPONSE_REJECT, std::optional<bool>(false)},
          std::pair{GTK_RESPONSE_DELETE_EVENT, std::optional<bool>()}}) {
        GtkCalendarConsentPrompt prompt([&] { return GTK_WINDOW(window); });
        int answers = 0;
        // Starts from a value that would fail the check: false for true, true for false, and false
        // for the empty optional, since value_or(true) is negated.
        std::optional<bool> answer = !granted.value_or(true); // not the expected answer
        prompt.ask([&](std::optional<bool> value) {
            ++answers;
            answer = value;
        });
        // Handles everything already queued without blocking, so the dialog has been shown before
        // it is looked up.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        GtkWidget* dialog = visibleDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(answer, granted) << response;
        EXPECT_EQ(answers, 1);
        // The dialog must be gone before the next round, whose lookup could otherwise pick up this
        // one.
        EXPECT_EQ(visibleDialog(), nullptr);
    }

    // A window closed under the question takes it along, unanswered.
    GtkCalendarConsentPrompt prompt([&] { return GTK_WINDOW(window); });
    int answers = 0;
    // Not empty at the start, so an empty value at the end can only come from the callback.
    std::optional<bool> answer = false;
    prompt.ask([&](std::optional<bool> value) {
        ++answers;
        answer = value;
    });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_TRUE(visibleDialog());
    gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(visibleDialog(), nullptr);
}

} // namespace
} // namespace pellomar
