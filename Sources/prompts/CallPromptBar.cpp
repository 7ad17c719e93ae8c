/*
 * Turns detector snapshots and panel presses into what the floating call panel shows, and drives
 * recording through the services. A snapshot goes from receive() through runUpdates() to update(),
 * which polls the state machine, carries out its effects and then checks a visible pill or saved
 * message against the recorder and owner. An accepted offer moves from Asking to Starting, to
 * Showing, to Saved; hide() ends in Hidden. Coroutines hold only a weak anchor and look it up
 * again after a wait, because the panel may be gone or show something else by then.
 * setPresentation() renews presentationID_, by which timers and waits recognise what they were
 * started for.
 */
#include "prompts/CallPromptBar.h"

#include "base/Log.h"
#include "base/Unicode.h"
#include "base/async/Async.h"
#include "vocabulary/MinutesBridgeError.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellomar {

namespace {

using namespace std::chrono_literals;
using Project = ToolsBridgePolicy::CallPromptProject;

// Reads the clock of the current context rather than the system clock, so an offer's shownAt and
// the times given to the state machine share one scale.
double uptimeSeconds()
{
    const auto uptime = ContextClock::of(currentContext()).uptime();
    return std::chrono::duration<double>(uptime).count();
}

// Whole seconds of a duration as the pill shows it: 0 to 4 hours, 0 for anything not finite.
long clampedSeconds(double seconds)
{
    // The non-finite case goes first because NaN compares false with everything and would make min
    // and max depend on argument order. The cast then drops the fraction: 75.9 gives 75, and -5
    // gives 0.
    const double finite = std::isfinite(seconds) ? seconds : 0;
    return static_cast<long>(std::min(ToolsBridgePolicy::maxRecordingDurationSeconds, std::max(finite, 0.0)));
}

PromptControl control(PromptRole role, std::string text, std::string label = {}, bool enabled = true)
{
    return PromptControl{role, std::move(text), std::move(label), enabled, {}};
}

PromptControl closeButton(std::string label)
{
    return control(PromptRole::close, "\u2715", std::move(label));
}

std::string savedMessageNaming(CallPromptBar::Delivery delivery, const std::string& name)
{
    // savedOnly leaves the switch for the last return, which also gives the function a result
    // should the value match no case.
    switch (delivery) {
    case CallPromptBar::Delivery::sending:
        return "Sending to " + name + "\u2026";
    case CallPromptBar::Delivery::sent:
        return "Sent to " + name + ". The notes will appear in Minutes.";
    case CallPromptBar::Delivery::partlySent:
        return "Sent the first part to " + name + ". The rest follows in the background.";
    case CallPromptBar::Delivery::partlyNeedsSend:
        return "Sent the first part to " + name + ". Send the rest from Minutes.";
    case CallPromptBar::Delivery::savedOnly:
        break;
    }
    return "Saved to " + name + ". Send it from Minutes.";
}

// The message as shown, and spoken with the whole name when the shown one is cut.
PromptControl savedMessage(CallPromptBar::Delivery delivery, const std::string& name)
{
    // The words around the name say what became of the take, so they stay whole; the name gives way.
    const std::string shown = CallPromptBar::shownName(name);
    // The label stays empty when the name fits, since the shown text is then already complete;
    // only a cut name gets a second sentence built with the full one.
    return control(PromptRole::message, savedMessageNaming(delivery, shown),
                   shown == name ? std::string() : savedMessageNaming(delivery, name));
}

} // namespace

CallPromptBar::CallPromptBar(CallPromptServices& tools, std::function<void()> openStudio,
                             std::function<void(const Url&)> openMinutes, DeploymentConfig config,
                             ViewFactory makeView)
    : tools_(tools), openStudio_(std::move(openStudio)), openMinutes_(std::move(openMinutes)),
      config_(std::move(config)), makeView_(std::move(makeView))
{
    const auto weak = anchor_.weak();
    // The callback can outlive the panel, so it holds a weak anchor. It withdraws an open offer
    // only: a take that is starting or running, and the message about a saved one, stay as they
    // are.
    tools_.setOnCallPromptInvalidated([weak] {
        auto* self = weak.get();
        if (!self || !std::holds_alternative<Asking>(self->presentation_))
            return;
        self->machine_.withdraw();
        self->hide();
    });
}

