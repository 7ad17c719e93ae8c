// The ends that come from outside: termination signals, the session's end and the display's loss.

#include "shell/StudioApp.h"

#include "base/Log.h"
#include "base/async/Spawn.h"
#include "recorder/CallRecorder.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <csignal>
#include <unistd.h>

namespace pellomar {
namespace {

const Log log{"StudioApp"};

// The application whose recorder must finish when the X display goes away.
StudioApp* displayOwner = nullptr;

// Xlib ends the process once this returns, as the toolkit's own handler does: a recording is finished first.
int displayLost(Display*)
{
    if (displayOwner)
        displayOwner->finishAfterDisplayLost();
    ::_exit(1);
}

} // namespace

void StudioApp::handleQuitRequests()
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        signalSources_.push_back(g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                static_cast<StudioApp*>(data)->terminate();
                return G_SOURCE_CONTINUE;
            },
            this));
    // Without its display the application cannot ask anything: the recording is finished before the exit.
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
        displayOwner = this;
        XSetIOErrorHandler(displayLost);
    }
    // A logout asks first: hold it off while the leave guard decides.
    queryEndHandler_ = g_signal_connect_swapped(application_->gobj(), "query-end", G_CALLBACK(+[](StudioApp* app) {
                                 if (!app->inhibitCookie_)
                                     app->inhibitCookie_ = app->inhibitLogout("Checking for recordings in progress");
                                 app->applicationShouldTerminate();
                             }),
                             this);
}

guint StudioApp::inhibitLogout(const char* reason)
{
    return gtk_application_inhibit(application_->gobj(), nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, reason);
}

void StudioApp::releaseLogout()
{
    if (inhibitCookie_)
        application_->uninhibit(inhibitCookie_);
    inhibitCookie_ = 0;
    logoutHeldForRecording_ = false;
}

void StudioApp::keepLogoutWhileRecording()
{
    if (!inhibitCookie_)
        return;
    if (!isRecording_) {
        releaseLogout();
        return;
    }
    if (logoutHeldForRecording_)
        return;
    // The user chose to stay: the session manager must not end the session under the recording. The new hold is
    // taken before the old one goes, so the logout is never free in between; the old one stays when it cannot be.
    if (const guint held = inhibitLogout("A recording is in progress")) {
        releaseLogout();
        inhibitCookie_ = held;
    }
    logoutHeldForRecording_ = true;
}

void StudioApp::recordingEndedDuringLogout()
{
    // While the user is asked again, the answer decides.
    if (logoutHeldForRecording_ && !leaveGuard_.isQuitInProgress())
        releaseLogout();
}

void StudioApp::stopHandlingQuitRequests()
{
    if (displayOwner == this)
        displayOwner = nullptr;
    for (guint source : signalSources_)
        g_source_remove(source);
    if (application_->is_registered())
        releaseLogout();
    if (queryEndHandler_)
        g_signal_handler_disconnect(application_->gobj(), queryEndHandler_);
}

void StudioApp::finishBeforeExit()
{
    saveFramePending();
    releaseLogout();
    // A quit the leave guard let through has shut the recorder down already. The session's end quits the
    // application without asking it (the toolkit's answer to EndSession and Stop): a recording still running is
    // finished here, or its file would be cut off when the process exits.
    if (quitting_ || !callRecorder_)
        return;
    quitting_ = true;
    auto done = std::make_shared<bool>(false);
    auto finish = [](std::shared_ptr<CallRecorder> recorder, std::shared_ptr<bool> done) -> Task<void> {
        co_await recorder->shutdown();
        *done = true;
    };
    spawn(finish(callRecorder_, done), "finish the recording at exit");
    // The recorder gives up on a hung source by itself; this bound only keeps the exit from hanging beyond that.
    const auto deadline = std::chrono::steady_clock::now() + 3 * CallRecorder::sourceWaitLimit;
    while (!*done && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    if (!*done)
        log.error("The recorder did not finish before the application ended");
}

void StudioApp::finishAfterDisplayLost()
{
    log.error("The display connection was lost");
    if (callRecorder_ && !callRecorder_->finishBeforeExit(displayLossLimit))
        log.error("The recorder did not finish before the application ended");
}

} // namespace pellomar
