#include "recorder/CallRecorder.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"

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
using namespace audiocheck;
using Failure = CallRecorderRecords::Failure;
using Mode = ToolsBridgePolicy::RecordingMode;

// Where the recording's timeline begins: the first block either source hands to the recorder.
struct FirstBlock {
    std::mutex mutex;
    std::optional<double> timestamp;

    AudioBlockHandler watching(AudioBlockHandler onBlock)
    {
        return [this, onBlock = std::move(onBlock)](std::span<const float> left, std::span<const float> right,
                                                    double time) {
            {
                std::lock_guard lock(mutex);
                if (!timestamp)
                    timestamp = time;
            }
            onBlock(left, right, time);
        };
    }
    std::optional<double> get()
    {
        std::lock_guard lock(mutex);
        return timestamp;
    }
};

// The sound server's sources, their blocks watched on the way to the recorder.
class WatchedMicrophone final : public MicrophoneSource {
public:
    WatchedMicrophone(std::shared_ptr<PulseConnection> connection, FirstBlock& first)
        : source_(std::move(connection)), first_(first)
    {
    }
    std::string authorizationStatus() override { return source_.authorizationStatus(); }
    Task<bool> requestAccess() override { return source_.requestAccess(); }
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override
    {
        return source_.start(first_.watching(std::move(onBlock)), std::move(onEnded));
    }

private:
    PulseMicrophoneSource source_;
    FirstBlock& first_;
};

class WatchedSystemAudio final : public SystemAudioSource {
public:
    WatchedSystemAudio(std::shared_ptr<PulseConnection> connection, FirstBlock& first)
        : source_(std::move(connection)), first_(first)
    {
    }
    bool isSupported() override { return source_.isSupported(); }
    Task<bool> preflight() override { return source_.preflight(); }
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override
    {
        return source_.start(first_.watching(std::move(onBlock)), std::move(onEnded));
    }

private:
    PulseSystemAudioSource source_;
    FirstBlock& first_;
};

// The real recorder with the sound server's sources, on a private server whose sinks are kept awake.
class CallRecorderPulseTest : public testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running())
            << soundServerName(GetParam()) << " did not start; see " << server.folder() / "daemon.log";
        ASSERT_TRUE(awake.ready());
        CallRecorder::Options options;
        options.directory = temp / "Recordings";
        options.minutesStore = std::make_shared<const MinutesRecordingStore>(
            MinutesRecordingStore::Options{.root = temp / "MinutesRecordings"});
        options.microphone = std::make_shared<WatchedMicrophone>(connection, first);
        options.systemAudio = std::make_shared<WatchedSystemAudio>(connection, first);
        options.onStateChange = [this](bool recording) {
            std::lock_guard lock(mutex);
            states.push_back(recording);
        };
        recorder = CallRecorder::create(std::move(options));
    }

    void TearDown() override
    {
        if (recorder)
            pump.run(recorder->shutdown());
    }

    std::vector<bool> stateChanges()
    {
        pump.runUntilIdle();
        std::lock_guard lock(mutex);
        return states;
    }

    // The one published recording.
    fs::path recordingFile() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(temp / "Recordings"))
            if (entry.path().extension() == ".m4a")
                files.push_back(entry.path());
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? fs::path() : files.front();
    }

    static double now() { return PulseTonePlayer::hostNow(); }

    MainLoopPump pump;
    PrivatePulseServer server{GetParam()};
    PulseSinkWaker awake{server.server(), {"speakers.monitor", "mic"}};
    TemporaryFolder temp{"pellomar-recorder-pulse"};
    std::shared_ptr<PulseConnection> connection =
        std::make_shared<PulseConnection>(PulseConnection::Options{server.server()});
    FirstBlock first;
    std::shared_ptr<CallRecorder> recorder;
    std::mutex mutex;
    std::vector<bool> states;
};

