#include "platform/PulseAudioProcessList.h"
#include "prompts/PulseCallDetector.h"

#include "support/MainLoopPump.h"
#include "support/PrivatePulseServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private sound server with call applications on it: "zoom" (a copy of pacat) records from the microphone,
// a corked stream speaks for "firefox" (a copy of sleep), and a second "zoom" client claims to be that firefox
// process, which /proc refutes.
class PulseCallDetectorIntegrationTest : public testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running())
            << soundServerName(GetParam()) << " did not start; see " << server.folder() / "daemon.log";
        const fs::path bin = server.folder() / "bin";
        fs::create_directories(bin);
        fs::copy_file("/usr/bin/pacat", bin / "zoom");
        fs::copy_file("/bin/sleep", bin / "firefox");
        const pid_t firefox = server.spawnDetached({(bin / "firefox").string(), "600"});
        ASSERT_GT(firefox, 0);
        const std::vector<std::string> record{(bin / "zoom").string(), "--record", "--raw", "--device=mic",
                                              "--server=" + server.server(), "--property=application.name=Meeting"};
        ASSERT_GT(server.spawnDetached(record), 0);
        std::vector<std::string> impostor = record;
        impostor.push_back("--property=application.process.id=" + std::to_string(firefox));
        ASSERT_GT(server.spawnDetached(impostor), 0);
        corked = std::make_unique<PulseRecordStream>(
            server.server(),
            std::map<std::string, std::string>{{"application.name", "Firefox"},
                                               {"application.process.id", std::to_string(firefox)},
                                               {"application.process.binary", "firefox"}},
            true);
        ASSERT_TRUE(corked->ready());

        detector = std::make_unique<PulseCallDetector>(
            std::make_unique<PulseAudioProcessList>(PulseAudioProcessList::Options{server.server()}));
        detector->start([this](const CallActivitySnapshot& s) { snapshots.push_back(s); });
    }

    void TearDown() override
    {
        detector.reset();
        corked.reset();
    }

    bool lastIs(const CallActivitySnapshot& expected) const
    {
        return !snapshots.empty() && snapshots.back().isReliable == expected.isReliable &&
               snapshots.back().activities == expected.activities;
    }

    std::string last() const
    {
        if (snapshots.empty())
            return "no snapshot";
        std::ostringstream text;
        text << (snapshots.back().isReliable ? "reliable:" : "unreliable:");
        for (const CallActivity& a : snapshots.back().activities)
            text << " " << a.bundleID << "=" << a.microphoneInUse;
        return text.str();
    }

    const CallActivitySnapshot calls{0,
                                     {{"org.mozilla.firefox", "Firefox", false, false}, {"us.zoom.xos", "Zoom", true, false}},
                                     true};
    const CallActivitySnapshot failed{0, {}, false};

    MainLoopPump pump;
    PrivatePulseServer server{GetParam()};
    std::unique_ptr<PulseRecordStream> corked;
    std::unique_ptr<PulseCallDetector> detector;
    std::vector<CallActivitySnapshot> snapshots;
};

TEST_P(PulseCallDetectorIntegrationTest, ReportsCapturingAndCorkedStreams)
{
    EXPECT_TRUE(pump.runUntil([&] { return lastIs(calls); }, 15s)) << last();
}

TEST_P(PulseCallDetectorIntegrationTest, AServerThatHangsOrDiesGivesUnreliableSamples)
{
    ASSERT_TRUE(pump.runUntil([&] { return lastIs(calls); }, 15s)) << last();

    // A hung server: every sample still ends within its tick, empty and unreliable.
    server.pause();
    const std::size_t before = snapshots.size();
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump.runUntil([&] { return lastIs(failed); }, 5s)) << last();
    EXPECT_TRUE(pump.runUntil([&] { return snapshots.size() >= before + 4; }, 6s));
    EXPECT_LT(std::chrono::steady_clock::now() - paused, 8s);
    EXPECT_TRUE(lastIs(failed)) << last();

    // It answers again: the next samples reconnect.
    server.resume();
    EXPECT_TRUE(pump.runUntil([&] { return lastIs(calls); }, 10s)) << last();

    server.kill();
    EXPECT_TRUE(pump.runUntil([&] { return lastIs(failed); }, 5s)) << last();
}

