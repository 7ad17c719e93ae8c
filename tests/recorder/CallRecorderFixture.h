#pragma once

// A recorder over scripted sources, the real writer, real stores in a temporary folder, and a hand-driven main
// context on a fake clock (the recorder's queue reads the same clock).

#include "recorder/CallRecorder.h"

#include "support/FakeAudioSources.h"
#include "support/MainLoopPump.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {

// Tests only: the recorder's interruption entry and a hook between its last check and the commit.
struct CallRecorderTestSeam {
    static Task<void> interrupt(CallRecorder& recorder, Uuid id, std::string reason)
    {
        return recorder.handleInterruption(id, std::move(reason));
    }
    static void beforeCommit(CallRecorder& recorder, std::function<void()> hook)
    {
        recorder.beforeCommit_ = std::move(hook);
    }
};

namespace recordertest {

namespace fs = std::filesystem;
using Failure = CallRecorderRecords::Failure;
using Kind = Failure::Kind;
using Mode = ToolsBridgePolicy::RecordingMode;

// The failure a finished task ended with; none for success or another exception.
template <class T>
std::optional<Kind> failureOf(const Started<T>& started)
{
    EXPECT_TRUE(started.done());
    if (!started.done() || !started.error())
        return std::nullopt;
    try {
        std::rethrow_exception(started.error());
    } catch (const Failure& failure) {
        return failure.kind();
    } catch (...) {
        return std::nullopt;
    }
}

template <class T>
bool endedCancelled(const Started<T>& started)
{
    if (!started.done() || !started.error())
        return false;
    try {
        std::rethrow_exception(started.error());
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline std::vector<fs::path> entriesIn(const fs::path& folder)
{
    std::vector<fs::path> entries;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        entries.push_back(entry.path());
    return entries;
}

class RecorderFixture : public ::testing::Test {
protected:
    MainLoopPump pump; // first: the context every fake gate wakes
    TemporaryFolder temp{"pellomar-recorder"};
    fs::path recordings = temp / "Recordings";
    fs::path takesRoot = temp / "MinutesRecordings";
    std::shared_ptr<FakeMicrophoneSource> microphone = std::make_shared<FakeMicrophoneSource>();
    std::shared_ptr<FakeSystemAudioSource> systemAudio = std::make_shared<FakeSystemAudioSource>();
    std::shared_ptr<const MinutesRecordingStore> takes =
        std::make_shared<const MinutesRecordingStore>(MinutesRecordingStore::Options{.root = takesRoot});
    std::vector<bool> stateChanges; // on the pump's context only
    Gate hook;                      // the before-capture hook, when useHook
    bool useHook = false;
    AudioCaptureWriter::Factory makeWriter;
    std::shared_ptr<CallRecorder> recorder;

    CallRecorder::Options options()
    {
        CallRecorder::Options options;
        options.directory = recordings;
        options.minutesStore = takes;
        options.microphone = microphone;
        options.systemAudio = systemAudio;
        options.onStateChange = [this](bool recording) { stateChanges.push_back(recording); };
        if (useHook)
            options.beforeCaptureStart = [this] { return hook.pass(); };
        options.makeWriter = makeWriter;
        options.clock = &pump.clock();
        return options;
    }

    CallRecorder& make()
    {
        recorder = CallRecorder::create(options());
        return *recorder;
    }

    MinutesTake newTake() const
    {
        return MinutesTake(ToolsBridgePolicy::MinutesStart{"PRJ-1", std::nullopt, std::nullopt}, "owner",
                           std::chrono::system_clock::now());
    }

    template <class T>
    T run(Task<T> task)
    {
        return pump.run(std::move(task));
    }

    // Runs the pump until the recorder is idle again (interruptions reach it from other threads).
    bool waitUntilIdle()
    {
        for (int i = 0; i < 2'000; ++i) {
            if (!pump.run(recorder->isBusyForCallPrompt()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Runs the pump until a gate has a waiter.
    bool waitFor(const Gate& gate) { return pump.runUntil([&] { return gate.hasWaiter(); }); }

    // Published recordings and staging folders left in the recordings folder.
    std::vector<fs::path> recordingFiles() const
    {
        std::vector<fs::path> files = entriesIn(recordings);
        std::erase_if(files, [](const fs::path& file) { return file.extension() == RecordingStore::unreadSuffix; });
        return files;
    }
    // The records of the recordings the page has not read or discarded.
    std::vector<fs::path> unreadRecords() const
    {
        std::vector<fs::path> files = entriesIn(recordings);
        std::erase_if(files, [](const fs::path& file) { return file.extension() != RecordingStore::unreadSuffix; });
        return files;
    }
    std::vector<fs::path> takeFolders() const { return entriesIn(takesRoot); }
};

} // namespace recordertest
} // namespace pellomar
