// The file-server actor against a real SMB server: Samba on loopback, mounted through GVfs on a private
// session bus, read back through the mount table in /proc.

#include "studio/ServerShare.h"

#include "bridge/ToolsBridge.h"
#include "platform/GioShareMounter.h"
#include "platform/GtkSharePasswordPrompt.h"
#include "platform/ProcMountTable.h"
#include "support/FakeCookieSource.h"
#include "support/FakeWorkspace.h"
#include "support/HeldTcpLink.h"
#include "support/MainLoopPump.h"
#include "support/PrivateDesktopSession.h"
#include "support/ScriptedSharePasswordPrompt.h"
#include "support/ScriptedToolsBridgeRecording.h"

#include <gmock/gmock.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ServerShare::Failure::Kind;
using Answer = SharePasswordPrompt::Answer;

constexpr const char* password = "Studio-Pass 1";

// The server's own number of a folder of the share.
ino_t inodeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class ServerShareSmbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = &PrivateDesktopSession::shared();
        ready = session->busReady() && session->startGvfs() && session->startSamba(password);
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "private Samba and GVfs did not start; see " << session->folder();
        fs::remove_all(session->shareFolder() / "Projects");
        fs::create_directories(session->shareFolder() / "Projects" / "P100" / "Drawings");
        fs::create_directory_symlink("P100", session->shareFolder() / "Projects" / "Link");
        unmountShare();
    }

    // Through this process's GIO, which then forgets the share's backend too.
    void unmountShare() { unmount(shareURL()); }
    void unmount(const std::string& url)
    {
        g_autoptr(GFile) file = g_file_new_for_uri(url.c_str());
        g_autoptr(GMount) mount = g_file_find_enclosing_mount(file, nullptr, nullptr);
        if (!mount)
            return;
        bool done = false;
        g_mount_unmount_with_operation(
            mount, G_MOUNT_UNMOUNT_FORCE, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer flag) {
                g_mount_unmount_with_operation_finish(G_MOUNT(source), result, nullptr);
                *static_cast<bool*>(flag) = true;
            },
            &done);
        pump.runUntil([&] { return done; });
    }

    static std::string shareURL(int port = session->smbPort())
    {
        return "smb://studio@127.0.0.1:" + std::to_string(port) + "/Data";
    }
    static std::string expectedMountPoint(int port = session->smbPort())
    {
        return session->fuseFolder() + "/smb-share:port=" + std::to_string(port)
            + ",server=127.0.0.1,share=data,user=studio";
    }

    // A share on the server at `port` (the private Samba's by default), asking `prompt` for its password.
    std::unique_ptr<ServerShare> makeShare(std::shared_ptr<SharePasswordPrompt> prompt, std::string proposed = "studio",
                                           int port = session->smbPort())
    {
        DeploymentConfig config;
        config.fileServerAddress = "127.0.0.1";
        config.fileServerPort = port;
        auto mounter = std::make_shared<GioShareMounter>(std::move(prompt), proposed, pump.context());
        return std::make_unique<ServerShare>(config, mountTable(), mounter);
    }
    std::unique_ptr<ServerShare> makeShare(std::vector<std::optional<Answer>> answers, std::string proposed = "studio")
    {
        prompt = std::make_shared<studiotest::ScriptedSharePasswordPrompt>(std::move(answers));
        return makeShare(prompt, std::move(proposed));
    }

    // The session's own runtime folder: GLib keeps the first one it read for the whole process.
    static std::shared_ptr<ProcMountTable> mountTable()
    {
        return std::make_shared<ProcMountTable>("/proc/self/mountinfo", session->runtimeDir().string(), ::getuid());
    }

    template <class T>
    Started<T> finish(Task<T> task)
    {
        auto started = pump.start(std::move(task));
        pump.runUntil([&] { return started.done(); }, 60s);
        return started;
    }

    static Kind failureOf(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const ServerShare::Failure& failure) {
            return failure.kind();
        } catch (const std::exception& other) {
            ADD_FAILURE() << "not a ServerShare::Failure: " << other.what();
        }
        return Kind::cannotOpenFinder;
    }

    static inline PrivateDesktopSession* session = nullptr;
    static inline bool ready = false;
    MainLoopPump pump;
    std::shared_ptr<studiotest::ScriptedSharePasswordPrompt> prompt;
};

