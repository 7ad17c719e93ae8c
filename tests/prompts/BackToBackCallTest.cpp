// Calls one after another in one call application, detected for real on a private sound server: the prompt panel
// (with its services and view as data) fed by the real detector, both on a stepped clock, so ten seconds between
// two calls take no ten seconds of the test and the samples fall exactly a second apart.
#include "prompts/CallPromptBar.h"
#include "prompts/PulseCallDetector.h"

#include "platform/PulseAudioProcessList.h"
#include "support/FakeCallPromptServices.h"
#include "support/FakePromptView.h"
#include "support/MainLoopPump.h"
#include "support/PrivatePulseServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const ToolsBridgePolicy::CallPromptProject harbour{"P-1", "Harbour House"};

// Hands each snapshot to the panel and keeps it.
struct KeptDetector final : CallDetector {
    CallDetector& detector;
    std::vector<CallActivitySnapshot> snapshots;

    explicit KeptDetector(CallDetector& inner) : detector(inner) {}
    void start(Receive receive) override
    {
        detector.start([this, receive](const CallActivitySnapshot& snapshot) {
            snapshots.push_back(snapshot);
            receive(snapshot);
        });
    }
};

class BackToBackCallTest : public testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running())
            << soundServerName(GetParam()) << " did not start; see " << server.folder() / "daemon.log";
        fs::create_directories(server.folder() / "bin");
        fs::copy_file("/usr/bin/pacat", zoomProgram());
        tools.context = NativeCallPromptContext{Uuid::random(), "owner-a", {harbour}};
        bar = std::make_unique<CallPromptBar>(tools, [] {}, [](const Url&) {}, DeploymentConfig{}, [this] {
            auto made = std::make_unique<FakePromptView>();
            view = made.get();
            return made;
        });
    }

    void TearDown() override
    {
        // Samples already taken are still delivered, to the panel while it lives.
        detector.reset();
        pump.runUntilIdle();
        kept.reset();
        bar.reset();
    }

    fs::path zoomProgram() const { return server.folder() / "bin" / "zoom"; }

    // A call of the application begins: it captures the microphone, and the server lists it before the test goes on.
    void callBegins()
    {
        call = server.spawnDetached({zoomProgram().string(), "--record", "--raw", "--device=mic",
                                     "--server=" + server.server(), "--property=application.name=Meeting"});
        ASSERT_GT(call, 0);
        ASSERT_TRUE(serverLists(true)) << "the call's capture never showed";
    }
    // The call ends: the application closes its capture.
    void callEnds()
    {
        ASSERT_GT(call, 0);
        ::kill(call, SIGKILL);
        call = -1;
        ASSERT_TRUE(serverLists(false)) << "the call's capture stayed";
    }
    // Waits (in real time, the stepped clock standing still) until the server lists the call capturing or not.
    bool serverLists(bool capturing)
    {
        for (int i = 0; i < 300; ++i) {
            if (const auto listed = list.processes()) {
                const auto found = PulseCallDetector::activities(*listed, ::getpid());
                const bool zoom = std::any_of(found.begin(), found.end(), [](const CallActivity& a) {
                    return a.bundleID == "us.zoom.xos" && a.microphoneInUse;
                });
                if (zoom == capturing)
                    return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Starts detection: its first sample at once.
    void connect()
    {
        detector = std::make_unique<PulseCallDetector>(
            std::make_unique<PulseAudioProcessList>(PulseAudioProcessList::Options{server.server()}), pump.clock());
        kept = std::make_unique<KeptDetector>(*detector);
        bar->connect(*kept);
        ASSERT_TRUE(sampled(1));
    }
    // A second on: the next sample, carried through the panel.
    void tick()
    {
        const std::size_t before = kept->snapshots.size();
        pump.advance(1s);
        ASSERT_TRUE(sampled(before + 1)) << "no sample at " << now();
    }
    bool sampled(std::size_t count)
    {
        const bool arrived = pump.runUntil([&] { return kept->snapshots.size() >= count; }, 20s);
        pump.runUntilIdle();
        return arrived;
    }
    // Ticks until the panel offers a call, at most `ticks` times.
    bool offeredWithin(int ticks)
    {
        for (int i = 0; i < ticks && !offering(); ++i) {
            tick();
            if (testing::Test::HasFatalFailure())
                return false;
        }
        return offering();
    }
    bool offering() const { return std::holds_alternative<CallPromptBar::Asking>(bar->presentation()); }

    void record()
    {
        tick(); // Record is enabled a second after the offer appeared
        bar->recordPressed();
        pump.runUntilIdle();
        ASSERT_TRUE(std::holds_alternative<CallPromptBar::Showing>(bar->presentation()));
        tools.minutes.take = MinutesTake(tools.startedTake, "c", harbour.code, std::nullopt, "2024-01-01", {}, "owner-a");
        tools.minutes.state = "recording";
    }
    void stop()
    {
        bar->stopPressed();
        pump.runUntilIdle();
        tools.minutes = {};
        ASSERT_TRUE(std::holds_alternative<CallPromptBar::Saved>(bar->presentation()));
        ASSERT_EQ(view->text(PromptRole::message), "Sent to Harbour House. The notes will appear in Minutes.");
    }

    double now() { return std::chrono::duration<double>(pump.clock().uptime()).count(); }
    std::string lastSample() const
    {
        if (kept->snapshots.empty())
            return "no sample";
        std::ostringstream text;
        const CallActivitySnapshot& last = kept->snapshots.back();
        text << last.uptime << (last.isReliable ? " reliable:" : " unreliable:");
        for (const CallActivity& a : last.activities)
            text << " " << a.bundleID << "=" << a.microphoneInUse;
        return text.str();
    }

    MainLoopPump pump;
    PrivatePulseServer server{GetParam()};
    PulseAudioProcessList list{PulseAudioProcessList::Options{server.server()}};
    pid_t call = -1;
    FakeCallPromptServices tools;
    FakePromptView* view = nullptr;
    std::unique_ptr<CallPromptBar> bar;
    std::unique_ptr<PulseCallDetector> detector;
    std::unique_ptr<KeptDetector> kept;
};

// The user stops the recording while the call still captures, as people do (Stop, then leave the meeting); the
// next meeting in the same application, ten seconds after the Stop, is offered.
TEST_P(BackToBackCallTest, TheApplicationsNextCallAfterAStoppedOneIsOffered)
{
    ASSERT_NO_FATAL_FAILURE(callBegins());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(offeredWithin(3)) << lastSample();
    EXPECT_EQ(view->text(PromptRole::secondary), "Zoom \u00B7 goes to Minutes");
    ASSERT_NO_FATAL_FAILURE(record());
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(tick());

    ASSERT_NO_FATAL_FAILURE(stop());
    const double stoppedAt = now();
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(callEnds());
    while (now() < stoppedAt + 9)
        ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_FALSE(offering());

    ASSERT_NO_FATAL_FAILURE(callBegins());
    EXPECT_TRUE(offeredWithin(3)) << "not offered; " << lastSample();
    EXPECT_EQ(view->text(PromptRole::secondary), "Zoom \u00B7 goes to Minutes");
    EXPECT_EQ(tools.starts.size(), 1u);
}

// A call the user declined, and a call the user stopped, drop out for two seconds (the application reopens its
// capture): neither is offered again. Between them the declined call ends, and the next one is offered.
TEST_P(BackToBackCallTest, AShortDropOutOfADeclinedOrStoppedCallIsNotOfferedAgain)
{
    ASSERT_NO_FATAL_FAILURE(callBegins());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(offeredWithin(3)) << lastSample();
    bar->closePressed();

    const auto dropOut = [&] {
        ASSERT_NO_FATAL_FAILURE(callEnds());
        ASSERT_NO_FATAL_FAILURE(tick());
        ASSERT_NO_FATAL_FAILURE(tick());
        ASSERT_NO_FATAL_FAILURE(callBegins());
    };
    ASSERT_NO_FATAL_FAILURE(dropOut());
    EXPECT_FALSE(offeredWithin(6)) << "the declined call was offered again";

    // It ends; the next call is offered, recorded and stopped, and drops out.
    ASSERT_NO_FATAL_FAILURE(callEnds());
    for (int i = 0; i < 6; ++i)
        ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(callBegins());
    ASSERT_TRUE(offeredWithin(3)) << lastSample();
    ASSERT_NO_FATAL_FAILURE(record());
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_NO_FATAL_FAILURE(dropOut());
    EXPECT_FALSE(offeredWithin(6)) << "the stopped call was offered again";
    EXPECT_EQ(tools.starts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BackToBackCallTest,
                         testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