CallPromptBar::~CallPromptBar()
{
    // The anchor goes first, so a coroutine that resumes because of the cancels below, or later
    // from a service call, finds no panel and leaves.
    anchor_.invalidate();
    armTask_.cancel();
    copyTask_.cancel();
    hideTask_.cancel();
}

void CallPromptBar::connect(CallDetector& detector)
{
    // The detector keeps its first callback for good, possibly longer than this object lives,
    // hence the weak anchor instead of a captured this.
    const auto weak = anchor_.weak();
    detector.start([weak](const CallActivitySnapshot& snapshot) {
        if (auto* self = weak.get())
            self->receive(snapshot);
    });
}

void CallPromptBar::receive(const CallActivitySnapshot& snapshot)
{
    // Stored before the running check, so a busy loop picks it up on its next round. If B and C
    // arrive while A is being handled, C overwrites B and only C follows A.
    pendingSnapshot_ = snapshot;
    if (updateRunning_)
        return;
    updateRunning_ = true;
    spawn(runUpdates(anchor_.weak()), "call prompt update");
}

Task<void> CallPromptBar::runUpdates(WeakRef<CallPromptBar> anchor)
{
    // No wait lies between finding nothing pending and clearing updateRunning_, so on the single
    // main thread a snapshot cannot slip in between and be left without a loop to handle it.
    while (auto* self = anchor.get()) {
        if (!self->pendingSnapshot_) {
            self->updateRunning_ = false;
            co_return;
        }
        CallActivitySnapshot snapshot = std::move(*self->pendingSnapshot_);
        // Moving out of an optional leaves it engaged, so without this reset the loop would take
        // the emptied snapshot again.
        self->pendingSnapshot_.reset();
        // Dropped before the wait because the panel may be destroyed during it; the loop condition
        // looks it up afresh.
        self = nullptr;
        co_await update(anchor, std::move(snapshot));
    }
}

