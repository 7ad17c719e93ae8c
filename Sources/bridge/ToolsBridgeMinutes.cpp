// The Minutes road: the page's Minutes actions, carried out by the Minutes bridge, and their error codes.

#include "bridge/ToolsBridge.h"

#include "base/async/Errors.h"
#include "minutes/MinutesBridge.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesBridgeError.h"

namespace pellomar {

namespace {

using Kind = ToolsBridgePolicy::MinutesRequest::Kind;

Task<ToolsBridge::Status> startFromPage(std::weak_ptr<ToolsBridge> weak, ToolsBridgePolicy::RecordingMode mode,
                                        MinutesBridge::MakeTake makeTake)
{
    // Locked only when the start runs, and then held until it ends. If the bridge is gone, the
    // CancelledError becomes bridge_changed in minutesErrorText.
    auto bridge = weak.lock();
    if (!bridge)
        throw CancelledError();
    co_return co_await bridge->startRecordingFromPage(mode, std::move(makeTake));
}

Task<ToolsBridge::Status> refuseStart(ToolsBridgePolicy::RecordingMode, MinutesBridge::MakeTake)
{
    throw MinutesBridgeError(MinutesBridgeError::Kind::invalid);
    // Not reached, but a co_return makes this function a coroutine, so the refusal travels through
    // the Task to whoever awaits it instead of being thrown by the call itself.
    co_return ToolsBridge::Status{};
}

} // namespace

// The page tells cases apart by short codes where there is one: the raw value of a Minutes error,
// microphone_denied or bridge_changed.
std::string ToolsBridge::minutesErrorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MinutesBridgeError& failure) {
        return std::string(failure.rawValue());
    } catch (const CallRecorderRecords::Failure& failure) {
        // Other recorder failures leave this handler without returning and fall through to the
        // general sentence below.
        if (failure.kind() == CallRecorderRecords::Failure::Kind::microphonePermissionDenied)
            return "microphone_denied";
    } catch (const CancelledError&) {
        return "bridge_changed";
    } catch (const Failure& failure) {
        return failure.what();
    } catch (...) {
    }
    return "The Minutes recorder action could not be completed.";
}

Task<void> ToolsBridge::runMinutes(std::shared_ptr<ToolsBridge> self, ToolsBridgePolicy::MinutesRequest request,
                                   ReplyHandler reply)
{
    std::optional<Json> value;
    std::exception_ptr error;
    try {
        value = co_await self->performMinutes(std::move(request));
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        reply(std::nullopt, minutesErrorText(error));
    else
        reply(std::move(value), std::nullopt);
}

Task<Json> ToolsBridge::performMinutes(ToolsBridgePolicy::MinutesRequest request)
{
    // A weak reference, so a start step kept by the Minutes bridge does not keep this bridge
    // alive.
    MinutesBridge::StartOperation pageStart = [weak = weak_from_this()](RecordingMode mode,
                                                                         MinutesBridge::MakeTake makeTake) {
        return startFromPage(weak, mode, std::move(makeTake));
    };
    switch (request.kind()) {
    case Kind::start:
        // Refused before invalidateCallPrompt, so a page start cannot disturb a call-prompt start
        // that is under way.
        if (isStartingCallPrompt)
            throw MinutesBridgeError(MinutesBridgeError::Kind::busy);
        invalidateCallPrompt();
        break;
    case Kind::callPromptContext:
        co_await setCallPromptContext(request.contextRequest());
        // The page gets null once the push has been stored, dropped or overtaken; it is not told
        // which.
        co_return Json(nullptr);
    case Kind::signOut: {
        if (isSigningOut)
            throw MinutesBridgeError(MinutesBridgeError::Kind::busy);
        // While this is set, owner lookups give nothing and call-prompt starts are refused.
        // EndSignOut lifts it even when the sign-out throws, so a failed one can be tried again.
        isSigningOut = true;
        struct EndSignOut {
            ToolsBridge& bridge;
            ~EndSignOut() { bridge.isSigningOut = false; }
        } endSignOut{*this};
        // True also overtakes a push still waiting for its owner: if it waits at generation 4,
        // this makes it 5 and the push drops out on waking.
        clearCallPromptContext(true);
        // Passes refuseStart, so a sign-out cannot begin a recording.
        co_return co_await minutes_->perform(std::move(request), &refuseStart);
    }
    default:
        break;
    }
    co_return co_await minutes_->perform(std::move(request), std::move(pageStart));
}

void ToolsBridge::resumeMinutesContinuations()
{
    minutes_->resumeContinuations();
}

} // namespace pellomar
