// Consent to a recording, or a microphone, that the page asks for.

#include "bridge/ToolsBridge.h"

#include "bridge/RecordingConsentSheet.h"

namespace pellomar {

// Lets one start through at a time and asks the user. The mark is not reset here: it is tied to
// the caller's hold, which must therefore live until the recorder has started.
Task<bool> ToolsBridge::passPageRecordingGate(RecordingMode mode, GateHold& hold, CancellationToken token)
{
    if (isStartingPageRecording || quitInProgress() || token.isCancelled())
        co_return false;
    // A decline at uptime 500 refuses requests until 500 plus pageRecordingCooldownSeconds; at
    // exactly that moment the strict comparison lets one pass.
    if (pageRecordingCooldownUntil && *pageRecordingCooldownUntil > uptime())
        co_return false;

    // Set before the first wait, so a second request arriving while the question is open is
    // refused at the top.
    isStartingPageRecording = true;
    hold.bridge = this;
    invalidateCallPrompt();

    RecordingConfirmation confirmation;
    // When set, this callback answers in place of the sheet, and can only approve or decline.
    if (confirmRecording_) {
        const bool approved = co_await confirmRecording_(mode);
        confirmation = approved ? RecordingConfirmation::approved : RecordingConfirmation::declined;
    } else {
        confirmation = co_await showRecordingConfirmation(mode, token);
    }
    // Only a decline starts the cooldown. An unavailable sheet also refuses, but the page may ask
    // again at once.
    if (confirmation == RecordingConfirmation::declined) {
        pageRecordingCooldownUntil = uptime() + pageRecordingCooldownSeconds;
        co_return false;
    }
    // Quitting or cancellation may have come while the question was open, so an approval alone is
    // not enough.
    co_return confirmation == RecordingConfirmation::approved && !quitInProgress() && !token.isCancelled();
}

Task<ToolsBridge::RecordingConfirmation> ToolsBridge::showRecordingConfirmation(RecordingMode mode,
                                                                               CancellationToken token)
{
    GtkWindow* window = activeWindow ? activeWindow() : nullptr;
    switch (co_await RecordingConsentSheet::ask(window, isInstalling, mode, recordingUptime_, token)) {
    case RecordingConsentSheet::Confirmation::approved:
        co_return RecordingConfirmation::approved;
    case RecordingConsentSheet::Confirmation::declined:
        co_return RecordingConfirmation::declined;
    case RecordingConsentSheet::Confirmation::unavailable:
        break;
    }
    co_return RecordingConfirmation::unavailable;
}

Task<bool> ToolsBridge::webMediaCaptureDecision(bool isMainFrame, std::optional<Url> url, std::string securityProtocol,
                                                std::string securityHost, int securityPort, bool isMicrophoneOnly,
                                                std::function<Task<bool>()> authorizeMicrophone,
                                                CancellationToken document)
{
    if (!ToolsBridgePolicy::allowsWebMediaCapture(config_, isMainFrame, url, securityProtocol, securityHost,
                                                  securityPort, isMicrophoneOnly))
        co_return false;
    auto self = shared_from_this(); // the sheet may outlast the caller's hold
    // Lives until the function returns, so the gate also covers the wait for authorizeMicrophone.
    GateHold hold;
    if (!co_await passPageRecordingGate(RecordingMode::microphone, hold, document))
        co_return false;
    // Without a callback there is no way to obtain the microphone, so consent given on the sheet
    // still ends in a refusal.
    if (!authorizeMicrophone)
        co_return false;
    const bool authorized = co_await authorizeMicrophone();
    co_return authorized;
}

} // namespace pellomar
