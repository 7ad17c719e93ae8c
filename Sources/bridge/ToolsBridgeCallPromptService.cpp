// What the call-prompt panel and the prompt menu ask of the bridge: the current context, the start gate, and the
// start, stop and send of a take for a project. Every wait is followed by a fresh look at the owner, the
// sign-out and the stored context, so an offer made under a replaced context never records.

#include "bridge/ToolsBridge.h"

#include "minutes/MinutesBridge.h"
#include "platform/Workspace.h"
#include "vocabulary/MinutesBridgeError.h"

#include <algorithm>

namespace pellomar {

namespace {

MinutesBridgeError minutesError(MinutesBridgeError::Kind kind)
{
    return MinutesBridgeError(kind);
}

} // namespace

// Gives a copy of the stored context, but only if the same session is still stored after the owner
// lookup and that owner still matches. A lapsed or different owner clears the context as a side
// effect.
Task<std::optional<NativeCallPromptContext>> ToolsBridge::currentCallPromptContext()
{
    if (!callPromptContext)
        co_return std::nullopt;
    auto self = shared_from_this();
    // The member can be reset or replaced during the lookup, so the session is kept here for
    // comparison. A new push by the same owner keeps its session, so it passes and the caller gets
    // the newer project list.
    const Uuid session = callPromptContext->session;
    const auto owner = co_await currentCallPromptOwner();
    if (!callPromptContext || callPromptContext->session != session)
        co_return std::nullopt; // replaced meanwhile; the new one stays
    if (!owner || callPromptContext->owner != *owner) {
        // False leaves contextPushGeneration alone: a push still waiting for its own owner lookup
        // can go on to store its context. True would make it give up.
        clearCallPromptContext(false);
        co_return std::nullopt;
    }
    co_return callPromptContext;
}

// Answers without waiting, so it can be asked right before a state change and again after a wait.
bool ToolsBridge::isCallPromptGateHeld() const
{
    return isSigningOut || isStartingPageRecording || minutes_->hasStartInProgress() || quitInProgress();
}

Task<bool> ToolsBridge::isBusyForCallPrompt()
{
    if (isCallPromptGateHeld())
        co_return true;
    auto self = shared_from_this();
    const bool recorderBusy = co_await callRecorder_->isBusyForCallPrompt();
    // A sign-out, a start or a quit may have begun while the recorder was answering, so the gate
    // is read a second time.
    co_return recorderBusy || isCallPromptGateHeld();
}

Task<MinutesSnapshot> ToolsBridge::callPromptMinutesSnapshot()
{
    auto self = shared_from_this();
    auto snapshot = co_await callRecorder_->minutesSnapshot();
    co_return snapshot;
}

// Needs a stored context, since callPromptContext is dereferenced untested. Both callers check it
// just before, with no wait in between.
void ToolsBridge::checkCallPromptStart(const ToolsBridgePolicy::CallPromptProject& project,
                                       const std::string& offeredTo, const Uuid&, const std::string& app) const
{
    // Settings are read at the moment of the start, so a prompt switched off, or an app ignored,
    // after the offer was shown still refuses it.
    const CallPromptSettings settings = callPromptPreferences_->value(offeredTo);
    const auto& projects = callPromptContext->projects;
    if (std::find(projects.begin(), projects.end(), project) == projects.end() || !settings.isEnabled
        || settings.ignoredApps.contains(app))
        throw minutesError(MinutesBridgeError::Kind::invalid);
}

// Starts a take for an offer and gives its local id. The checks here run before the Minutes bridge
// is asked; startCallPromptTake, passed along as the start step, repeats the context and settings
// checks once the take is made.
Task<Uuid> ToolsBridge::startRecordingFromCallPrompt(ToolsBridgePolicy::CallPromptProject project,
                                                      std::string offeredTo, Uuid session, std::string app)
{
    // Tested before the gate, which also covers quitting but would report it as busy.
    if (quitInProgress())
        throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::quitInProgress);
    if (isCallPromptGateHeld())
        throw minutesError(MinutesBridgeError::Kind::busy);
    auto self = shared_from_this();
    // No wait lies between the gate check and these flags, so no other start can get in between.
    // The first flag closes the shared gate; the second makes page starts, Minutes ones included,
    // answer busy.
    isStartingPageRecording = true;
    isStartingCallPrompt = true;
    // Resets both flags on every way out, throws included. Declared after self, it is destroyed
    // first, while the bridge is still held.
    struct ClearFlags {
        ToolsBridge& bridge;
        ~ClearFlags()
        {
            bridge.isStartingPageRecording = false;
            bridge.isStartingCallPrompt = false;
        }
    } clearFlags{*this};

    const auto fresh = co_await currentCallPromptContext();
    if (!fresh || fresh->owner != offeredTo || fresh->session != session)
        throw minutesError(MinutesBridgeError::Kind::auth);
    if (!callPromptContext || callPromptContext->session != fresh->session || callPromptContext->owner != offeredTo)
        throw minutesError(MinutesBridgeError::Kind::auth);
    if (isSigningOut)
        throw minutesError(MinutesBridgeError::Kind::auth);
    checkCallPromptStart(project, offeredTo, session, app);
    // Asks the recorder directly: the bridge's own isBusyForCallPrompt would see
    // isStartingPageRecording, set above, and report this very start as busy.
    if (co_await callRecorder_->isBusyForCallPrompt())
        throw minutesError(MinutesBridgeError::Kind::busy);