Task<void> CallPromptBar::update(WeakRef<CallPromptBar> anchor, CallActivitySnapshot snapshot)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    self = nullptr;

    // The services live as long as the panel: once it is gone, they may be too (the bridge outlives its owner
    // only until its last wait ends), so every wait is followed by a look at the panel before they are asked again.
    const bool bridgeBusy = co_await tools.isBusyForCallPrompt();
    if (!anchor)
        co_return;
    std::optional<NativeCallPromptContext> context = co_await tools.currentCallPromptContext();
    self = anchor.get();
    if (!self)
        co_return;
    CallPromptBar& bar = *self;

    // An offer is tied to the session it was made in. When there is no context any more, or its
    // session differs, the offer goes before the poll, so the machine decides without it.
    if (const Offer* offer = bar.offer(); offer && (!context || context->session != offer->context.session)) {
        bar.machine_.withdraw();
        bar.hide();
    }

    // Without a context there is no owner, and the preferences are asked with nullopt. The same
    // settings feed the poll and supply the last project for an offer shown below.
    const auto settings = tools.callPromptPreferences().value(context ? std::optional(context->owner) : std::nullopt);
    const bool eligible = context && !context->projects.empty();
    // The saved message only tells how an earlier take went: a call first seen meanwhile (the next meeting) is
    // offered, the offer taking the message's place. A call seen while a take starts or runs stays suppressed.
    const bool busy = bridgeBusy || std::holds_alternative<Showing>(bar.presentation_) ||
                      std::holds_alternative<Starting>(bar.presentation_) || tools.isCallPromptGateHeld();
    // From here to the end of the loop nothing waits, so context, settings and presentation cannot
    // change between the machine's decision and the effects that carry it out.
    const auto effects = bar.machine_.poll(snapshot, CallPromptState::Availability{eligible, busy, settings});
    for (const auto& effect : effects) {
        switch (effect.kind()) {
        case CallPromptState::Effect::Kind::hide:
            // This effect concerns an offer only; a pill or message on view is left alone.
            if (bar.offer()) {
                bar.machine_.withdraw();
                bar.hide();
            }
            break;
        case CallPromptState::Effect::Kind::offerStop:
            // Remembered even when no pill is on view, because showRecording() reads it each time
            // it builds the pill. The Recording is copied below since showing it replaces the
            // presentation that the pointer refers to.
            bar.didCallEnd_ = true;
            if (const Recording* shown = bar.recordingShown())
                bar.showRecording(Recording(*shown));
            break;
        case CallPromptState::Effect::Kind::show:
            if (context)
                bar.showOffer(*effect.activity(), *context, settings.lastProjectCode);
            break;
        }
    }

    // Keep the pill and the saved message in step with the recorder and the signed-in owner.
    const Uuid captured = bar.presentationID_;
    if (const auto* saved = std::get_if<Saved>(&bar.presentation_)) {
        // Copied out because the pointer leads into presentation_, which may be replaced during
        // the wait.
        const Recording recording = saved->recording;
        self = nullptr;
        const auto owner = co_await tools.currentCallPromptOwner();
        self = anchor.get();
        // A changed ID means something else is on view by now, and that must not be hidden on
        // behalf of the old message.
        if (self && self->presentationID_ == captured && owner != recording.owner)
            self->hide();
    } else if (const auto* showing = std::get_if<Showing>(&bar.presentation_)) {
        const Recording recording = showing->recording;
        self = nullptr;
        const MinutesSnapshot minutes = co_await tools.callPromptMinutesSnapshot();
        if (!anchor)
            co_return;
        const auto owner = co_await tools.currentCallPromptOwner();
        self = anchor.get();
        if (!self || self->presentationID_ != captured)
            co_return;
        CallPromptBar& now = *self;
        // The owner comes first: once another one is signed in, neither the time nor the saved
        // state of this take is shown. After that a stopped take is looked for before a running
        // one.
        if (owner != recording.owner) {
            now.hide();
        } else if (minutes.stopped && minutes.stopped->take().id == recording.id) {
            // While the panel's own stop runs, the "Sending…" message follows from that stop.
            if (now.stoppingID_ != recording.id)
                now.showSaved(recording, Delivery::savedOnly);
        } else if (minutes.take && minutes.take->id == recording.id) {
            // Updates the label in place. Calling showRecording() here would renew presentationID_
            // on each snapshot and rebuild the rows.
            now.updateElapsed(minutes.duration, recording.project.name);
        } else if (minutes.reservedID() != recording.id) {
            // The recorder has neither stopped, nor runs, nor has reserved this take, so the pill
            // has nothing to report. While the take is merely reserved, the pill stays unchanged.
            now.hide();
        }
    }
}

PromptView& CallPromptBar::panel()
{
    // The view is made and wired once, on first use. Its events hold the weak anchor, so a press
    // that arrives after the controller is gone does nothing.
    if (!panel_) {
        panel_ = makeView_();
        const auto weak = anchor_.weak();
        PromptView::Events events;
        events.pressed = [weak](PromptRole role) {
            auto* self = weak.get();
            if (!self)
                return;
            CallPromptBar& bar = *self;
            switch (role) {
            case PromptRole::close: bar.closePressed(); break;
            case PromptRole::project: bar.togglePicker(); break;
            case PromptRole::record: bar.recordPressed(); break;
            case PromptRole::options: bar.showOptions(); break;
            case PromptRole::copyNotice: bar.copyNotice(); break;
            case PromptRole::stop: bar.stopPressed(); break;
            case PromptRole::keepRecording: bar.keepRecording(); break;
            case PromptRole::openMinutes: bar.openSavedMinutes(); break;
            case PromptRole::openSettings: bar.openSettings(); break;
            case PromptRole::openApp: bar.openApp(); break;
            // Roles that only carry text, such as the title or the time label, have no action.
            default: break;
            }
        };
        events.action = [weak](PromptAction action) {
            auto* self = weak.get();
            if (!self)
                return;
            switch (action) {
            case PromptAction::ignoreApp: self->ignoreApp(); break;
            case PromptAction::disablePrompts: self->disablePrompts(); break;
            case PromptAction::chooseProject: self->chooseProject(); break;
            case PromptAction::cancelPicker: self->closePicker(); break;
            }
        };
        events.searchChanged = [weak] {
            if (auto* self = weak.get())
                self->filterProjects();
        };
        events.searchCommand = [weak](SearchCommand command) {
            auto* self = weak.get();
            return self && self->searchCommand(command);
        };
        panel_->setEvents(std::move(events));
    }
    return *panel_;
}