// Sandboxed call applications (a Flatpak's) state their process id inside a pid namespace of their own: copies of
// pacat named as call applications, each started as the first process of a new pid namespace.
class PulseSandboxedCallTest : public testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.running())
            << soundServerName(GetParam()) << " did not start; see " << server.folder() / "daemon.log";
        if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "new pid namespaces need privileges this run does not have";
        fs::create_directories(server.folder() / "bin");
    }

    // A capture client named `name`, alone in a new pid namespace; the id of the sandbox's launcher, whose end
    // ends the client.
    pid_t startSandboxed(const std::string& name, const std::string& sandbox)
    {
        const fs::path bin = server.folder() / "bin" / sandbox;
        fs::create_directories(bin);
        fs::copy_file("/usr/bin/pacat", bin / name);
        const pid_t launcher =
            server.spawnDetached({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                  (bin / name).string(), "--record", "--raw", "--device=mic",
                                  "--server=" + server.server()});
        EXPECT_GT(launcher, 0);
        return launcher;
    }

    // The call applications of the last sample that use the microphone.
    std::vector<std::string> capturing() const
    {
        std::vector<std::string> found;
        if (!snapshots.empty())
            for (const CallActivity& activity : snapshots.back().activities)
                if (activity.microphoneInUse)
                    found.push_back(activity.localizedName);
        std::sort(found.begin(), found.end());
        return found;
    }

    void detect()
    {
        detector = std::make_unique<PulseCallDetector>(
            std::make_unique<PulseAudioProcessList>(PulseAudioProcessList::Options{server.server()}));
        detector->start([this](const CallActivitySnapshot& s) { snapshots.push_back(s); });
    }

    MainLoopPump pump;
    PrivatePulseServer server{GetParam()};
    std::unique_ptr<PulseCallDetector> detector;
    std::vector<CallActivitySnapshot> snapshots;
};

TEST_P(PulseSandboxedCallTest, ClientsInTheirOwnPidNamespacesAreFoundByTheirExecutables)
{
    startSandboxed("zoom", "a");
    startSandboxed("teams", "b");
    detect();
    const std::vector<std::string> both{"Microsoft Teams", "Zoom"};
    EXPECT_TRUE(pump.runUntil([&] { return capturing() == both; }, 15s)) << capturing().size();
}

TEST_P(PulseSandboxedCallTest, TwoSandboxesThatMatchAlikeAreNeitherTaken)
{
    const pid_t first = startSandboxed("zoom", "a");
    startSandboxed("zoom", "b");
    detect();
    ASSERT_TRUE(pump.runUntil([&] { return snapshots.size() >= 3; }, 10s));
    EXPECT_TRUE(capturing().empty()) << capturing().front();

    // A call application that starts meanwhile is found among the new processes; the two zooms share their inner
    // id and executable, so neither is a call of Zoom.
    startSandboxed("teams", "c");
    const std::vector<std::string> teams{"Microsoft Teams"};
    ASSERT_TRUE(pump.runUntil([&] { return capturing() == teams; }, 15s)) << capturing().size();
    const std::size_t seen = snapshots.size();
    ASSERT_TRUE(pump.runUntil([&] { return snapshots.size() >= seen + 2; }, 10s));
    EXPECT_EQ(capturing(), teams);

    // One of them ends: the one left is the only match, and is taken.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const std::vector<std::string> both{"Microsoft Teams", "Zoom"};
    EXPECT_TRUE(pump.runUntil([&] { return capturing() == both; }, 15s)) << capturing().size();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCallDetectorIntegrationTest,
                         testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Servers, PulseSandboxedCallTest,
                         testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
