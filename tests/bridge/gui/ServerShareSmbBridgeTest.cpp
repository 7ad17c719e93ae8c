// The bridge's page actions on the file-server share against a real SMB server (ServerShareSmbFixture.h).

#include "bridge/ToolsBridge.h"

#include "base/ApplicationIdentity.h"
#include "recorder/CallRecorder.h"
#include "studio/gui/ServerShareSmbFixture.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCookieSource.h"
#include "support/FakeWorkspace.h"
#include "support/LoopGapMeter.h"
#include "support/ScriptedToolsBridgeRecording.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// The page's bridge to `share`, whose reveals go to `workspace`.
std::shared_ptr<ToolsBridge> bridgeFor(const DeploymentConfig& config, std::shared_ptr<ServerShare> share,
                                       FakeWorkspace& workspace, const std::filesystem::path& folder)
{
    ToolsBridge::Options options;
    options.checkForUpdates = [] { return true; };
    options.callRecorder = std::make_shared<ScriptedToolsBridgeRecording>();
    options.minutesUploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = folder / "Minutes"});
    options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
    options.serverShare = std::move(share);
    options.workspace = &workspace;
    return ToolsBridge::create(config, std::move(options));
}

DeploymentConfig shareConfig(int port)
{
    DeploymentConfig config;
    config.applicationID = applicationID();
    config.appHost = "localhost";
    config.appPort = 8443;
    config.fileServerAddress = "127.0.0.1";
    config.fileServerPort = port;
    return config;
}

// Sends the page's `action` and keeps its answer: {"value": ...} or {"error": ...}.
void send(ToolsBridge& bridge, const DeploymentConfig& config, const char* action, Json payload,
          std::optional<Json>& answer)
{
    bridge.handleMessage(Json{{"action", action}, {"payload", std::move(payload)}}, true, Url::parse(config.homePage()),
                         "https", config.appHost, config.appPort, nullptr,
                         [&answer](std::optional<Json> value, std::optional<std::string> error) {
                             answer = value ? Json{{"value", *value}} : Json{{"error", *error}};
                         });
}

// A server that stalls holds neither the application's main thread nor the share's queue: the reveal waits on
// its own, for a bounded time, while the window's loop turns and the page's status answers within its probe.
TEST_F(ServerShareSmbTest, ARevealOnAStalledServerHoldsNeitherTheMainThreadNorTheStatus)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    prompt = std::make_shared<ScriptedSharePasswordPrompt>(
        std::vector<std::optional<Answer>>{Answer{"studio", password, false}});
    const DeploymentConfig config = shareConfig(session->smbPort());
    auto share = std::make_shared<ServerShare>(
        config, mountTable(), std::make_shared<GioShareMounter>(prompt, "studio", pump.context()));
    const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();

    FakeWorkspace workspace;
    auto bridge = bridgeFor(config, share, workspace, session->folder());
    const auto send = [&](const char* action, Json payload, std::optional<Json>& answer) {
        pellomar::send(*bridge, config, action, std::move(payload), answer);
    };
    using Clock = std::chrono::steady_clock;
    const LoopGapMeter beat(pump.context());

    session->holdSamba(true);
    std::optional<Json> revealed;
    const auto revealStart = Clock::now();
    send("revealProjectFolder", Json{{"path", "Projects/P100"}}, revealed);
    pump.runUntil([&] { return Clock::now() - revealStart > 500ms; });
    std::optional<Json> status;
    const auto statusStart = Clock::now();
    send("serverStatus", Json::object(), status);
    ASSERT_TRUE(pump.runUntil([&] { return status.has_value(); }, 30s));
    EXPECT_LT(Clock::now() - statusStart, ServerShare::probeTimeout + 800ms);
    EXPECT_EQ((*status)["value"]["mounted"], true) << status->dump();
    EXPECT_FALSE(revealed) << "the stalled server answered after all";

    ASSERT_TRUE(pump.runUntil([&] { return revealed.has_value(); }, 60s));
    EXPECT_EQ(*revealed, (Json{{"error", "That project folder wasn’t found on the studio file server."}}));
    EXPECT_LT(Clock::now() - revealStart, ServerShare::folderCheckTimeout + 2s);
    EXPECT_TRUE(workspace.selected.empty());

    // The last check of a folder resolved before the stall gives up just as well.
    const auto checkStart = Clock::now();
    auto verified = pump.start(share->verifyBeforeFinderHandoff(resolved));
    ASSERT_TRUE(pump.runUntil([&] { return verified.done(); }, 30s));
    EXPECT_EQ(verified.value(), std::nullopt);
    EXPECT_LT(Clock::now() - checkStart, ServerShare::folderCheckTimeout + 2s);
    // A folder check held on the main thread would stop it for the check's whole limit; a starved machine's own
    // pauses have reached about a second.
    EXPECT_LT(beat.longest(), ServerShare::folderCheckTimeout / 2);

    session->holdSamba(false);
}