void CallPromptBar::setPresentation(Presentation presentation)
{
    // The ID changes even when the kind stays the same, for example when the pill is redrawn with
    // its question. Code that must follow a take across redraws therefore compares the take's id
    // instead.
    presentation_ = std::move(presentation);
    presentationID_ = Uuid::random();
}

const CallPromptBar::Offer* CallPromptBar::offer() const
{
    // The returned pointer leads into presentation_ and is valid only until the next
    // setPresentation(); callers copy the offer before they hide or replace it.
    const auto* asking = std::get_if<Asking>(&presentation_);
    return asking ? &asking->offer : nullptr;
}

const CallPromptBar::Recording* CallPromptBar::recordingShown() const
{
    const auto* showing = std::get_if<Showing>(&presentation_);
    return showing ? &showing->recording : nullptr;
}

void CallPromptBar::present(const PromptContent& content)
{
    panel().show(content);
    isVisible_ = true;
}

void CallPromptBar::showOffer(const CallActivity& activity, const NativeCallPromptContext& context,
                              const std::optional<std::string>& lastProjectCode)
{
    // Also guards the code below, which dereferences the first project.
    if (context.projects.empty())
        return;
    auto chosen = context.projects.begin();
    // The project used last is preselected if this context still has it. With projects A, B, C and
    // last code B, B is chosen; with a code that is not in the list, the choice stays at A.
    if (lastProjectCode) {
        const auto last = std::find_if(context.projects.begin(), context.projects.end(),
                                       [&](const Project& project) { return project.code == *lastProjectCode; });
        if (last != context.projects.end())
            chosen = last;
    }
    // One reading serves both the machine and the offer's shownAt, so their delays count from the
    // same moment.
    const double now = uptimeSeconds();
    machine_.markPresented(now);
    setPresentation(Asking{Offer{activity, context, now}});
    selectedProject_ = *chosen;

    PromptContent content;
    // Record starts out disabled; armAfterOneSecond() enables it, so a click meant for whatever
    // was under the panel does not start a recording.
    content.rows.push_back({closeButton("Not now"), control(PromptRole::title, "Record this call?"),
                            projectControl(chosen->name),
                            control(PromptRole::record, "Record", {}, false),
                            control(PromptRole::options, "\u25BE", "Call recording prompt options")});
    content.rows.push_back({control(PromptRole::secondary, activity.localizedName + " \u00B7 goes to Minutes")});
    content.rows.push_back({control(PromptRole::secondary, "Tell everyone on the call you're recording."),
                            control(PromptRole::copyNotice, "Copy notice")});
    pickerBuilt_ = true;
    present(content);

    // Each offer gets fresh sources, since cancelOfferTasks() may have cancelled the earlier ones.
    // The timers start after setPresentation() and so carry this offer's ID.
    armTask_ = CancellationSource();
    spawn(armAfterOneSecond(anchor_.weak(), presentationID_, armTask_.token()), "call prompt arm");
    hideTask_ = CancellationSource();
    spawn(hideAfter(anchor_.weak(), presentationID_, CallPromptState::offerLifetimeSeconds, true, hideTask_.token()),
          "call prompt expiry");
}

Task<void> CallPromptBar::armAfterOneSecond(WeakRef<CallPromptBar> anchor, Uuid offerID, CancellationToken token)
{
    co_await sleepFor(1s, token);
    auto* self = anchor.get();
    // The offer may have been answered, hidden or replaced during the sleep; enabling Record then
    // would touch a different presentation.
    if (!self || self->presentationID_ != offerID)
        co_return;
    self->panel().update(control(PromptRole::record, "Record"));
}

