// Quitting: every quit request asks the leave guard, which probes the windows' pages and the recorder.

#include "shell/StudioApp.h"

#include "recorder/CallRecorder.h"
#include "shell/Browser.h"
#include "shell/ConfirmationSheet.h"
#include "shell/StudioWindow.h"

namespace pellomar {
namespace {

// A named coroutine taking the window by value: the parameter is kept in the coroutine's frame, so
// the window stays alive while the probe is suspended. Captures of a lambda coroutine would live
// only as long as the lambda object.
Task<LeaveGuard::ProbeOutcome> probeWindow(std::shared_ptr<StudioWindow> window, CancellationToken token)
{
    co_return co_await window->browser().recordingProbeOutcome(std::move(token));
}

Task<void> blockRecordingStarts(std::shared_ptr<CallRecorder> recorder, bool blocked)
{
    co_await recorder->setQuitConfirmationActive(blocked);
}

Task<bool> hasProtectedRecording(std::shared_ptr<CallRecorder> recorder)
{
    co_return co_await recorder->hasProtectedRecording();
}

Task<void> shutDownRecorder(std::shared_ptr<CallRecorder> recorder) { co_await recorder->shutdown(); }

} // namespace

void StudioApp::terminate() { applicationShouldTerminate(); }

LeaveGuardCoordinator::TerminateReply StudioApp::applicationShouldTerminate()
{
    // callRecorder() makes the recorder if none exists, so the hooks below always have one to
    // block, query and shut down.
    auto recorder = callRecorder();
    std::vector<LeaveGuardCoordinator::Probe> probes;
    // One probe for each window open at this moment: three windows give three probes, and a window
    // opened later isn't among them.
    for (const auto& window : windows_)
        probes.push_back([window](CancellationToken token) { return probeWindow(window, std::move(token)); });
    LeaveGuardCoordinator::RecorderHooks hooks;
    hooks.setRecordingStartBlocked = [recorder](bool blocked) { return blockRecordingStarts(recorder, blocked); };
    hooks.hasProtectedAppRecording = [recorder] { return hasProtectedRecording(recorder); };
    hooks.shutdownRecorder = [recorder] { return shutDownRecorder(recorder); };
    const auto weak = anchor_.weak();
    auto present = [weak](LeaveGuard::Prompt prompt) {
        if (auto* app = weak.get())
            if (auto* window = app->activeStudioWindow())
                app->activate(*window);
        // Application-modal: the question is the application's, not one window's.
        return presentConfirmationSheet(nullptr, std::move(prompt), {});
    };
    auto reply = [weak](bool terminate) {
        auto* app = weak.get();
        if (!app)
            return;
        if (!terminate) {
            // A logout the user refused stays held while the recording runs.
            app->keepLogoutWhileRecording();
            return;
        }
        // The logout hold goes before quitting, so an ending session is no longer kept waiting.
        app->releaseLogout();
        app->quitNow();
    };
    // The decision arrives through the reply callback; terminate() can therefore ignore this
    // return value.
    return leaveGuard_.beginQuit(std::move(probes), std::move(hooks), std::move(present), std::move(reply));
}

void StudioApp::quitNow()
{
    // release() must balance a single hold on the application, so a second call has to stop here.
    if (quitting_)
        return;
    quitting_ = true;
    application_->release();
    application_->quit();
}

} // namespace pellomar