// Another program opening `path` (a file manager's window on the share reading a preview), left to run.
pid_t lookUp(const std::string& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{"/usr/bin/head", "-c", "1", "--", path};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Whether listing `folder` ends within `limit`; a listing that does not is left to end on its own thread.
bool listsWithin(const std::string& folder, std::chrono::milliseconds limit, std::vector<std::thread>& left)
{
    auto listed = std::make_shared<std::atomic<bool>>(false);
    left.emplace_back([folder, listed] {
        if (DIR* opened = ::opendir(folder.c_str())) {
            while (::readdir(opened)) {
            }
            ::closedir(opened);
        }
        *listed = true;
    });
    return PrivateDesktopSession::waitFor([&] { return listed->load(); },
                                          std::chrono::duration_cast<std::chrono::seconds>(limit));
}

// A server that stopped while other programs' look-ups wait on the share takes GVfs's FUSE folder with it: once
// gvfsd-fuse has no thread left, even listing the mounts waits. The page's reveal and status still answer within
// their own limits, and when the server comes back, the reveal that already failed opens nothing.
TEST_F(ServerShareSmbTest, LookUpsWaitingOnAStoppedServerHoldNoShareRequestPastItsLimit)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    prompt = std::make_shared<ScriptedSharePasswordPrompt>(
        std::vector<std::optional<Answer>>{Answer{"studio", password, false}});
    const DeploymentConfig config = shareConfig(session->smbPort());
    auto share = std::make_shared<ServerShare>(
        config, mountTable(), std::make_shared<GioShareMounter>(prompt, "studio", pump.context()));
    const ServerShare::VerifiedMount mount = finish(share->connect()).value();
    FakeWorkspace workspace;
    auto bridge = bridgeFor(config, share, workspace, session->folder());

    // Files the other programs read: seen through the mount once, so that each later opening asks the server for
    // that file alone (a first look-up of a name in a folder waits for the folder's other look-ups).
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back("look-up-" + std::to_string(i));
        std::ofstream(session->shareFolder() / files.back()) << i;
        ASSERT_TRUE(std::filesystem::exists(mount.mountPoint + "/" + files.back()));
    }

    session->holdSamba(true);
    std::vector<pid_t> lookUps;
    for (const std::string& file : files)
        lookUps.push_back(lookUp(mount.mountPoint + "/" + file));
    // Until gvfsd-fuse has no thread left for a listing of its folder.
    std::vector<std::thread> stuck;
    bool held = false;
    for (int attempt = 0; attempt < 10 && !held; ++attempt)
        held = !listsWithin(session->fuseFolder(), std::chrono::seconds(2), stuck);
    if (!held) {
        session->holdSamba(false);
        for (std::thread& thread : stuck)
            thread.join();
        FAIL() << "ten look-ups on the stopped server did not take gvfsd-fuse's threads";
    }

    using Clock = std::chrono::steady_clock;
    std::optional<Json> revealed;
    std::optional<Json> status;
    const auto start = Clock::now();
    std::optional<Clock::duration> revealTook;
    std::optional<Clock::duration> statusTook;
    send(*bridge, config, "revealProjectFolder", Json{{"path", "Projects/P100"}}, revealed);
    send(*bridge, config, "serverStatus", Json::object(), status);
    ASSERT_TRUE(pump.runUntil(
        [&] {
            if (revealed && !revealTook)
                revealTook = Clock::now() - start;
            if (status && !statusTook)
                statusTook = Clock::now() - start;
            return revealTook && statusTook;
        },
        30s));
    EXPECT_LT(*revealTook, ServerShare::folderCheckTimeout + 1s);
    EXPECT_LT(*statusTook, ServerShare::probeTimeout + 1s);
    EXPECT_TRUE(revealed->contains("error")) << revealed->dump();
    EXPECT_EQ((*status)["value"]["reachable"], true) << status->dump();

    // The server comes back: the look-ups end, and what the share still had under way with them finds nobody
    // waiting for it. The share serves the next reveal, after what came before it, and that one alone opens.
    session->holdSamba(false);
    for (pid_t pid : lookUps)
        ::waitpid(pid, nullptr, 0);
    for (std::thread& thread : stuck)
        thread.join();
    std::optional<Json> again;
    send(*bridge, config, "revealProjectFolder", Json{{"path", "Projects/P100"}}, again);
    ASSERT_TRUE(pump.runUntil([&] { return again.has_value(); }, 60s));
    EXPECT_EQ((*again)["value"]["opened"], true) << again->dump();
    EXPECT_EQ(workspace.selected.size(), 1u) << "a reveal the page was told had failed opened a window after all";
}