Task<void> CallPromptBar::hideAfter(WeakRef<CallPromptBar> anchor, Uuid captured, double seconds, bool dismiss,
                                    CancellationToken token)
{
    // Going through a floating-point duration keeps fractions of a second: 0.5 becomes 500,000,000
    // nanoseconds.
    co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                      token);
    auto* self = anchor.get();
    if (!self || self->presentationID_ != captured)
        co_return;
    // True for an offer that runs out, which the machine must count as dismissed. Messages pass
    // false, because their recording has already been ended in the machine.
    if (dismiss)
        self->machine_.dismiss();
    self->hide();
}

void CallPromptBar::recordPressed()
{
    const Offer* current = offer();
    if (!current || !selectedProject_)
        return;
    // Checks the delay again, independently of the disabled button. Written as a negated >= so
    // that a NaN difference is refused too.
    if (!(uptimeSeconds() - current->shownAt >= CallPromptState::acceptDelaySeconds))
        return;
    // The machine has the last word; when it refuses, the offer stays on view unchanged.
    if (!machine_.accept(uptimeSeconds()))
        return;
    // Offer and project are copied before the picker is released and setPresentation() destroys
    // the offer that current points to.
    const Offer accepted = *current;
    const Project project = *selectedProject_;
    cancelOfferTasks();
    closePicker();
    releasePicker();
    // Clears what an earlier recording left behind, so the new pill starts at 00:00 and without
    // the question about an ended call.
    didCallEnd_ = false;
    elapsed_ = 0;
    setPresentation(Starting{});
    present(PromptContent{{{control(PromptRole::starting, "Starting\u2026")}}});
    spawn(start(anchor_.weak(), accepted, project), "call prompt start");
}

Task<void> CallPromptBar::start(WeakRef<CallPromptBar> anchor, Offer offer, Project project)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    // The reference is taken while the panel exists; after each wait the anchor is checked before
    // it is used again.
    CallPromptServices& tools = self->tools_;
    self = nullptr;

    std::exception_ptr error;
    Uuid id;
    try {
        id = co_await tools.startRecordingFromCallPrompt(project, offer.context.owner, offer.context.session,
                                                         offer.activity.bundleID);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (auto* alive = anchor.get()) {
            // Accepting put the machine into a recording that never began; ending it there lets
            // later calls be offered again.
            alive->machine_.finishRecording();
            alive->showFailure(CallPromptFailure(error));
        }
        co_return;
    }
    if (!anchor)
        co_return;
    const auto owner = co_await tools.currentCallPromptOwner();
    self = anchor.get();
    if (!self)
        co_return;
    // The owner may have changed while the take was starting. The pill appears only for the owner
    // who accepted the offer.
    if (owner == offer.context.owner) {
        self->showRecording(Recording{id, offer.context.owner, project});
    } else {
        // hide() tells the machine only when the pill is on view, and here it is not yet, so the
        // machine is told directly.
        self->machine_.finishRecording();
        self->hide();
    }
}

void CallPromptBar::showRecording(const Recording& recording)
{
    // Replaces the variant, so the argument must not refer into presentation_; callers holding a
    // pointer from recordingShown() pass a copy.
    setPresentation(Showing{recording});
    PromptContent content;
    content.rows.push_back(
        {closeButton("Hide recording pill"),
         control(PromptRole::timeLabel, elapsedText(elapsed_, recording.project.name),
                 elapsedAccessibilityLabel(elapsed_, recording.project.name)),
         control(PromptRole::stop, "Stop", "Stop recording", stoppingID_ != recording.id)});
    if (didCallEnd_)
        content.rows.push_back({control(PromptRole::callEndedQuestion, "The call ended. Stop recording?"),
                                control(PromptRole::keepRecording, "Keep recording")});
    hasElapsedLabel_ = true;
    hasStopButton_ = true;
    present(content);
}

std::string CallPromptBar::elapsedText(double seconds, const std::string& project)
{
    // Minutes are not folded into hours: 3725.8 seconds read 62:05, and the upper limit of four
    // hours reads 240:00.
    const long total = clampedSeconds(seconds);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02ld:%02ld", total / 60, total % 60);
    return "\u25CF Recording \u00B7 " + shownName(project) + " \u00B7 " + clock;
}

