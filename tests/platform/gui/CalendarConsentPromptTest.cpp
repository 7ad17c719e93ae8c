// The calendar consent question as a person sees it: a dialog whose two buttons answer it.

#include "platform/CalendarStore.h"

#include <gmock/gmock.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace pellomar {
namespace {

GtkWidget* visibleDialog()
{
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    }
    g_list_free(windows);
    return found;
}

TEST(GtkCalendarConsentPrompt, EachButtonGivesItsAnswerOnceAndClosesTheQuestion)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    for (const auto& [response, granted] : {std::pair{GTK_RESPONSE_ACCEPT, true}, std::pair{GTK_RESPONSE_REJECT, false},
                                            std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
        GtkCalendarConsentPrompt prompt;
        int answers = 0;
        std::optional<bool> answer;
        prompt.ask([&](bool value) {
            ++answers;
            answer = value;
        });
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        GtkWidget* dialog = visibleDialog();
        ASSERT_TRUE(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(answer, granted) << response;
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(visibleDialog(), nullptr);
    }
}

} // namespace
} // namespace pellomar
