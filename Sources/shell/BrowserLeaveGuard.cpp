#include "shell/Browser.h"

#include "base/async/Spawn.h"
#include "shell/ConfirmationSheet.h"
#include "vocabulary/NavigationPolicy.h"

#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

using LeaveGuard::ProbeOutcome;

// The browser behind a weak handle, or null once it is gone.
Browser* alive(const std::weak_ptr<Browser*>& weak)
{
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
}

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

Task<ProbeOutcome> probeIfAlive(std::weak_ptr<Browser*> weak, CancellationToken token)
{
    auto* browser = alive(weak);
    if (!browser)
        co_return ProbeOutcome::clear;
    co_return co_await browser->recordingProbeOutcome(std::move(token));
}

Task<bool> presentIfAlive(std::weak_ptr<Browser*> weak, LeaveGuard::Prompt prompt,
                          LeaveGuardCoordinator::RegisterCancel registerCancel)
{
    auto* browser = alive(weak);
    if (!browser) {
        co_return false;
    }
    co_return co_await browser->presentSheet(std::move(prompt), std::move(registerCancel));
}

} // namespace

LeaveGuardCoordinator::Probe Browser::guardProbe() const
{
    std::weak_ptr<Browser*> weak = self_;
    return [weak](CancellationToken token) { return probeIfAlive(weak, std::move(token)); };
}

LeaveGuardCoordinator::WindowPresent Browser::guardPresent() const
{
    std::weak_ptr<Browser*> weak = self_;
    return [weak](LeaveGuard::Prompt prompt, LeaveGuardCoordinator::RegisterCancel registerCancel) {
        return presentIfAlive(weak, std::move(prompt), std::move(registerCancel));
    };
}

void Browser::openGuarded(const std::string& url)
{
    if (!NavigationPolicy::staysInApp(config_, Url::parse(url)))
        return;
    if (services_.leaveGuard.isQuitInProgress())
        return;
    if (waitingOpen_) {
        waitingOpen_ = url;
        return;
    }
    if (!committedDocumentMayBeStudio()) {
        load(url);
        return;
    }
    waitingOpen_ = url;
    spawn(openAfterProbe(self_), "guarded open");
}

Task<void> Browser::openAfterProbe(std::weak_ptr<Browser*> weak)
{
    // The link that waits is taken once the page has answered, and the next guarded open may start; however this
    // one ends, it no longer holds the place.
    struct Waiting {
        std::weak_ptr<Browser*> weak;
        bool taken = false;
        std::string take()
        {
            Browser* browser = alive(weak);
            taken = true;
            std::string url = std::move(browser->waitingOpen_).value_or("");
            browser->waitingOpen_.reset();
            return url;
        }
        ~Waiting()
        {
            if (Browser* browser = alive(weak); browser && !taken)
                browser->waitingOpen_.reset();
        }
    } waiting{weak};

    auto* browser = alive(weak);
    if (!browser || browser->services_.leaveGuard.isQuitInProgress())
        co_return;
    LeaveGuardCoordinator& coordinator = browser->services_.leaveGuard;
    const auto outcome = co_await browser->recordingProbeOutcome({});
    browser = alive(weak);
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
        const bool leave = co_await coordinator.confirmWindowAction(LeaveGuard::Action::leavePage, browser->guardID_,
                                                                     outcome, browser->guardProbe(),
                                                                     browser->guardPresent());
        browser = alive(weak);
        if (!browser)
            co_return;
        std::string url = waiting.take();
        if (leave)
            browser->load(url);
        break;
    }
    }
}

void Browser::reload()
{
    if (notice_) {
        dismissNotice();
        return;
    }
    endGoogleAuthSession();
    requestGuardedReload(LeaveGuard::ReloadMode::standard);
}

void Browser::requestGuardedReload(LeaveGuard::ReloadMode mode)
{
    std::weak_ptr<Browser*> weak = self_;
    services_.leaveGuard.requestReload(
        guardID_, mode, guardProbe(), guardPresent(),
        [weak] {
            if (auto* browser = alive(weak))
                browser->reloadAction();
        },
        [weak] {
            if (auto* browser = alive(weak))
                browser->offlineRetryAction();
        });
}

void Browser::requestClose(std::function<void()> onClose)
{
    services_.leaveGuard.requestWindowAction(LeaveGuard::Action::closeWindow, guardID_, std::nullopt, guardProbe(),
                                             guardPresent(), std::move(onClose));
}

void Browser::cancelPendingConfirmation() { services_.leaveGuard.cancelPending(guardID_); }

} // namespace pellomar
