#pragma once

// A scripted recorder behind the bridge's recording interface, for tests of the Minutes side: it answers at
// once from the state a test sets, creates a started take's folder in the given take store (as the recorder
// does) and notes the calls that matter to its callers.

#include "recorder/ToolsBridgeRecording.h"
#include "stores/MinutesRecordingStore.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace pellomar {

class FakeRecording final : public ToolsBridgeRecording {
public:
    explicit FakeRecording(const MinutesRecordingStore* store = nullptr) : store_(store) {}

    // What the next calls answer.
    CallRecorderRecords::Status nextStatus;
    MinutesSnapshot snapshot;
    // The stop's answer; none: notRecording.
    std::optional<MinutesSavedTake> stopped;

    // What was asked.
    std::vector<std::pair<ToolsBridgePolicy::RecordingMode, MinutesTake>> starts;
    std::vector<std::optional<Uuid>> discards;
    std::vector<std::optional<Uuid>> clearedEvents;

    Task<CallRecorderRecords::Status> status() override { co_return nextStatus; }
    Task<CallRecorderRecords::Status> start(ToolsBridgePolicy::RecordingMode) override { throw unused(); }
    Task<CallRecorderRecords::CompletedRecording> stop() override { throw unused(); }
    Task<void> discard(Uuid) override { throw unused(); }
    Task<CallRecorderRecords::Chunk> readChunk(ToolsBridgePolicy::RecordingChunkRequest) override { throw unused(); }

    Task<CallRecorderRecords::Status> start(ToolsBridgePolicy::RecordingMode mode,
                                            std::optional<MinutesTake> minutes) override
    {
        if (!minutes)
            throw unused();
        if (snapshot.reservedTake)
            throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::alreadyRecording);
        if (store_)
            store_->create(*minutes);
        starts.emplace_back(mode, *minutes);
        snapshot = MinutesSnapshot(*minutes, "recording", 0, 0, *minutes, std::nullopt);
        nextStatus.isRecording = true;
        co_return nextStatus;
    }

    Task<MinutesSnapshot> minutesSnapshot() override { co_return snapshot; }

    Task<MinutesSavedTake> stopMinutes(std::optional<Uuid> id) override
    {
        if (!stopped || (id && *id != stopped->take.id))
            throw CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::notRecording);
        co_return *stopped;
    }

    Task<bool> isBusyForCallPrompt() override { co_return snapshot.state != "idle"; }

    Task<std::optional<Uuid>> discardActiveMinutes(std::optional<Uuid> id) override
    {
        discards.push_back(id);
        const std::optional<Uuid> held = snapshot.reservedID();
        if (!held || (id && *id != *held))
            co_return std::nullopt;
        snapshot = MinutesSnapshot{};
        co_return held;
    }

    Task<void> clearMinutesEvent(std::optional<Uuid> id) override
    {
        clearedEvents.push_back(id);
        if (snapshot.stopped && (!id || *id == snapshot.stopped->take().id))
            snapshot.stopped.reset();
        co_return;
    }

private:
    static std::logic_error unused() { return std::logic_error("not used by the Minutes bridge"); }

    const MinutesRecordingStore* store_;
};

} // namespace pellomar
