/*
 * Decides whether a window may lose its page to a link, a reload or a close, depending on whether
 * that page may hold a recording. The window contributes two callbacks, one that probes the page
 * and one that shows the confirmation, and passes them to the coordinator in services_. Reloads
 * and closes are handed over whole, while a guarded open runs its own coroutine here and turns to
 * the coordinator only when the user must confirm. The window can go away during a wait, so
 * callbacks and coroutines carry weak references and look it up again before touching it.
 */
#include "shell/Browser.h"

#include "base/async/Spawn.h"
#include "shell/ConfirmationSheet.h"
#include "vocabulary/NavigationPolicy.h"

#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

using LeaveGuard::ProbeOutcome;

} // namespace

Task<ProbeOutcome> Browser::recordingProbeOutcome(CancellationToken token)
{
    // A document known to be elsewhere cannot hold a page recording.
    if (!committedDocumentMayBeStudio())
        co_return ProbeOutcome::clear;
    co_return co_await LeaveGuard::probe(config_, LeaveGuard::evaluateIn(view_.get()), std::move(token));
}

Task<bool> Browser::presentSheet(LeaveGuard::Prompt prompt, LeaveGuardCoordinator::RegisterCancel registerCancel)
{
    return presentConfirmationSheet(window(), std::move(prompt), std::move(registerCancel));
}

namespace {

Task<ProbeOutcome> probeIfAlive(WeakRef<Browser> weak, CancellationToken token)
{
    auto* browser = weak.get();
    // A window that is gone has no page to lose, so it answers like a page without a recording.
    if (!browser)
        co_return ProbeOutcome::clear;
    co_return co_await browser->recordingProbeOutcome(std::move(token));
}

Task<bool> presentIfAlive(WeakRef<Browser> weak, LeaveGuard::Prompt prompt,
                          LeaveGuardCoordinator::RegisterCancel registerCancel)
{
    auto* browser = weak.get();
    if (!browser) {
        // With no window to ask in, the answer is the same as a refusal, so the guarded action is
        // not confirmed.
        co_return false;
    }
    co_return co_await browser->presentSheet(std::move(prompt), std::move(registerCancel));
}

} // namespace

LeaveGuardCoordinator::Probe Browser::guardProbe() const
{
    const auto weak = anchor_.weak();
    // The lambda only starts the coroutine, which gets its own copy of the weak reference in its
    // frame. The task therefore does not depend on the lambda still existing while it is
    // suspended.
    return [weak](CancellationToken token) { return probeIfAlive(weak, std::move(token)); };
}

LeaveGuardCoordinator::WindowPresent Browser::guardPresent() const
{
    const auto weak = anchor_.weak();
    return [weak](LeaveGuard::Prompt prompt, LeaveGuardCoordinator::RegisterCancel registerCancel) {
        return presentIfAlive(weak, std::move(prompt), std::move(registerCancel));
    };
}

// At most one guarded open runs per window, and waitingOpen_ is both its URL and the mark that it
// is running. A URL that the policy does not keep in the application is dropped without a notice,
// as is any URL once a quit is in progress.
void Browser::openGuarded(const std::string& url)
{
    if (!NavigationPolicy::staysInApp(config_, Url::parse(url)))
        return;
    if (services_.leaveGuard.isQuitInProgress())
        return;
    // The newest link wins: if A waits for its probe and B is requested, B replaces A, no second
    // coroutine starts, and the running one goes on with B.
    if (waitingOpen_) {
        waitingOpen_ = url;
        return;
    }
    if (!committedDocumentMayBeStudio()) {
        load(url);
        return;
    }
    // Stored before the coroutine starts, because openAfterProbe gets no URL of its own and reads
    // it from here.
    waitingOpen_ = url;
    spawn(openAfterProbe(anchor_.weak()), "guarded open");
}

Task<void> Browser::openAfterProbe(WeakRef<Browser> weak)
{
    // The link that waits is taken once the page has answered, and the next guarded open may start; however this
    // one ends, it no longer holds the place.
    struct Waiting {
        WeakRef<Browser> weak;
        bool taken = false;
        std::string take()
        {
            // Callers must have found the window alive since their last suspension, as the pointer
            // is not checked here.
            Browser* browser = weak.get();
            taken = true;
            std::string url = std::move(browser->waitingOpen_).value_or("");
            // Moving the string out leaves the optional engaged, so this reset is what lets the
            // next guarded open start.
            browser->waitingOpen_.reset();
            return url;
        }
        ~Waiting()
        {
            // After take() the place may already belong to a newer open, which must not be
            // cleared. Without it, an early return would leave the place taken and later links
            // would only be stored.
            if (Browser* browser = weak.get(); browser && !taken)
                browser->waitingOpen_.reset();
        }
    } waiting{weak};

    auto* browser = weak.get();
    if (!browser || browser->services_.leaveGuard.isQuitInProgress())
        co_return;
    LeaveGuardCoordinator& coordinator = browser->services_.leaveGuard;
    const auto outcome = co_await browser->recordingProbeOutcome({});
    browser = weak.get();
    // A quit can begin while the page is being probed, so the check made before the wait is
    // repeated.
    if (!browser || coordinator.isQuitInProgress())
        co_return;
    switch (LeaveGuard::openLinkDecision(outcome, static_cast<bool>(browser->onOpenNewWindow))) {
    case LeaveGuard::OpenLinkDecision::loadInCurrentWindow:
        browser->load(waiting.take());
        break;
    case LeaveGuard::OpenLinkDecision::openInNewWindow:
        browser->onOpenNewWindow(waiting.take());
        break;
    case LeaveGuard::OpenLinkDecision::confirmLeavePage: {
        // The link stays in waitingOpen_ while the user decides, so one requested in the meantime
        // replaces it and is the one loaded on a yes.
        const bool leave = co_await coordinator.confirmWindowAction(LeaveGuard::Action::leavePage, browser->guardID_,
                                                                     outcome, browser->guardProbe(),
                                                                     browser->guardPresent());
        browser = weak.get();
        if (!browser)
            co_return;
        // Taken on a no as well, which discards the link and frees the place.
        std::string url = waiting.take();
        if (leave)
            browser->load(url);
        break;
    }
    }
}

void Browser::reload()
{
    // With a notice showing, a reload only dismisses it; the page is neither probed nor reloaded.
    if (notice_) {
        dismissNotice();
        return;
    }
    // Ends a pending sign-in before the guard has decided, so it stays ended even if the reload is
    // then declined.
    endGoogleAuthSession();
    requestGuardedReload(LeaveGuard::ReloadMode::standard);
}

void Browser::requestGuardedReload(LeaveGuard::ReloadMode mode)
{
    const auto weak = anchor_.weak();
    services_.leaveGuard.requestReload(
        guardID_, mode, guardProbe(), guardPresent(),
        [weak] {
            if (auto* browser = weak.get())
                browser->reloadAction();
        },
        [weak] {
            if (auto* browser = weak.get())
                browser->offlineRetryAction();
        });
}

void Browser::requestClose(std::function<void()> onClose)
{
    // Nothing has been probed yet, so nullopt goes where openAfterProbe passes the outcome it
    // already has.
    services_.leaveGuard.requestWindowAction(LeaveGuard::Action::closeWindow, guardID_, std::nullopt, guardProbe(),
                                             guardPresent(), std::move(onClose));
}

void Browser::cancelPendingConfirmation() { services_.leaveGuard.cancelPending(guardID_); }

} // namespace pellomar