// The threads of this process named `name`, as the kernel lists them.
std::size_t threadsNamed(const std::string& name)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

// Checks held by a stopped server wait on workers of their own kind: a recording's Stop, whose last drain waits
// only for the writer's queue, answers as fast as with no check stuck, and the checks answer at their limit.
TEST_F(ServerShareSmbTest, ChecksStuckOnAStoppedServerDoNotHoldARecordingsStop)
{
    auto share = makeShare({Answer{"studio", password, false}});
    const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();

    TemporaryFolder folder("pellomar-stop");
    auto microphone = std::make_shared<FakeMicrophoneSource>();
    CallRecorder::Options options;
    options.directory = folder / "Recordings";
    options.minutesStore =
        std::make_shared<const MinutesRecordingStore>(MinutesRecordingStore::Options{.root = folder / "Takes"});
    options.microphone = microphone;
    options.systemAudio = std::make_shared<FakeSystemAudioSource>();
    const std::shared_ptr<CallRecorder> recorder = CallRecorder::create(options);
    // A second of audio, then Stop: how long the Stop takes.
    const auto timedStop = [&] {
        EXPECT_TRUE(finish(recorder->start(ToolsBridgePolicy::RecordingMode::microphone)).value().isRecording);
        EXPECT_TRUE(microphone->line->deliver(24'000));
        const auto begin = std::chrono::steady_clock::now();
        auto stopped = finish(recorder->stop());
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(stopped.done() && !stopped.error());
        return took;
    };
    const auto idle = timedStop();

    struct Resume {
        ~Resume() { session->holdSamba(false); }
    } resume;
    session->holdSamba(true);
    std::vector<Started<std::optional<std::string>>> checks;
    const auto checked = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i)
        checks.push_back(pump.start(share->verifyBeforeFinderHandoff(resolved)));
    // Until the share's workers all hold a check (nothing wakes the loop for that: it is looked at as it turns).
    ASSERT_TRUE(PrivateDesktopSession::waitFor([&] {
        pump.runUntilIdle();
        return threadsNamed("share-check") >= ServerShare::checkWorkers;
    }));

    const auto stalled = timedStop();
    EXPECT_LT(stalled, idle + 1s) << "idle " << std::chrono::duration<double>(idle).count() << " s, with the checks "
                                  << std::chrono::duration<double>(stalled).count() << " s";
    for (const auto& check : checks) {
        ASSERT_TRUE(pump.runUntil([&] { return check.done(); }, 30s));
        EXPECT_EQ(check.value(), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - checked, ServerShare::folderCheckTimeout + 2s);
}

} // namespace
} // namespace pellomar