std::string CallPromptBar::shownName(const std::string& name)
{
    // An empty name has length 0 and returns here, so front() below always has a byte to read.
    if (unicode::utf16Length(name) <= shownNameUnits)
        return name;
    std::string shown = unicode::prefixWithin(name, {.utf16Units = shownNameUnits});
    if (shown.empty()) { // one cluster past the limit: its first character stands for it
        // The first UTF-8 byte tells how long the character is: below 0x80 one byte, from 0xF0
        // four, from 0xE0 three, otherwise two. A name starting with 0xC3 thus keeps two bytes,
        // and no character is split.
        const auto lead = static_cast<unsigned char>(name.front());
        shown = name.substr(0, lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2);
    }
    return shown + "\u2026";
}

std::string CallPromptBar::elapsedAccessibilityLabel(double seconds, const std::string& project)
{
    const long total = clampedSeconds(seconds);
    return "Recording to " + project + ", " + std::to_string(total / 60) + " minutes " + std::to_string(total % 60) +
           " seconds";
}

void CallPromptBar::updateElapsed(double seconds, const std::string& project)
{
    // Kept even when no label is on view, so the next showRecording() starts from the latest time
    // instead of falling back to zero.
    elapsed_ = std::isfinite(seconds) ? seconds : 0;
    if (hasElapsedLabel_)
        panel().update(control(PromptRole::timeLabel, elapsedText(elapsed_, project),
                               elapsedAccessibilityLabel(elapsed_, project)));
}

void CallPromptBar::keepRecording()
{
    if (const Recording* shown = recordingShown()) {
        // Cleared before the redraw, which would otherwise add the question again. It comes back
        // only with another offerStop effect.
        didCallEnd_ = false;
        showRecording(Recording(*shown));
    }
}

void CallPromptBar::stopPressed()
{
    const Recording* shown = recordingShown();
    // A second press for the same take is ignored while its stop is under way, so the take is
    // stopped and sent once.
    if (!shown || stoppingID_ == shown->id)
        return;
    // Besides blocking a second press, this keeps update() from showing the take as merely saved
    // before stopAndSend() reports on it, and keeps Stop disabled if the pill is redrawn.
    stoppingID_ = shown->id;
    if (hasStopButton_)
        panel().update(control(PromptRole::stop, "Stop", "Stop recording", false));
    spawn(stopAndSend(anchor_.weak(), *shown), "call prompt stop");
}

Task<void> CallPromptBar::stopAndSend(WeakRef<CallPromptBar> anchor, Recording recording)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    self = nullptr;

    // The pill or the message of this very take.
    const auto showsTake = [&recording](const CallPromptBar& bar) {
        // Compares take ids rather than presentationID_, because the pill may be redrawn and then
        // become a saved message while this coroutine waits, and both still belong to the take.
        if (const auto* showing = std::get_if<Showing>(&bar.presentation_))
            return showing->recording.id == recording.id;
        if (const auto* saved = std::get_if<Saved>(&bar.presentation_))
            return saved->recording.id == recording.id;
        return false;
    };

    std::exception_ptr error;
    try {
        co_await tools.stopRecordingFromCallPrompt(recording.id, recording.owner);
    } catch (...) {
        error = std::current_exception();
    }
    self = anchor.get();
    if (!self)
        co_return;
    CallPromptBar& bar = *self;
    // Cleared only if it still names this take, on success and failure alike; after a failure this
    // lets Stop be pressed again.
    if (bar.stoppingID_ == recording.id)
        bar.stoppingID_.reset();
    if (error) {
        // The stored exception is rethrown to learn its type. An auth failure counts as refused
        // and takes the pill away; any other leaves it up with Stop enabled again and a tooltip.
        bool refused = false;
        try {
            std::rethrow_exception(error);
        } catch (const MinutesBridgeError& failure) {
            refused = failure.kind() == MinutesBridgeError::Kind::auth;
        } catch (...) {
        }
        const Recording* shown = bar.recordingShown();
        if (shown && shown->id == recording.id) {
            if (refused) {
                bar.hide();
            } else {
                PromptControl stop = control(PromptRole::stop, "Stop", "Stop recording");
                stop.tooltip = "Couldn't stop recording";
                bar.panel().update(stop);
            }
        }
        co_return;
    }
    // If the pill was closed or gave way to something else, no message is forced onto the panel,
    // but the sending below still happens.
    if (showsTake(bar))
        bar.showSaved(recording, Delivery::sending);
    self = nullptr;

    // Sent whatever the panel shows by now: a dismissed pill's take still goes.
    const CallPromptDelivery delivery =
        co_await tools.sendCallPromptTake(recording.id, recording.owner, recording.project.code);
    if (!anchor)
        co_return;
    const auto owner = co_await tools.currentCallPromptOwner();
    self = anchor.get();
    // During the wait the user may have closed the message, or a new offer may have taken its
    // place; the result is then dropped without touching the panel.
    if (!self || !showsTake(*self))
        co_return;
    CallPromptBar& now = *self;
    if (owner != recording.owner) {
        now.hide();
        co_return;
    }
    // Four results reword the saved message. The other two leave nothing for this panel to report,
    // so it hides.
    switch (delivery) {
    case CallPromptDelivery::sent: now.showSaved(recording, Delivery::sent); break;
    case CallPromptDelivery::partlySent: now.showSaved(recording, Delivery::partlySent); break;
    case CallPromptDelivery::partlyNeedsSend: now.showSaved(recording, Delivery::partlyNeedsSend); break;
    case CallPromptDelivery::unsent: now.showSaved(recording, Delivery::savedOnly); break;
    case CallPromptDelivery::alreadyHandled:
    case CallPromptDelivery::ownerChanged: now.hide(); break;
    }
}

