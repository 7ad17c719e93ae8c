#pragma once

// What the bridge and the Minutes bridge need of the recorder. They hold the recorder only through this
// interface, so tests can hand them a scripted recorder. Every operation is asynchronous: the recorder runs on
// its own queue, and every caller resumes on the context it awaited from.

#include "base/Unicode.h"
#include "base/async/Task.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesSnapshot.h"
#include "vocabulary/MinutesTake.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <optional>

namespace pellomar {

class ToolsBridgeRecording {
public:
    virtual ~ToolsBridgeRecording() = default;

    // The recorder's state as the page sees it; never fails.
    virtual Task<CallRecorderRecords::Status> status() = 0;
    // Starts a plain recording; answers once it runs. Throws CallRecorder::Failure.
    virtual Task<CallRecorderRecords::Status> start(ToolsBridgePolicy::RecordingMode mode) = 0;
    // Stops whatever records, plain or Minutes, and gives its finished record.
    virtual Task<CallRecorderRecords::CompletedRecording> stop() = 0;
    // Deletes a published recording.
    virtual Task<void> discard(Uuid recordingID) = 0;
    // One slice of a published recording.
    virtual Task<CallRecorderRecords::Chunk> readChunk(ToolsBridgePolicy::RecordingChunkRequest request) = 0;
    // With a take, records into that Minutes take's numbered parts; without one, a plain recording.
    virtual Task<CallRecorderRecords::Status> start(ToolsBridgePolicy::RecordingMode mode,
                                                    std::optional<MinutesTake> minutes) = 0;
    // Never fails.
    virtual Task<MinutesSnapshot> minutesSnapshot() = 0;
    // Stops the running take (that one, or whichever runs when id is absent); a mismatch is notRecording.
    virtual Task<MinutesSavedTake> stopMinutes(std::optional<Uuid> id) = 0;
    // Busy in every state but idle.
    virtual Task<bool> isBusyForCallPrompt() = 0;
    // Ends or cancels the matching take and gives its id, or nothing; never fails. Leaves its folder alone.
    virtual Task<std::optional<Uuid>> discardActiveMinutes(std::optional<Uuid> id) = 0;
    // Forgets the last stop event (of that take, or any when id is absent); never fails.
    virtual Task<void> clearMinutesEvent(std::optional<Uuid> id) = 0;
};

} // namespace pellomar