TEST_F(ServerShareSmbTest, ConnectMountsTheShareOnceAndStatusReportsIt)
{
    auto share = makeShare({Answer{"studio", password, false}});
    EXPECT_EQ(share->currentVerifiedMount(), std::nullopt);

    auto first = pump.start(share->connect());
    auto second = pump.start(share->connect());
    ASSERT_TRUE(pump.runUntil([&] { return first.done() && second.done(); }, 60s));
    const ServerShare::VerifiedMount mount = first.value();
    EXPECT_EQ(second.value(), mount);
    EXPECT_EQ(mount.mountPoint, expectedMountPoint());
    EXPECT_EQ(prompt->asked(), 1u);
    EXPECT_EQ(prompt->questions().at(0).user, "studio");
    EXPECT_TRUE(fs::is_directory(mount.mountPoint + "/Projects/P100"));

    const ServerShare::Status status = finish(share->status()).value();
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(status.mount, mount);
    // Mounted already: connecting again asks nothing.
    EXPECT_EQ(finish(share->connect()).value(), mount);
    EXPECT_EQ(prompt->asked(), 1u);
}

TEST_F(ServerShareSmbTest, AnAccountNameChangedInTheQuestionMountsUnderThatName)
{
    auto share = makeShare({Answer{"studio", password, false}}, "someone-else");
    EXPECT_EQ(finish(share->connect()).value().mountPoint, expectedMountPoint());
    EXPECT_EQ(prompt->asked(), 1u);
    EXPECT_EQ(prompt->questions().at(0).user, "someone-else");
}

TEST_F(ServerShareSmbTest, RefusedOrCancelledSignInsFail)
{
    struct Case {
        std::optional<Answer> answer;
        Kind failure;
    };
    const Case cases[] = {
        {Answer{"studio", "wrong password", false}, Kind::authenticationFailed},
        {std::nullopt, Kind::cancelled},
    };
    for (const Case& c : cases) {
        auto share = makeShare({c.answer});
        auto started = finish(share->connect());
        ASSERT_TRUE(started.done());
        EXPECT_EQ(failureOf(started.error()), c.failure);
        EXPECT_EQ(prompt->asked(), 1u); // a refused password is not asked for again in the same attempt
        EXPECT_EQ(share->currentVerifiedMount(), std::nullopt);
    }

    // The launch's silent attempt never asks; without a saved password it cannot sign in.
    Log::Capture log;
    auto share = makeShare({Answer{"studio", password, false}});
    ASSERT_TRUE(finish(share->mountIfReachableOnLaunch()).done());
    EXPECT_EQ(prompt->asked(), 0u);
    EXPECT_TRUE(log.contains("Silent launch auto-mount skipped: Couldn’t sign in to the studio file server."));
}

TEST_F(ServerShareSmbTest, ResolvesProjectFoldersOnTheShareAndVerifiesThemAgain)
{
    auto share = makeShare({Answer{"studio", password, false}});
    const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();
    EXPECT_EQ(resolved.relativePath, "Projects/P100");
    EXPECT_EQ(resolved.mount.mountPoint, expectedMountPoint());
    const std::string folderURL = resolved.mount.url() + "Projects/P100/";
    EXPECT_EQ(resolved.folder.url, folderURL);
    ASSERT_TRUE(resolved.serverIdentity); // the server's own, through GVfs
    EXPECT_TRUE(resolved.serverIdentity->changedMicroseconds);
    EXPECT_EQ(finish(share->verifyBeforeFinderHandoff(resolved)).value(), folderURL);

    // A link planted on the server is not a project folder; a path that climbs out is refused outright.
    EXPECT_EQ(failureOf(finish(share->resolveProjectFolder("Projects/Link")).error()), Kind::folderNotFound);
    EXPECT_EQ(failureOf(finish(share->resolveProjectFolder("Projects/../Projects")).error()), Kind::invalidPath);
    EXPECT_EQ(failureOf(finish(share->resolveProjectFolder("Projects/P999")).error()), Kind::folderNotFound);
}

