#pragma once

// What the call prompts need of the Mac tools bridge: the page's call-prompt context, the signed-in owner, the
// recorder's state, and the start, stop and send of a take on the panel's behalf. The bridge implements it.

#include "base/Unicode.h"
#include "base/async/Task.h"
#include "prompts/CallPromptPreferences.h"
#include "vocabulary/CallPromptDelivery.h"
#include "vocabulary/MinutesSnapshot.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// The page's call-prompt context.
struct NativeCallPromptContext {
    Uuid session;      // the bridge's id for a pushed context; unchanged while the owner stays
    std::string owner; // owner key of the signed-in user
    std::vector<ToolsBridgePolicy::CallPromptProject> projects; // in the page's order

    friend bool operator==(const NativeCallPromptContext&, const NativeCallPromptContext&) = default;
};

// Every member is used on the main thread and every awaited call resumes there.
class CallPromptServices {
public:
    virtual ~CallPromptServices() = default;

    // The one store of per-owner prompt settings.
    virtual CallPromptPreferences& callPromptPreferences() = 0;
    // Called when the context is withdrawn or changes owner, when a recording is started elsewhere, and when
    // prompts end up off; setting replaces any earlier callback.
    virtual void setOnCallPromptInvalidated(std::function<void()> callback) = 0;
    virtual const std::function<void()>& onCallPromptInvalidated() const = 0;

    // Owner key of the user signed in now; none when nobody is, or while signing out. Never fails.
    virtual Task<std::optional<std::string>> currentCallPromptOwner() = 0;
    // The stored context while its owner is the signed-in one.
    virtual Task<std::optional<NativeCallPromptContext>> currentCallPromptContext() = 0;
    // Signing out, a page start, a Minutes start in progress, or quitting.
    virtual bool isCallPromptGateHeld() const = 0;
    // The gate is held, or the recorder is not idle.
    virtual Task<bool> isBusyForCallPrompt() = 0;
    virtual Task<MinutesSnapshot> callPromptMinutesSnapshot() = 0;

    // Starts a Minutes take for the project without a consent sheet; its local id. Throws MinutesBridgeError
    // (auth, invalid, busy) and the recorder's failures.
    virtual Task<Uuid> startRecordingFromCallPrompt(ToolsBridgePolicy::CallPromptProject project,
                                                    std::string offeredTo, Uuid session, std::string app) = 0;
    // Throws MinutesBridgeError::auth when the owner is not the signed-in one, and the recorder's stop errors.
    virtual Task<void> stopRecordingFromCallPrompt(Uuid id, std::string owner) = 0;
    // Never fails.
    virtual Task<CallPromptDelivery> sendCallPromptTake(Uuid id, std::string owner, std::string projectCode) = 0;
    virtual void openCallPromptMicrophoneSettings() = 0;
};

} // namespace pellomar