void CallPromptBar::showSaved(const Recording& recording, Delivery delivery)
{
    // The take is over for the machine as soon as it is saved, not once it is sent, so the next
    // call can be offered while the message is still up.
    machine_.finishRecording();
    setPresentation(Saved{recording});
    hasElapsedLabel_ = false;
    hasStopButton_ = false;
    present(PromptContent{{{closeButton("Dismiss saved message"),
                            savedMessage(delivery, recording.project.name),
                            control(PromptRole::openMinutes, "Open Minutes")}}});
    // The sending message has no time limit: it waits for the result, whose own showSaved() call
    // starts the thirty seconds.
    if (delivery != Delivery::sending)
        hideAfterThirtySeconds();
}

void CallPromptBar::showFailure(CallPromptFailure failure)
{
    setPresentation(Failed{});
    PromptRow row{closeButton("Dismiss recording error"),
                  control(PromptRole::failureLine, std::string(failure.line()))};
    // Only failures that the user can act on get a button; the others show just the line and the
    // close button.
    if (failure.kind() == CallPromptFailure::Kind::microphone)
        row.push_back(control(PromptRole::openSettings, "Open Settings"));
    else if (failure.kind() == CallPromptFailure::Kind::auth)
        row.push_back(control(PromptRole::openApp, "Open Pellomar"));
    present(PromptContent{{row}});
    hideAfterThirtySeconds();
}

void CallPromptBar::hide()
{
    // Must be tested before setPresentation() below, which would erase the fact that a pill was on
    // view. This ends the machine's recording only; the take itself keeps running in the recorder.
    if (std::holds_alternative<Showing>(presentation_))
        machine_.finishRecording();
    cancelOfferTasks();
    setPresentation(Hidden{});
    // Without this test, panel() would create the view merely to hide it.
    if (isVisible_) {
        panel().hide();
        isVisible_ = false;
    }
    releasePicker();
    hasStopButton_ = false;
    hasElapsedLabel_ = false;
}

void CallPromptBar::hideAfterThirtySeconds()
{
    // Stops the timer of an earlier message first. Callers set their presentation beforehand, so
    // the new timer carries the ID of the message it is to remove.
    hideTask_.cancel();
    hideTask_ = CancellationSource();
    spawn(hideAfter(anchor_.weak(), presentationID_, 30, false, hideTask_.token()), "call prompt hide");
}

void CallPromptBar::cancelOfferTasks()
{
    armTask_.cancel();
    copyTask_.cancel();
    hideTask_.cancel();
}

