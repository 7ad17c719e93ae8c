/*
 * Sees to it that each window has at most one guarded action under way and that a quit overrides
 * them. A window action is accepted into State, probed unless its outcome is already given,
 * confirmed if LeaveGuard::prompt finds a risk, and only then carried out. A quit withdraws the
 * pending actions, blocks new recordings, probes the windows together and asks a single question.
 * The coroutines share State with the coordinator, so they can finish after it is gone, and they
 * check again after waits because an action may have been withdrawn meanwhile. State has no lock,
 * so its users must stay on one thread.
 */
#include "shell/LeaveGuardCoordinator.h"

#include "base/Log.h"
#include "base/async/Context.h"
#include "base/async/Continuation.h"
#include "base/async/Spawn.h"

#include <deque>
#include <map>
#include <utility>

namespace pellomar {

using LeaveGuard::ProbeOutcome;

namespace {

const Log& log()
{
    static const Log instance{"LeaveGuardCoordinator"};
    return instance;
}

// Shared between the pending map and the coroutine that runs the action. Its address is its
// identity: clean-up compares pointers to tell this action from a later one of the same window.
// Once set, isCancelled is never cleared.
struct PendingWindowAction {
    explicit PendingWindowAction(LeaveGuard::Action action) : action(action) {}

    LeaveGuard::Action action;
    bool isCancelled = false;
    std::function<void()> cancelPresentation;
    std::optional<CancellationSource> task; // only for actions run in a task of their own

    // Marks it withdrawn, dismisses its confirmation and stops its task; once only.
    void withdraw()
    {
        if (isCancelled)
            return;
        // Set before the dismissal, which may resume the coroutine waiting for the user: that
        // coroutine must already find the action unwanted.
        isCancelled = true;
        // Emptying the member before the call keeps a re-entrant caller from dismissing twice.
        if (auto dismiss = std::exchange(cancelPresentation, {}))
            dismiss();
        if (auto running = std::exchange(task, std::nullopt))
            running->cancel();
    }
};

struct OnceReply {
    std::function<void(bool)> handler;
    void reply(bool value)
    {
        // The handler is taken out before it is called, so a second reply, even one made from
        // inside the handler, does nothing.
        if (auto taken = std::exchange(handler, {}))
            taken(value);
    }
};

// The outcomes of the window probes as they arrive, read by one waiting reader.
struct OutcomeStream {
    // Outcomes that arrive while nobody waits are queued here, so a probe that answers early is
    // not lost.
    std::deque<ProbeOutcome> outcomes;
    bool finished = false;
    Continuation<void> reader;

    void wakeReader()
    {
        // The slot is emptied before resuming because the reader, once it runs, may find the queue
        // empty and store a new continuation in it.
        if (auto waiting = std::exchange(reader, {}))
            waiting.resume();
    }
    void send(ProbeOutcome outcome)
    {
        // Late answers, from probes that end after the result is settled, are dropped here.
        if (finished)
            return;
        outcomes.push_back(outcome);
        wakeReader();
    }
    void finish()
    {
        finished = true;
        wakeReader();
    }
};

// Sends one outcome whether the probe answers or throws a standard exception. The reader counts
// arrivals, so a probe that sent nothing would keep it waiting. The arguments are taken by value
// because the spawned task outlives the call that started it.
Task<void> probeInto(LeaveGuardCoordinator::Probe probe, CancellationToken token, std::shared_ptr<OutcomeStream> stream)
{
    ProbeOutcome outcome = ProbeOutcome::unknown;
    try {
        outcome = co_await probe(token);
    } catch (const std::exception&) {
        // A probe that fails could not check the page.
    }
    stream->send(outcome);
}

} // namespace

struct LeaveGuardCoordinator::State {
    std::map<WindowID, std::shared_ptr<PendingWindowAction>> pendingByWindow;
    bool isQuitInProgress = false;

