/*
 * Runs the microphone and system audio sources against a private sound server, once for each
 * server kind, and checks how captures start, end, stop and fail. A Capture supplies the handlers
 * that the sources call: they count blocks and collect ending sentences under one mutex, and pass
 * the audio on to a shared writer. The test thread runs the start and stop coroutines through the
 * pump and otherwise polls those counters. The tests change the server's devices step by step, so
 * each situation builds on the state the previous one left behind.
 */
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"
#include "recorder/AudioCaptureWriter.h"
#include "vocabulary/CallRecorderRecords.h"

#include "support/AudioCheck.h"
#include "support/MainLoopPump.h"
#include "support/PrivatePulseServer.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <mutex>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Failure = CallRecorderRecords::Failure;

using audiocheck::waitFor;

// The test's pump hands out copies, so a started capture is shared.
Task<std::shared_ptr<AudioCapture>> shared(Task<std::unique_ptr<AudioCapture>> start)
{
    // The unique_ptr that the start yields becomes a shared_ptr on return. A Failure thrown by the
    // start has to come through this wrapper to reach the catch blocks in the tests.
    co_return co_await std::move(start);
}

// Both sources of one recording feeding one capture writer, as the recorder connects them. (Whole recordings
// through the recorder, and what their files hold, are checked in CallRecorderPulseTest.)
class Capture {
public:
    explicit Capture(const fs::path& file)
        : writer(AudioCaptureWriter::makeWriter(file, true, 50'000'000, {}))
    {
    }

    AudioBlockHandler microphoneBlocks()
    {
        // The handler holds a plain pointer to this Capture, so the Capture has to outlive every
        // source that may still deliver blocks to it.
        return [this](std::span<const float> left, std::span<const float> right, double timestamp) {
            // The count releases the mutex before the writer is called, so polling from the test
            // thread does not wait for the append. It shows that a block was delivered, not that
            // the writer stored it.
            count(microphoneBlockCount);
            // The array of channel pointers exists for this call alone. The frame count is taken
            // from the left channel, so the right one must be at least as long.
            const float* channels[] = {left.data(), right.data()};
            writer->appendMicrophone({channels, std::uint32_t(left.size())}, timestamp);
        };
    }
    AudioBlockHandler systemBlocks()
    {
        return [this](std::span<const float> left, std::span<const float> right, double timestamp) {
            count(systemBlockCount);
            writer->appendSystemAudio(left, right, timestamp);
        };
    }
    AudioTerminalHandler ended(std::string source)
    {
        // The source name is captured by value because the handler outlives the parameter. It lets
        // one list show which capture ended, and in which order.
        return [this, source](std::string sentence) {
            std::lock_guard lock(mutex);
            endings.push_back(source + ": " + sentence);
        };
    }

    std::vector<std::string> ends() const
    {
        // The caller gets a copy made under the lock, so it can examine the endings while handlers
        // go on adding to the list.
        std::lock_guard lock(mutex);
        return endings;
    }
    int blocks() const
    {
        std::lock_guard lock(mutex);
        return microphoneBlockCount + systemBlockCount;
    }
    int blocks(bool microphone) const
    {
        std::lock_guard lock(mutex);
        return microphone ? microphoneBlockCount : systemBlockCount;
    }

    std::shared_ptr<AudioCaptureWriter> writer;

private:
    void count(int& blocks)
    {
        // The argument is a reference to one of the two counters. Binding it needs no lock, but
        // the increment does, since the test reads the counters while blocks arrive.
        std::lock_guard lock(mutex);
        ++blocks;
    }

    mutable std::mutex mutex;
    int microphoneBlockCount = 0;
    int systemBlockCount = 0;
    std::vector<std::string> endings;
};

class PulseAudioSourcesTest : public testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test starts a capture
        // on a server that is not there.
        ASSERT_TRUE(server.running())
            << soundServerName(GetParam()) << " did not start; see " << server.folder() / "daemon.log";
    }

    std::shared_ptr<AudioCapture> start(MicrophoneSource& source, Capture& capture)
    {
        return pump.run(shared(source.start(capture.microphoneBlocks(), capture.ended("microphone"))));
    }
    std::shared_ptr<AudioCapture> start(SystemAudioSource& source, Capture& capture)
    {
        return pump.run(shared(source.start(capture.systemBlocks(), capture.ended("system"))));
    }

    MainLoopPump pump;
    PrivatePulseServer server{GetParam()};
    TemporaryFolder folder{"pellomar-capture"};
    // Members are built in the order they are declared: the connection needs the server's address,
    // and both sources need the connection. Destruction runs the other way round, so the server
    // outlives them.
    std::shared_ptr<PulseConnection> connection =
        std::make_shared<PulseConnection>(PulseConnection::Options{server.server()});
    PulseMicrophoneSource microphone{connection};
    PulseSystemAudioSource systemAudio{connection};
};

