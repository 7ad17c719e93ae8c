/*
 * Runs the whole studio application with a recording in progress and asks it to quit in a
 * different way for each parameter. Each way must lead to the same single confirmation while the
 * recording goes on, and confirming must end it with one recording kept. The test is a list of
 * steps driven by the main loop, since the signals, dialogs and session messages are all handled
 * there.
 */
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "prompts/MenuBarController.h"
#include "shell/LeaveGuard.h"
#include "shell/Menus.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"
#include "support/KeyPress.h"
#include "support/SessionManagerServer.h"

#include <gtest/gtest.h>
#include <gtkmm/menuitem.h>

#include <csignal>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;

// One row of the test: the name becomes part of the test's name, and ask makes the request.
struct Way {
    const char* name;
    std::function<void(StudioApp&, SessionManagerServer&)> ask;
};

// GoogleTest finds this by argument lookup and builds the test names from its output, so each name
// must be unique and made of letters, digits or underscores.
void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

// A real signal to this process; without a handler in the application its default action would end
// the whole test run.
void signalSelf(int signal) { ::kill(::getpid(), signal); }

// Opens the status item's menu and activates its entry with that label.
void activateStatusItem(StudioApp& studio, const std::string& label)
{
    // The entries are brought up to date before they are searched, and a label that is not found
    // fails the test instead of passing unnoticed.
    studio.menuBarController()->menuNeedsUpdate();
    for (auto* child : studio.menuBarController()->menu().get_children())
        if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_label() == label) {
            item->activate();
            return;
        }
    ADD_FAILURE() << "no status menu item " << label;
}

// The confirmations on screen: their main text.
std::vector<std::string> questions()
{
    // A dialog of another kind adds an empty text, so it still counts as one more question.
    std::vector<std::string> texts;
    for (auto* dialog : shownDialogs()) {
        g_autofree char* text = nullptr;
        if (GTK_IS_MESSAGE_DIALOG(dialog))
            g_object_get(dialog, "text", &text, nullptr);
        texts.emplace_back(text ? text : "");
    }
    return texts;
}

class QuitRequestsTest : public StudioAppFixture, public testing::WithParamInterface<Way> {
protected:
    QuitRequestsTest() : StudioAppFixture("pellomar-quit-requests") {}

    void SetUp() override
    {
        // The session manager is there before the application registers, as in a desktop session.
        ASSERT_TRUE(session.waitForName());
        StudioAppFixture::SetUp();
    }

    void TearDown() override
    {
        // Dialogs left over from a failed run go first, and what their end has queued is handled
        // below while the application still exists.
        for (auto* dialog : shownDialogs())
            gtk_widget_destroy(dialog);
        // FALSE makes each pass return without blocking, so the loop stops once nothing is
        // pending.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        application.reset();
    }

    bool registered() const
    {
        for (const auto& client : session.clients())
            if (client.appID == application->get_id())
                return true;
        return false;
    }

    SessionManagerServer session;
};

// Every way to ask the application to quit, while a recording runs, brings up the one quit question, once; the
// application keeps running until it is answered, and confirming quits with the recording finished.
TEST_P(QuitRequestsTest, AsksTheOneQuitQuestionWhileRecording)
{
    StudioApp studio(application, config, environment());
    std::vector<std::string> asked;
    bool recordingWhileAsked = false;
    // Steps that wait return their condition, and steps that act return true. The first one also
    // waits for the session manager to know the application, as otherwise a logout would have no
    // client to ask.
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio) && registered(); },
        [&] {
            application->activate_action(Menus::Action::startMicRecordingFromMenu);
            return true;
        },
        [&] { return studio.isRecording() && microphone->line->deliver(24'000); },
        [&] {
            GetParam().ask(studio, session);
            return true;
        },
        [&] { return !shownDialogs().empty(); },
        // Time for a second question, or for an ending that does not wait for the answer.
        after(500ms,
              [&] {
                  // Noted before the answer is given, because afterwards both the dialog and the
                  // recording are gone.
                  asked = questions();
                  recordingWhileAsked = studio.isRecording();
              }),
        [&] {
            // With a second dialog on screen the question is left unanswered, and the steps do not
            // complete.
            if (shownDialogs().size() != 1)
                return false;
            gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_EQ(asked, std::vector<std::string>{"Recording in progress \u2014 quit anyway?"});
    EXPECT_TRUE(recordingWhileAsked);
    EXPECT_FALSE(studio.isRecording());
    EXPECT_EQ(recordings().size(), 1u) << "the recording is finished when the answer is to quit";
}

// The names end up in the test names, such as
// EveryWay/QuitRequestsTest.AsksTheOneQuitQuestionWhileRecording/SIGHUP.
INSTANTIATE_TEST_SUITE_P(
    EveryWay, QuitRequestsTest,
    testing::Values(Way{"SIGHUP", [](StudioApp&, SessionManagerServer&) { signalSelf(SIGHUP); }},
                    Way{"SIGTERM", [](StudioApp&, SessionManagerServer&) { signalSelf(SIGTERM); }},
                    Way{"SIGINT", [](StudioApp&, SessionManagerServer&) { signalSelf(SIGINT); }},
                    Way{"CtrlQ",
                        [](StudioApp& studio, SessionManagerServer&) {
                            press(studio.windows().front()->window(), GDK_KEY_q, GDK_CONTROL_MASK);
                        }},
                    Way{"StatusItem",
                        [](StudioApp& studio, SessionManagerServer&) { activateStatusItem(studio, "Quit Pellomar"); }},
                    Way{"Session", [](StudioApp&, SessionManagerServer& session) { session.beginLogout(); }}),
    testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