// The margins are what the recorder itself may be off by: the file's length within 100 ms of the wall time (at the
// stop, up to two 40 ms fragments the server has not handed over yet), each tone's level within a fifth, and the
// system tone's start within 20 ms (the two sources' timestamps against the host clock). The tones are written
// in the real-time class, so a busy machine opens no gaps in them; the recorder and the sound server run as any
// application does, so the test runs alone (RUN_SERIAL, tests/CMakeLists.txt) and the suite's own load does not
// eat into those margins.
TEST_P(CallRecorderPulseTest, CallAudioRecordingHoldsBothSourcesOnTheWallClock)
{
    PulseTonePlayer tone(server.server(), "speakers", 1000);
    ASSERT_TRUE(tone.ready());
    const CallRecorder::Status status = pump.run(recorder->status());
    EXPECT_TRUE(status.supportsCallAudio);
    EXPECT_EQ(status.microphonePermission, "granted");

    // The wall time runs from the first captured frame to asking for the stop: how long the sound server
    // takes to open its streams depends on the machine's load, not on the recorder.
    pump.run(recorder->start(Mode::callAudio));
    ASSERT_TRUE(waitFor([&] { return first.get().has_value(); }));
    const double began = *first.get();
    tone.startAt(began + 1.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(5.0 - (now() - began)));
    const double wall = now() - began;
    const CallRecorder::CompletedRecording done = pump.run(recorder->stop());
    EXPECT_FALSE(done.interrupted);
    EXPECT_EQ(done.mode, Mode::callAudio);
    EXPECT_EQ(stateChanges(), (std::vector<bool>{true, false}));

    const fs::path file = recordingFile();
    EXPECT_NEAR(probeRecordingFormat(file), wall, 0.100);
    const std::vector<float> samples = decode(file);
    EXPECT_NEAR(seconds(samples), wall, 0.100);
    // Each tone is half of full scale in its source; the mono mix halves it again.
    const double microphoneTone = meanAmplitude(samples, 440, 0.1, 4.8);
    const double systemTone = meanAmplitude(samples, 1000, 1.1, 3.8);
    EXPECT_NEAR(microphoneTone, 0.25, 0.05);
    EXPECT_NEAR(systemTone, 0.25, 0.05);
    EXPECT_LT(meanAmplitude(samples, 700, 0.1, 4.8), 0.01) << "energy where neither tone is";
    EXPECT_LT(meanAmplitude(samples, 1000, 0.1, 0.8), 0.01) << "the system tone before it began";
    const std::optional<double> toneStart = onset(samples, 1000, systemTone);
    ASSERT_TRUE(toneStart);
    EXPECT_NEAR(*toneStart, 1.0, 0.020);
}

TEST_P(CallRecorderPulseTest, ServerKilledMidRecordingEndsItInterruptedWithWhatWasCaptured)
{
    pump.run(recorder->start(Mode::callAudio));
    ASSERT_TRUE(waitFor([&] { return first.get().has_value(); }));
    const double began = *first.get();
    std::this_thread::sleep_for(std::chrono::duration<double>(1.5 - (now() - began)));
    server.kill();
    const double killed = now();
    ASSERT_TRUE(waitFor([&] { return stateChanges().size() == 2; }));
    const CallRecorder::Status status = pump.run(recorder->status());
    ASSERT_TRUE(status.latestRecording);
    EXPECT_TRUE(status.latestRecording->interrupted);
    const std::vector<std::string> reasons{"Audio input device changed.", "System audio capture stopped."};
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), status.latestRecording->interruptionReason.value_or("")),
              reasons.end())
        << status.latestRecording->interruptionReason.value_or("no reason");
    const std::vector<float> samples = decode(recordingFile());
    EXPECT_NEAR(seconds(samples), killed - began, 0.150);
    EXPECT_NEAR(meanAmplitude(samples, 440, 0.1, 1.2), 0.25, 0.05);

    // With no server, the next start fails at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(pump.run(recorder->start(Mode::microphone)), Failure);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_P(CallRecorderPulseTest, MovingTheDefaultInputEndsTheRecording)
{
    pump.run(recorder->start(Mode::callAudio));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.pactl({"set-default-source", "speakers.monitor"}));
    ASSERT_TRUE(waitFor([&] { return stateChanges().size() == 2; }));
    const CallRecorder::Status status = pump.run(recorder->status());
    ASSERT_TRUE(status.latestRecording);
    EXPECT_TRUE(status.latestRecording->interrupted);
    EXPECT_EQ(status.latestRecording->interruptionReason, "Audio input device changed.");
    EXPECT_GT(seconds(decode(recordingFile())), 0.3);
}

TEST_P(CallRecorderPulseTest, ServerThatNeverAnswersFailsTheStartWithinTheBound)
{
    server.pause();
    const auto before = std::chrono::steady_clock::now();
    try {
        pump.run(recorder->start(Mode::callAudio));
        ADD_FAILURE() << "the recording started";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Failure::Kind::screenRecordingPermissionDenied);
    }
    // The connection's own time-out (3 s) ends it, before the recorder's longer wait for its sources.
    EXPECT_LT(std::chrono::steady_clock::now() - before, CallRecorder::sourceWaitLimit);
    EXPECT_FALSE(pump.run(recorder->status()).isRecording);
    EXPECT_TRUE(stateChanges().empty());
    server.resume();
}

INSTANTIATE_TEST_SUITE_P(Servers, CallRecorderPulseTest,
                         testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