    const Uuid freshSession = fresh->session;
    // Holds the bridge and copies of the offer, so the step depends on nothing in this frame when
    // the Minutes bridge runs it.
    MinutesBridge::StartOperation startStep = [self, project, offeredTo, app, freshSession](
                                                  RecordingMode mode, MinutesBridge::MakeTake makeTake) {
        return self->startCallPromptTake(mode, std::move(makeTake), project, offeredTo, freshSession, app);
    };
    ToolsBridgePolicy::MinutesStart request;
    request.projectCode = project.code;
    auto minutesRequest = ToolsBridgePolicy::MinutesRequest::start(std::move(request));
    const Json reply = co_await minutes_->perform(std::move(minutesRequest), std::move(startStep));
    // A reply that is not an object, has no localId, or carries one that does not parse ends as
    // invalid.
    const Json* localId = reply.is_object() && reply.contains("localId") ? &reply["localId"] : nullptr;
    const auto id = localId ? ToolsBridgePolicy::minutesLocalID(*localId) : std::nullopt;
    if (!id)
        throw minutesError(MinutesBridgeError::Kind::invalid);

    // Remembers the project for the next offer, only while the same owner is signed in. A mismatch
    // skips the update and the id is still returned.
    if (!isSigningOut) {
        const auto owner = co_await currentCallPromptOwner();
        if (owner == offeredTo && !isSigningOut)
            callPromptPreferences_->update(offeredTo, [&](CallPromptSettings& settings) {
                settings.lastProjectCode = project.code;
            });
    }
    co_return *id;
}

// Runs inside the Minutes bridge's start. Making the take and looking up the owner both wait, so
// everything the offer rested on is checked again before the recorder starts.
Task<ToolsBridge::Status> ToolsBridge::startCallPromptTake(RecordingMode mode,
                                                           std::function<Task<MinutesTake>()> makeTake,
                                                           ToolsBridgePolicy::CallPromptProject project,
                                                           std::string offeredTo, Uuid session, std::string app)
{
    auto self = shared_from_this();
    MinutesTake take = co_await makeTake();
    const auto context = co_await currentCallPromptContext();
    // The take's own owner is compared as well, so a take made for another account is not recorded
    // under this offer.
    if (take.owner != offeredTo || !context || context->owner != offeredTo)
        throw minutesError(MinutesBridgeError::Kind::auth);
    // Adds the session, which the test above leaves out. If the same owner's context was withdrawn
    // and pushed again, it has a new random session and the old offer is refused.
    if (!callPromptContext || callPromptContext->session != session || callPromptContext->owner != offeredTo)
        throw minutesError(MinutesBridgeError::Kind::auth);
    if (isSigningOut)
        throw minutesError(MinutesBridgeError::Kind::auth);
    checkCallPromptStart(project, offeredTo, session, app);
    auto status = co_await callRecorder_->start(mode, std::optional<MinutesTake>(std::move(take)));
    co_return status;
}

Task<void> ToolsBridge::stopRecordingFromCallPrompt(Uuid id, std::string owner)
{
    auto self = shared_from_this();
    // The user pressed Stop on this take: stop it even when the sign-in has lapsed meanwhile.
    const MinutesSnapshot snapshot = co_await callRecorder_->minutesSnapshot();
    const bool isRunningTake = snapshot.take && snapshot.take->id == id;
    if (!isRunningTake) {
        // For a take that is not the running one, the signed-in owner must be the one given before
        // the recorder is asked to stop it.
        const auto current = co_await currentCallPromptOwner();
        if (!current || *current != owner)
            throw minutesError(MinutesBridgeError::Kind::auth);
    }
    co_await callRecorder_->stopMinutes(id);
}

// Reports ownerChanged if the owner differs before or after the send, so the caller does not show
// one account's result to another.
Task<CallPromptDelivery> ToolsBridge::sendCallPromptTake(Uuid id, std::string owner, std::string projectCode)
{
    auto self = shared_from_this();
    if (isSigningOut)
        co_return CallPromptDelivery::ownerChanged;
    const auto before = co_await currentCallPromptOwner();
    if (isSigningOut || !before || *before != owner)
        co_return CallPromptDelivery::ownerChanged;
    // For a project code P12 the address is the origin followed by
    // /api/projects/P12/minutes/recordings. If the policy yields no endpoint, nothing is sent and
    // the answer is unsent.
    const auto endpoint = ToolsBridgePolicy::minutesEndpoint(
        config_, config_.origin() + "/api/projects/" + projectCode + "/minutes/recordings");
    if (!endpoint)
        co_return CallPromptDelivery::unsent;
    const CallPromptDelivery delivery = co_await minutes_->sendForCallPrompt(id, *endpoint);
    // The send may take long enough for the account to change; its result is then dropped, even if
    // it succeeded.
    const auto after = co_await currentCallPromptOwner();
    if (isSigningOut || !after || *after != owner)
        co_return CallPromptDelivery::ownerChanged;
    co_return delivery;
}

void ToolsBridge::openCallPromptMicrophoneSettings()
{
    workspace_->openSoundSettings();
}

} // namespace pellomar