TEST_F(ServerShareSmbTest, AFolderReplacedOnTheServerIsNotVerified)
{
    auto share = makeShare({Answer{"studio", password, false}});
    const fs::path projects = session->shareFolder() / "Projects";
    struct Case {
        const char* name;
        std::function<void()> replace;
        bool sameServerInode; // the server's file system hands the new folder the old one's number
    };
    const Case cases[] = {
        {"removed and re-created",
         [&] {
             fs::remove_all(projects / "P100");
             fs::create_directory(projects / "P100");
         },
         true},
        {"renamed aside",
         [&] {
             fs::rename(projects / "P100", projects / "P100-old");
             fs::create_directory(projects / "P100");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();
        const ino_t before = inodeOf(projects / "P100");
        c.replace();
        if (c.sameServerInode)
            ASSERT_EQ(inodeOf(projects / "P100"), before) << "this file system did not reuse the folder's number";
        EXPECT_EQ(finish(share->verifyBeforeFinderHandoff(resolved)).value(), std::nullopt);
    }
}

TEST_F(ServerShareSmbTest, AStoppedServerIsUnreachableWithinTheProbeTimeOut)
{
    auto share = makeShare({Answer{"studio", password, false}});
    ASSERT_EQ(finish(share->connect()).value().mountPoint, expectedMountPoint());

    session->stopSamba();
    const auto start = std::chrono::steady_clock::now();
    const ServerShare::Status status = finish(share->status()).value();
    EXPECT_EQ(status, (ServerShare::Status{std::nullopt, false}));
    EXPECT_EQ(failureOf(finish(share->connect()).error()), Kind::unreachable);
    // Two probes; generous, as the machine may be busy.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * ServerShare::probeTimeout + 3s);
    ready = session->startSamba(password); // for any test after this one in the same process
}

// The launch's silent attempt gives up after its 10 s while GVfs goes on with it; the page's connect that follows
// ends with its own outcome, not with the one of that job. Both servers at once, so the slow links are waited
// for once.
TEST_F(ServerShareSmbTest, APageConnectAfterATimedOutSilentAttemptEndsWithItsOwnOutcome)
{
    HeldTcpLink slowLink(session->smbPort(), 12s); // the share behind a link that holds each connection 12 s
    HeldTcpLink mute(std::nullopt, 0s);             // accepts and never speaks SMB
    struct Server {
        const HeldTcpLink& link;
        std::shared_ptr<studiotest::ScriptedSharePasswordPrompt> prompt =
            std::make_shared<studiotest::ScriptedSharePasswordPrompt>(
                std::vector<std::optional<Answer>>{Answer{"studio", password, false}});
        std::unique_ptr<ServerShare> share;
    };
    Server servers[] = {{slowLink}, {mute}};
    for (Server& server : servers)
        server.share = makeShare(server.prompt, "studio", server.link.port());

    Log::Capture log;
    std::vector<Started<void>> launches;
    for (Server& server : servers)
        launches.push_back(pump.start(server.share->mountIfReachableOnLaunch()));
    ASSERT_TRUE(pump.runUntil([&] { return launches[0].done() && launches[1].done(); }, 30s));
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const Log::Record& record) {
                                return record.message
                                    == "Silent launch auto-mount skipped: Couldn’t connect to the studio file server.";
                            }),
              2);

    std::vector<Started<ServerShare::VerifiedMount>> connects;
    for (Server& server : servers)
        connects.push_back(pump.start(server.share->connect()));
    ASSERT_TRUE(pump.runUntil([&] { return connects[0].done() && connects[1].done(); }, 90s));

    // Behind the slow link the password is asked for, once, and the share mounts.
    EXPECT_EQ(servers[0].prompt->asked(), 1u);
    ASSERT_FALSE(connects[0].error()) << ServerShare::Failure(failureOf(connects[0].error())).what();
    EXPECT_EQ(connects[0].value().mountPoint, expectedMountPoint(slowLink.port()));
    // A server that never answers fails to connect (GVfs may ask for a password after its first try); nothing
    // was cancelled.
    EXPECT_EQ(failureOf(connects[1].error()), Kind::mountFailed);

    unmount(shareURL(slowLink.port()));
}

