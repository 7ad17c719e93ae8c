#pragma once

// A recorder for the bridge's tests: every operation is logged by name, answers with the values the test set,
// can be held at a Gate and can fail with a given exception.

#include "recorder/ToolsBridgeRecording.h"
#include "support/FakeAudioSources.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class ScriptedToolsBridgeRecording final : public ToolsBridgeRecording {
public:
    using Status = CallRecorderRecords::Status;

    std::vector<std::string> calls;
    Status statusValue;
    CallRecorderRecords::CompletedRecording finished;
    CallRecorderRecords::Chunk chunk;
    std::exception_ptr failure; // thrown by every operation that may fail
    Gate* hold = nullptr;       // every operation waits here first when set
    std::vector<std::optional<MinutesTake>> startedTakes;
    std::vector<ToolsBridgePolicy::RecordingMode> startedModes;
    std::vector<Uuid> discarded;
    std::vector<ToolsBridgePolicy::RecordingChunkRequest> chunkRequests;

    Task<Status> status() override
    {
        co_await enter("status");
        co_return statusValue;
    }
    Task<Status> start(ToolsBridgePolicy::RecordingMode mode) override
    {
        co_return co_await start(mode, std::nullopt);
    }
    Task<Status> start(ToolsBridgePolicy::RecordingMode mode, std::optional<MinutesTake> minutes) override
    {
        co_await enter("start");
        fail();
        startedModes.push_back(mode);
        startedTakes.push_back(std::move(minutes));
        statusValue.isRecording = true;
        co_return statusValue;
    }
    Task<CallRecorderRecords::CompletedRecording> stop() override
    {
        co_await enter("stop");
        fail();
        co_return finished;
    }
    Task<void> discard(Uuid recordingID) override
    {
        co_await enter("discard");
        fail();
        discarded.push_back(recordingID);
    }
    Task<CallRecorderRecords::Chunk> readChunk(ToolsBridgePolicy::RecordingChunkRequest request) override
    {
        co_await enter("readChunk");
        fail();
        chunkRequests.push_back(request);
        co_return chunk;
    }
    // While recording, the snapshot shows the last take started.
    Task<MinutesSnapshot> minutesSnapshot() override
    {
        co_await enter("minutesSnapshot");
        if (statusValue.isRecording && !startedTakes.empty() && startedTakes.back())
            co_return MinutesSnapshot(startedTakes.back(), "recording", 1, 0, startedTakes.back(), std::nullopt);
        co_return MinutesSnapshot{};
    }
    std::vector<std::optional<Uuid>> stopRequests;
    Task<MinutesSavedTake> stopMinutes(std::optional<Uuid> id) override
    {
        stopRequests.push_back(id);
        co_await enter("stopMinutes");
        fail();
        throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::notRecording);
    }
    Task<bool> isBusyForCallPrompt() override
    {
        co_await enter("isBusyForCallPrompt");
        co_return statusValue.isRecording;
    }
    Task<std::optional<Uuid>> discardActiveMinutes(std::optional<Uuid>) override
    {
        co_await enter("discardActiveMinutes");
        co_return std::nullopt;
    }
    Task<void> clearMinutesEvent(std::optional<Uuid>) override { co_await enter("clearMinutesEvent"); }

private:
    Task<void> enter(std::string name)
    {
        calls.push_back(std::move(name));
        if (hold)
            co_await hold->pass();
    }
    void fail() const
    {
        if (failure)
            std::rethrow_exception(failure);
    }
};

} // namespace pellomar
