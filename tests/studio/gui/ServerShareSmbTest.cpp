// The file-server actor against a real SMB server: Samba on loopback, mounted through GVfs on a private
// session bus, read back through the mount table in /proc.

#include "studio/ServerShare.h"

#include "ServerShareSmbFixture.h"
#include "platform/GtkSharePasswordPrompt.h"
#include "support/HeldTcpLink.h"
#include "support/LoopDisk.h"

#include <gmock/gmock.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's own number of a folder of the share.
ino_t inodeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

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

// Re-creates the folder until the file system hands it `number` again (ext4 often gives a new folder the lowest free
// number of its group, but not always: a file made meanwhile may take it, or a busy disk puts the new folder in
// another group). Each miss is kept aside while trying, so the next try gets another free number. False when a
// bounded number of tries did not get it.
bool recreateWithNumber(const fs::path& folder, ino_t number, const fs::path& misses)
{
    fs::create_directories(misses);
    bool found = false;
    for (int attempt = 0; attempt < 500 && !found; ++attempt) {
        fs::create_directory(folder);
        found = inodeOf(folder) == number;
        if (!found)
            fs::rename(folder, misses / std::to_string(attempt));
    }
    fs::remove_all(misses);
    return found;
}

// A small ext4 file system of its own mounted on a folder of the share (root only): with one group and nothing
// else made on it, a folder re-created there gets the number its removed namesake had.
class SmallDisk {
public:
    SmallDisk(const fs::path& image, const fs::path& at)
        : at_(at)
    {
        mounted_ = ::geteuid() == 0 && makeExt4Image(image, 8 << 20) && mountLoop(image, at);
    }
    ~SmallDisk()
    {
        if (mounted_)
            unmountLoop(at_);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(ServerShareSmbTest, AFolderReplacedOnTheServerIsNotVerified)
{
    auto share = makeShare({Answer{"studio", password, false}});
    const fs::path projects = session->shareFolder() / "Projects";
    auto replaced = [&](const std::function<bool()>& replace) {
        const ServerShare::ResolvedFolder resolved = finish(share->resolveProjectFolder("Projects/P100")).value();
        if (!replace())
            return false;
        EXPECT_EQ(finish(share->verifyBeforeFinderHandoff(resolved)).value(), std::nullopt);
        return true;
    };
    const auto removeAndRecreate = [&] {
        const ino_t before = inodeOf(projects / "P100");
        fs::remove_all(projects / "P100");
        return recreateWithNumber(projects / "P100", before, session->shareFolder().parent_path() / "misses");
    };

    {
        SCOPED_TRACE("renamed aside");
        replaced([&] {
            fs::rename(projects / "P100", projects / "P100-old");
            fs::create_directory(projects / "P100");
            return true;
        });
    }
    {
        // The server's number alone cannot tell this folder from the one resolved.
        SCOPED_TRACE("removed and re-created with the same number");
        bool arranged = false;
        {
            SmallDisk disk(session->shareFolder().parent_path() / "projects.img", projects);
            if (disk.mounted()) {
                fs::create_directory(projects / "P100");
                arranged = replaced(removeAndRecreate);
                EXPECT_TRUE(arranged) << "a small file system of its own did not hand the folder its number back";
            }
        }
        // Without root: the share's own disk, where it may take a few tries.
        if (!arranged)
            arranged = replaced(removeAndRecreate);
        if (!arranged)
            GTEST_SKIP() << "the file system did not hand a re-created folder its old number again in 500 tries "
                            "(tmpfs never does; a busy ext4 may put it in another group) and a file system of the "
                            "test's own takes root, so only the renamed-aside case ran";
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
        std::shared_ptr<ScriptedSharePasswordPrompt> prompt =
            std::make_shared<ScriptedSharePasswordPrompt>(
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