// A server that stalls holds neither the application's main thread nor the share's queue: the reveal waits on
// its own, for a bounded time, while the window's loop turns and the page's status answers within its probe.
TEST_F(ServerShareSmbTest, ARevealOnAStalledServerHoldsNeitherTheMainThreadNorTheStatus)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    prompt = std::make_shared<studiotest::ScriptedSharePasswordPrompt>(
        std::vector<std::optional<Answer>>{Answer{"studio", password, false}});
    DeploymentConfig config;
    config.appHost = "localhost";
    config.appPort = 8443;
    config.fileServerAddress = "127.0.0.1";
    config.fileServerPort = session->smbPort();
    auto share = std::make_shared<ServerShare>(
        config, mountTable(), std::make_shared<GioShareMounter>(prompt, "studio", pump.context()));
    const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();

    FakeWorkspace workspace;
    ToolsBridge::Options options;
    options.checkForUpdates = [] { return true; };
    options.callRecorder = std::make_shared<ScriptedToolsBridgeRecording>();
    options.minutesUploader = std::make_shared<MinutesUpload>(config, std::make_shared<FakeCookieSource>());
    options.minutesStore = MinutesRecordingStore(MinutesRecordingStore::Options{.root = session->folder() / "Minutes"});
    options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
    options.serverShare = share;
    options.workspace = &workspace;
    auto bridge = ToolsBridge::create(config, std::move(options));
    const auto send = [&](const char* action, Json payload, std::optional<Json>& answer) {
        bridge->handleMessage(Json{{"action", action}, {"payload", std::move(payload)}}, true,
                              Url::parse(config.homePage()), "https", config.appHost, config.appPort, nullptr,
                              [&answer](std::optional<Json> value, std::optional<std::string> error) {
                                  answer = value ? Json{{"value", *value}} : Json{{"error", *error}};
                              });
    };
    // The longest time the main loop went without turning.
    using Clock = std::chrono::steady_clock;
    struct Beat {
        Clock::time_point last = Clock::now();
        Clock::duration longestGap{};
    } beat;
    GSource* ticker = g_timeout_source_new(10);
    g_source_set_callback(
        ticker,
        [](gpointer data) -> gboolean {
            auto& beat = *static_cast<Beat*>(data);
            beat.longestGap = std::max(beat.longestGap, Clock::now() - beat.last);
            beat.last = Clock::now();
            return G_SOURCE_CONTINUE;
        },
        &beat, nullptr);
    g_source_attach(ticker, pump.context());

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
    EXPECT_LT(beat.longestGap, 500ms);

    g_source_destroy(ticker);
    g_source_unref(ticker);
    session->holdSamba(false);
}

// The first text entry after the label `caption` in the dialog's grid.
GtkEntry* entryAfter(GtkWidget* widget, const char* caption)
{
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkEntry* found = nullptr;
    if (GTK_IS_GRID(widget)) {
        for (int row = 0; row < 8 && !found; ++row) {
            GtkWidget* label = gtk_grid_get_child_at(GTK_GRID(widget), 0, row);
            if (label && GTK_IS_LABEL(label) && std::string(gtk_label_get_text(GTK_LABEL(label))) == caption)
                found = GTK_ENTRY(gtk_grid_get_child_at(GTK_GRID(widget), 1, row));
        }
    }
    for (GList* item = children; item && !found; item = item->next)
        found = entryAfter(GTK_WIDGET(item->data), caption);
    g_list_free(children);
    return found;
}

TEST_F(ServerShareSmbTest, ThePasswordDialogSignsIn)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (the gui tests run under Xvfb)";
    prompt = nullptr;
    DeploymentConfig config;
    config.fileServerAddress = "127.0.0.1";
    config.fileServerPort = session->smbPort();
    auto mounter = std::make_shared<GioShareMounter>(std::make_shared<GtkSharePasswordPrompt>(), "studio");
    ServerShare share(config, mountTable(), mounter);
    auto started = pump.start(share.connect());

    // Runs this test's loop and GTK's until `done`.
    const auto pumpBoth = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            pump.runUntilIdle();
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pumpBoth([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                dialog = GTK_WIDGET(item->data);
        }
        g_list_free(windows);
        return dialog != nullptr;
    }));
    GtkEntry* name = entryAfter(dialog, "Name:");
    GtkEntry* secret = entryAfter(dialog, "Password:");
    ASSERT_TRUE(name && secret);
    EXPECT_STREQ(gtk_entry_get_text(name), "studio");
    EXPECT_FALSE(gtk_entry_get_visibility(secret)); // the password is not shown
    gtk_entry_set_text(secret, password);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_TRUE(pumpBoth([&] { return started.done(); }));
    EXPECT_EQ(started.value().mountPoint, expectedMountPoint());
}

} // namespace
} // namespace pellomar