    // False while quitting or while the window has an action pending; otherwise the new pending action.
    std::shared_ptr<PendingWindowAction> accept(LeaveGuard::Action action, const WindowID& windowID)
    {
        if (isQuitInProgress || pendingByWindow.contains(windowID))
            return nullptr;
        auto pending = std::make_shared<PendingWindowAction>(action);
        pendingByWindow.emplace(windowID, pending);
        return pending;
    }

    // A quit makes every pending action unwanted, including one that was not itself withdrawn.
    bool stillWanted(const PendingWindowAction& pending) const { return !pending.isCancelled && !isQuitInProgress; }
};

namespace {

using State = LeaveGuardCoordinator::State;

// Probe, confirm when something may be lost, and say whether to go ahead; re-checks after every wait.
Task<bool> runPending(std::shared_ptr<State> state, std::shared_ptr<PendingWindowAction> pending,
                      LeaveGuardCoordinator::WindowID windowID, std::optional<ProbeOutcome> preflightOutcome,
                      LeaveGuardCoordinator::Probe probe, LeaveGuardCoordinator::WindowPresent present,
                      CancellationToken token)
{
    // Its destructor covers each early return and exceptions too. The references stay valid
    // because they name coroutine parameters, which outlive the locals.
    struct CleanUp {
        State& state;
        const std::shared_ptr<PendingWindowAction>& pending;
        const LeaveGuardCoordinator::WindowID& windowID;
        ~CleanUp()
        {
            // A newer action of the same window is never removed by an older one's clean-up.
            if (auto found = state.pendingByWindow.find(windowID);
                found != state.pendingByWindow.end() && found->second == pending)
                state.pendingByWindow.erase(found);
            // Drops the dismissal and the cancellation source without using them: the action is
            // over, and a later withdraw has nothing left to dismiss or stop.
            pending->cancelPresentation = {};
            pending->task.reset();
        }
    } cleanUp{*state, pending, windowID};

    if (!state->stillWanted(*pending))
        co_return false;

    ProbeOutcome outcome = ProbeOutcome::unknown;
    if (preflightOutcome) {
        // An outcome that the caller already has spares the page a second question.
        outcome = *preflightOutcome;
    } else {
        try {
            outcome = co_await probe(token);
        } catch (const std::exception&) {
        }
    }
    if (!state->stillWanted(*pending))
        co_return false;

    auto prompt = LeaveGuard::prompt(pending->action, outcome, false);
    // No prompt means nothing is at risk: the action goes ahead without a question.
    if (!prompt)
        co_return true;

    // The presenter may keep registerCancel beyond the action's life; weak pointers stop it from
    // keeping the state and the action alive.
    std::weak_ptr<State> weakState = state;
    std::weak_ptr<PendingWindowAction> weakPending = pending;
    LeaveGuardCoordinator::RegisterCancel registerCancel = [weakState, weakPending](std::function<void()> dismiss) {
        auto state = weakState.lock();
        auto pending = weakPending.lock();
        if (state && pending && state->stillWanted(*pending))
            pending->cancelPresentation = std::move(dismiss);
        else if (dismiss)
            dismiss();
    };
    bool confirmed = false;
    try {
        confirmed = co_await present(std::move(*prompt), std::move(registerCancel));
    } catch (const std::exception& error) {
        log().error("Confirmation failed: {}", error.what());
    }
    // A yes given after the action was withdrawn, or after a quit began, does not count.
    co_return confirmed && state->stillWanted(*pending);
}

Task<void> runWindowAction(std::shared_ptr<State> state, std::shared_ptr<PendingWindowAction> pending,
                           LeaveGuardCoordinator::WindowID windowID, std::optional<ProbeOutcome> preflightOutcome,
                           LeaveGuardCoordinator::Probe probe, LeaveGuardCoordinator::WindowPresent present,
                           LeaveGuardCoordinator::Proceed onProceed, CancellationToken token)
{
    const bool proceed = co_await runPending(state, pending, std::move(windowID), preflightOutcome, std::move(probe),
                                             std::move(present), token);
    // runPending has ended and its clean-up has freed the window's entry, so onProceed may request
    // another action for the same window.
    if (proceed && state->stillWanted(*pending) && onProceed)
        onProceed();
}

Task<void> runQuit(std::shared_ptr<State> state, std::vector<LeaveGuardCoordinator::Probe> windowProbes,
                   LeaveGuardCoordinator::RecorderHooks recorder, LeaveGuardCoordinator::QuitPresent present,
                   std::shared_ptr<OnceReply> reply)
{
    bool decided = false;
    try {
        // Blocked before anything is checked, so that no recording starts between the checks and
        // the user's answer.
        co_await recorder.setRecordingStartBlocked(true);
        const auto outcome = co_await LeaveGuardCoordinator::probeWindowsConcurrently(std::move(windowProbes));
        // Asked after the window probes, which may take a while, so the prompt rests on the
        // recorder's later state.
        const bool appRecording = co_await recorder.hasProtectedAppRecording();
        if (auto prompt = LeaveGuard::prompt(LeaveGuard::Action::quit, outcome, appRecording)) {
            const bool confirmed = co_await present(std::move(*prompt));
            if (!confirmed) {
                // Unblocking and clearing the flag come before the reply, so whoever receives it
                // can already begin another quit or window action.
                co_await recorder.setRecordingStartBlocked(false);
                state->isQuitInProgress = false;
                reply->reply(false);
                co_return;
            }
        }
        // Parts the two failure outcomes. Before this line an exception clears the flag and
        // replies false; after it, for example when shutdownRecorder throws, the reply is true and
        // the flag stays set, so new window actions remain refused.
        decided = true;
        co_await recorder.shutdownRecorder();
        reply->reply(true);
    } catch (const std::exception& error) {
        // The reply is owed whatever failed: a quit the user confirmed goes ahead, an unchecked one is called off.
        log().error("Quit flow failed: {}", error.what());
        if (!decided)
            state->isQuitInProgress = false;
        reply->reply(decided);
    }
}

} // namespace

LeaveGuardCoordinator::LeaveGuardCoordinator() : state_(std::make_shared<State>()) {}

// Does not stop running tasks; they hold their own share of the state.
LeaveGuardCoordinator::~LeaveGuardCoordinator() = default;

bool LeaveGuardCoordinator::isQuitInProgress() const { return state_->isQuitInProgress; }

// The result says only whether the action was accepted, not whether it went ahead. onProceed is
// called if it does; after a decline or a withdrawal nothing is called.
bool LeaveGuardCoordinator::requestWindowAction(LeaveGuard::Action action, const WindowID& windowID,
                                                std::optional<ProbeOutcome> preflightOutcome, Probe probe,
                                                WindowPresent present, Proceed onProceed)
{
    auto pending = state_->accept(action, windowID);
    if (!pending)
        return false;
    CancellationSource task;
    // Stored before the task is spawned, so withdraw can cancel it from its first step.
    pending->task = task;
    spawn(runWindowAction(state_, pending, windowID, preflightOutcome, std::move(probe), std::move(present),
                          std::move(onProceed), task.token()),
          "guarded window action");
    return true;
}

Task<bool> LeaveGuardCoordinator::confirmWindowAction(LeaveGuard::Action action, WindowID windowID,
                                                      std::optional<ProbeOutcome> preflightOutcome, Probe probe,
                                                      WindowPresent present)
{
    auto state = state_; // the caller's task may outlive this object
    auto pending = state->accept(action, windowID);
    if (!pending)
        co_return false;
    // The empty token means there is nothing to cancel the probe with. cancelPending still
    // dismisses the confirmation and turns the result into false, but a probe under way runs to
    // its own end.
    co_return co_await runPending(state, pending, std::move(windowID), preflightOutcome, std::move(probe),
                                  std::move(present), {});
}

bool LeaveGuardCoordinator::requestReload(const WindowID& windowID, LeaveGuard::ReloadMode mode, Probe probe,
                                          WindowPresent present, Proceed onReload, Proceed onOfflineRetry)
{
    // The mode selects only the callback; the probe and the question are the same for both.
    Proceed proceed = mode == LeaveGuard::ReloadMode::offlineRetry ? std::move(onOfflineRetry) : std::move(onReload);
    return requestWindowAction(LeaveGuard::Action::reload, windowID, std::nullopt, std::move(probe),
                               std::move(present), std::move(proceed));
}

void LeaveGuardCoordinator::cancelPending(const WindowID& windowID)
{
    auto found = state_->pendingByWindow.find(windowID);
    if (found == state_->pendingByWindow.end())
        return;
    // The entry is moved out and erased before withdrawing, so code run by the dismissal already
    // finds the window free for a new action.
    auto pending = std::move(found->second);
    state_->pendingByWindow.erase(found);
    pending->withdraw();
}

LeaveGuardCoordinator::TerminateReply LeaveGuardCoordinator::beginQuit(std::vector<Probe> windowProbes,
                                                                       RecorderHooks recorder, QuitPresent present,
                                                                       std::function<void(bool)> reply)
{
    // A second quit is refused and its reply handler is never called; the first one keeps running.
    if (state_->isQuitInProgress)
        return TerminateReply::terminateCancel;
    // Set before the withdrawals, so a request made from within a dismissal is refused by accept.
    state_->isQuitInProgress = true;
    // The map is emptied first because a dismissal may run an action's clean-up, which erases from
    // pendingByWindow; that must not happen to the map being iterated.
    auto pending = std::exchange(state_->pendingByWindow, {});
    for (auto& [windowID, action] : pending)
        action->withdraw();
    auto once = std::make_shared<OnceReply>(OnceReply{std::move(reply)});
    spawn(runQuit(state_, std::move(windowProbes), std::move(recorder), std::move(present), std::move(once)),
          "quit flow");
    // The decision itself is delivered through `reply`.
    return TerminateReply::terminateLater;
}

// Merges the outcomes so that `recording` outranks `unknown`, and `unknown` outranks `clear`.
// Clear, unknown, clear gives `unknown` after all three; unknown, recording gives `recording` at
// the second without waiting for the rest. No windows at all is `clear`.
Task<ProbeOutcome> LeaveGuardCoordinator::probeWindowsConcurrently(std::vector<Probe> probes, CancellationToken token)
{
    if (probes.empty())
        co_return ProbeOutcome::clear;
    auto stream = std::make_shared<OutcomeStream>();
    GMainContext* context = currentContext();
    // The stream has no lock, so the cancellation is posted to the reader's context instead of
    // finishing the stream from wherever the token was cancelled.
    auto onCancel = token.onCancel([stream, context] { post(context, [stream] { stream->finish(); }); });
    // The probes get a source of their own rather than the caller's token, so that an early
    // `recording` can stop those still running.
    CancellationSource probing;
    const std::size_t expected = probes.size();
    for (auto& probe : probes)
        spawn(probeInto(std::move(probe), probing.token(), stream), "window probe");

    ProbeOutcome result = ProbeOutcome::clear;
    std::size_t received = 0;
    while (received < expected) {
        if (stream->outcomes.empty()) {
            if (stream->finished)
                break;
            co_await withContinuation<void>([&](Continuation<void> reader) { stream->reader = std::move(reader); });
            // Waking only says that something changed, either a new outcome or the end, so the
            // queue and the flag are looked at again.
            continue;
        }
        const auto outcome = stream->outcomes.front();
        stream->outcomes.pop_front();
        ++received;
        if (outcome == ProbeOutcome::recording) {
            result = ProbeOutcome::recording;
            break;
        }
        if (outcome == ProbeOutcome::unknown)
            result = ProbeOutcome::unknown;
    }
    // Unregisters first, so a later cancellation of the caller's token no longer posts to this
    // stream.
    onCancel.reset();
    probing.cancel(); // a page probe still running ends with `unknown`, which nobody reads
    stream->finish();
    co_return result;
}

} // namespace pellomar
