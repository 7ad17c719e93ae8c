#pragma once

#include "base/async/Cancellation.h"
#include "base/async/Task.h"
#include "shell/LeaveGuard.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// Sequences the leave-guard confirmations: at most one guarded action (close, reload, leave) per window at a
// time, and the application's quit flow. One per process, shared by every window. Main context only.
//
// Work it starts runs in tasks that keep the coordinator's state alive, so a closure may outlive the window that
// handed it in; closures that reach a window hold it weakly.
class LeaveGuardCoordinator {
public:
    // A window's key here: its browser's own identifier, fixed for the browser's life.
    using WindowID = std::string;

    // Asks one page; cancelling the token ends a running probe with `unknown`.
    using Probe = std::function<Task<LeaveGuard::ProbeOutcome>(CancellationToken)>;
    // Takes the closure that ends the confirmation being shown (its presenter then answers false). A presenter
    // hands it over before it starts waiting for the user.
    using RegisterCancel = std::function<void(std::function<void()> dismiss)>;
    // Shows a window's confirmation; true only when the user confirmed.
    using WindowPresent = std::function<Task<bool>(LeaveGuard::Prompt, RegisterCancel)>;
    // Shows the quit confirmation; true only when the user confirmed.
    using QuitPresent = std::function<Task<bool>(LeaveGuard::Prompt)>;
    using Proceed = std::function<void()>;

    // The recorder's part in a quit.
    struct RecorderHooks {
        std::function<Task<void>(bool blocked)> setRecordingStartBlocked;
        std::function<Task<bool>()> hasProtectedAppRecording;
        std::function<Task<void>()> shutdownRecorder;
    };

    // What the application answers the system's termination request with at once.
    enum class TerminateReply { terminateLater, terminateCancel };

    LeaveGuardCoordinator();
    ~LeaveGuardCoordinator();
    LeaveGuardCoordinator(const LeaveGuardCoordinator&) = delete;
    LeaveGuardCoordinator& operator=(const LeaveGuardCoordinator&) = delete;

    // From the start of a quit flow until the user refuses it.
    bool isQuitInProgress() const;

    // Runs the action in a task of its own and calls `onProceed` when nothing is at risk or the user confirmed.
    // False (and nothing changes) while a quit is in progress or the window already has an action pending.
    bool requestWindowAction(LeaveGuard::Action action, const WindowID& windowID,
                             std::optional<LeaveGuard::ProbeOutcome> preflightOutcome, Probe probe,
                             WindowPresent present, Proceed onProceed);
    // The same run in the caller's task: true when the caller may go ahead.
    Task<bool> confirmWindowAction(LeaveGuard::Action action, WindowID windowID,
                                   std::optional<LeaveGuard::ProbeOutcome> preflightOutcome, Probe probe,
                                   WindowPresent present);
    // A guarded reload: proceeding calls `onOfflineRetry` for that mode and `onReload` otherwise.
    bool requestReload(const WindowID& windowID, LeaveGuard::ReloadMode mode, Probe probe, WindowPresent present,
                       Proceed onReload, Proceed onOfflineRetry);
    // Withdraws the window's pending action: its confirmation is dismissed and it never proceeds.
    void cancelPending(const WindowID& windowID);

    // Starts the quit flow, which ends by calling `reply` exactly once: true to terminate, false when the user
    // refused (everything the flow blocked is allowed again). A second request while one runs is refused at once.
    TerminateReply beginQuit(std::vector<Probe> windowProbes, RecorderHooks recorder, QuitPresent present,
                             std::function<void(bool)> reply);

    // Asks every page at once: `recording` as soon as one says so, else `unknown` when any could not answer, else
    // `clear`. Cancelling the token stops the wait with what was gathered so far; probes still running are
    // cancelled on return.
    static Task<LeaveGuard::ProbeOutcome> probeWindowsConcurrently(std::vector<Probe> probes,
                                                                   CancellationToken token = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace pellomar