TEST_P(PulseAudioSourcesTest, DefaultDeviceChangesEndTheirCapture)
{
    // A null sink brings its own monitor source, here headset.monitor. The one module therefore
    // gives the test both a new input and a new output to switch to.
    ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=headset"}));
    Capture capture(folder.path() / "moved.m4a");
    auto system = start(systemAudio, capture);
    auto mic = start(microphone, capture);
    ASSERT_TRUE(server.pactl({"set-default-source", "headset.monitor"}));
    ASSERT_TRUE(waitFor([&] { return !capture.ends().empty(); }, 5s));
    // The count is taken after the microphone's ending arrived, so a higher count later proves
    // that system audio was delivered after the change.
    const int systemBlocks = capture.blocks(false);
    ASSERT_TRUE(waitFor([&] { return capture.blocks(false) > systemBlocks; }, 5s)) << "system audio goes on";
    // Read once system audio has gone on past the change: it was not ended with the microphone.
    EXPECT_EQ(capture.ends(), std::vector<std::string>{"microphone: Audio input device changed."});

    ASSERT_TRUE(server.pactl({"set-default-sink", "headset"}));
    ASSERT_TRUE(waitFor([&] { return capture.ends().size() == 2; }, 5s));
    EXPECT_EQ(capture.ends().back(), "system: System audio capture stopped.");
    const int blocks = capture.blocks();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.blocks(), blocks) << "an ended capture delivers nothing more";
    // Both captures have already ended by themselves; stopping them must still return and, as the
    // last check shows, add no third ending.
    pump.run(mic->stop());
    pump.run(system->stop());
    pump.run(mic->stop()); // again: nothing happens
    capture.writer->finish();
    EXPECT_EQ(capture.ends().size(), 2u);
}

TEST_P(PulseAudioSourcesTest, StartFailsWhenNothingCanBeCaptured)
{
    struct Expected {
        std::optional<Failure::Kind> microphone; // none: it starts
        std::optional<Failure::Kind> system;
        bool preflight;
    };
    const auto check = [&](const char* situation, const Expected& expected) {
        SCOPED_TRACE(situation);
        Capture capture(folder.path() / "failed.m4a");
        // Returns nothing when the source started, delivered blocks and stopped, and otherwise the
        // kind of its failure. The parameter is generic so that the call to start picks the
        // overload for either source.
        const auto outcome = [&](auto& source) -> std::optional<Failure::Kind> {
            try {
                const auto before = std::chrono::steady_clock::now();
                auto started = start(source, capture);
                EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
                const int blocks = capture.blocks();
                // One block could be a leftover, so at least three new ones are required: from a
                // count of 4, the wait ends at 7.
                EXPECT_TRUE(waitFor([&] { return capture.blocks() > blocks + 2; }));
                pump.run(started->stop());
                const int stopped = capture.blocks();
                std::this_thread::sleep_for(200ms);
                EXPECT_EQ(capture.blocks(), stopped) << "blocks after the stop returned";
                return std::nullopt;
            } catch (const Failure& failure) {
                // What the user reads names what is missing here, not a macOS setting or a display.
                EXPECT_EQ(std::string(failure.what()).find("System Settings"), std::string::npos) << failure.what();
                EXPECT_EQ(std::string(failure.what()).find("display"), std::string::npos) << failure.what();
                return failure.kind();
            }
        };
        EXPECT_EQ(outcome(microphone), expected.microphone);
        EXPECT_EQ(outcome(systemAudio), expected.system);
        // In every situation below, the preflight is expected to be true exactly when system audio
        // is expected to start.
        EXPECT_EQ(pump.run(systemAudio.preflight()), expected.preflight);
        EXPECT_TRUE(capture.ends().empty());
    };
    PulseSinkWaker awake(server.server(), {"speakers.monitor", "mic"});
    ASSERT_TRUE(awake.ready());
    check("running", {std::nullopt, std::nullopt, true});

    // A server that accepts the connection and never answers: every start ends within the time-out.
    server.pause();
    {
        // This separate connection has a limit of 1000 ms. The fixture's own connection is left
        // alone and is used again once the server answers.
        auto hung = std::make_shared<PulseConnection>(PulseConnection::Options{server.server(), 1000ms});
        PulseMicrophoneSource hungMicrophone{hung};
        PulseSystemAudioSource hungSystem{hung};
        Capture capture(folder.path() / "hung.m4a");
        const auto before = std::chrono::steady_clock::now();
        try {
            start(hungMicrophone, capture);
            ADD_FAILURE() << "the microphone started";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::Kind::captureStartFailed);
        }
        // For system audio, a server that does not answer counts as a denied permission, as does a
        // killed one further down. A server that answers but has no output gives
        // noDisplayAvailable instead.
        try {
            start(hungSystem, capture);
            ADD_FAILURE() << "system audio started";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::Kind::screenRecordingPermissionDenied);
        }
        EXPECT_FALSE(pump.run(hungSystem.preflight()));
        const auto took = std::chrono::steady_clock::now() - before;
        // Two starts and one preflight each wait out 1000 ms, about 3000 ms together. If one of
        // them returned at once, the total would be near 2000 ms and fail here.
        EXPECT_GT(took, 2900ms);
        EXPECT_LT(took, 6s);
    }
    server.resume();
    check("answering again", {std::nullopt, std::nullopt, true});

    // Only a monitor is left as an input: that is no microphone.
    ASSERT_TRUE(server.pactl({"unload-module", "module-remap-source"}));
    check("no input but a monitor", {Failure::Kind::captureStartFailed, std::nullopt, true});

    ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"}));
    if (GetParam() == SoundServerKind::pipewire) {
        // PipeWire's session manager puts a dummy output in place of the last one: its monitor carries silence.
        // It makes the dummy the default a moment after the dummy appears, and the default is what is captured.
        ASSERT_TRUE(waitFor([&] { return server.pactlOutput({"get-default-sink"}) == "auto_null"; }, 10s));
        check("no devices but the dummy output", {Failure::Kind::captureStartFailed, std::nullopt, true});
    } else {
        check("no devices", {Failure::Kind::captureStartFailed, Failure::Kind::noDisplayAvailable, false});
    }

    // This comes last because nothing starts the server again.
    server.kill();
    check("no server", {Failure::Kind::captureStartFailed, Failure::Kind::screenRecordingPermissionDenied, false});
}

// The printed server kind becomes part of each test's name, so it must consist of characters that
// are valid there.
INSTANTIATE_TEST_SUITE_P(Servers, PulseAudioSourcesTest,
                         testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
