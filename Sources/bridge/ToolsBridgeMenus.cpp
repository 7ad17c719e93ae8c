// The menus' recording actions and how a menu action's failure is shown.

#include "bridge/ToolsBridge.h"

#include "base/async/Spawn.h"
#include "bridge/ErrorAlert.h"

namespace pellomar {

void ToolsBridge::startMicRecordingFromMenu()
{
    startFromMenu(RecordingMode::microphone);
}

void ToolsBridge::startCallRecordingFromMenu()
{
    startFromMenu(RecordingMode::callAudio);
}

void ToolsBridge::startFromMenu(RecordingMode mode)
{
    if (quitInProgress())
        return;
    // The lambda captures nothing: bridge and mode are parameters and live in the coroutine frame,
    // while captures would die with run when this function returns.
    auto run = [](std::shared_ptr<ToolsBridge> self, RecordingMode mode) -> Task<void> {
        try {
            co_await self->startRecordingFromMenu(mode);
        } catch (const CallRecorderRecords::Failure& failure) {
            // A quit that began after the check above refuses the start in the same quiet way,
            // without an alert.
            if (failure.kind() != CallRecorderRecords::Failure::Kind::quitInProgress)
                self->present(std::current_exception());
        } catch (...) {
            self->present(std::current_exception());
        }
    };
    spawn(run(shared_from_this(), mode), "menu recording start");
}

// Goes to the recorder without passPageRecordingGate, so there is no consent question and no
// cooldown. It shares isStartingPageRecording with the page, so the two cannot start at once.
Task<void> ToolsBridge::startRecordingFromMenu(RecordingMode mode)
{
    if (isStartingPageRecording)
        throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::alreadyRecording);
    isStartingPageRecording = true;
    // Kept in the frame until the recorder's start has finished or thrown.
    GateHold hold{this};
    invalidateCallPrompt();
    co_await callRecorder_->start(mode);
}

void ToolsBridge::stopRecordingFromMenu()
{
    auto run = [](std::shared_ptr<ToolsBridge> self) -> Task<void> {
        try {
            co_await self->callRecorder_->stop();
        } catch (...) {
            self->present(std::current_exception());
        }
    };
    spawn(run(shared_from_this()), "menu recording stop");
}

void ToolsBridge::present(std::exception_ptr error)
{
    ErrorAlert::present(toolErrorText(error), activeWindow ? activeWindow() : nullptr, isInstalling);
}

} // namespace pellomar