void CallPromptBar::closePressed()
{
    // Closing an offer counts as declining it. Closing the pill does not stop the recording, and
    // closing a message has no further effect.
    if (offer())
        machine_.dismiss();
    hide();
}

void CallPromptBar::showOptions()
{
    if (offer())
        panel().popUpOptions();
}

void CallPromptBar::ignoreApp()
{
    if (const Offer* current = offer()) {
        // Copied because hide() destroys the offer, while changeSettings() still needs its owner
        // and its application.
        const Offer dismissed = *current;
        machine_.dismiss();
        hide();
        spawn(changeSettings(anchor_.weak(), dismissed, true), "call prompt settings");
    }
}

void CallPromptBar::disablePrompts()
{
    if (const Offer* current = offer()) {
        const Offer dismissed = *current;
        machine_.dismiss();
        hide();
        spawn(changeSettings(anchor_.weak(), dismissed, false), "call prompt settings");
    }
}

Task<void> CallPromptBar::changeSettings(WeakRef<CallPromptBar> anchor, Offer offer, bool ignore)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    self = nullptr;
    const auto owner = co_await tools.currentCallPromptOwner();
    // The choice belongs to the owner who saw the offer; if another one is signed in by now, no
    // settings are changed.
    if (!anchor || owner != offer.context.owner)
        co_return;
    tools.callPromptPreferences().update(owner, [&](CallPromptSettings& settings) {
        // One routine serves both menu actions: true adds only this application to the ignored
        // ones, false turns the prompts off for this owner altogether.
        if (ignore)
            settings.ignoredApps.insert(offer.activity.bundleID);
        else
            settings.isEnabled = false;
    });
}

void CallPromptBar::copyNotice()
{
    if (!offer())
        return;
    // The button says "Copied" only after the clipboard accepted the text; on failure it keeps its
    // label.
    if (!panel().copyToClipboard(noticeText))
        return;
    panel().update(control(PromptRole::copyNotice, "Copied"));
    // A repeated press restarts the two seconds, so the first press's timer does not restore the
    // label too early.
    copyTask_.cancel();
    copyTask_ = CancellationSource();
    spawn(restoreCopyNotice(anchor_.weak(), copyTask_.token()), "call prompt copy");
}

Task<void> CallPromptBar::restoreCopyNotice(WeakRef<CallPromptBar> anchor, CancellationToken token)
{
    co_await sleepFor(2s, token);
    // Uses panel_ directly, since panel() would create a view if there were none.
    if (auto* self = anchor.get(); self && self->panel_)
        self->panel_->update(control(PromptRole::copyNotice, "Copy notice"));
}

void CallPromptBar::openSavedMinutes()
{
    const auto* saved = std::get_if<Saved>(&presentation_);
    if (!saved)
        return;
    spawn(openMinutesWhenOwner(anchor_.weak(), saved->recording, presentationID_), "call prompt open minutes");
}

Task<void> CallPromptBar::openMinutesWhenOwner(WeakRef<CallPromptBar> anchor, Recording recording, Uuid captured)
{
    auto* self = anchor.get();
    if (!self)
        co_return;
    CallPromptServices& tools = self->tools_;
    self = nullptr;
    const auto owner = co_await tools.currentCallPromptOwner();
    self = anchor.get();
    // Opens only for the take's own owner and while the very message that was clicked is still on
    // view, so a late answer cannot hide a newer presentation.
    if (!self || owner != recording.owner || self->presentationID_ != captured)
        co_return;
    CallPromptBar& bar = *self;
    const auto url =
        NavigationPolicy::studioURLFromPath(bar.config_, "/projects/" + recording.project.code + "?tab=minutes");
    // If no address can be formed from the project's path, the message stays up and nothing opens.
    if (!url)
        co_return;
    bar.hide();
    if (bar.openMinutes_)
        bar.openMinutes_(*url);
}

void CallPromptBar::openApp()
{
    // The panel is hidden before the callback runs, so it is already gone when the studio comes
    // forward.
    hide();
    if (openStudio_)
        openStudio_();
}

void CallPromptBar::openSettings()
{
    hide();
    tools_.openCallPromptMicrophoneSettings();
}

} // namespace pellomar
