#pragma once

// The file-server actor against a real SMB server: Samba on loopback, mounted through GVfs on a private session
// bus, read back through the mount table in /proc. The bridge's tests of the share use it too.

#include "platform/GioShareMounter.h"
#include "platform/ProcMountTable.h"
#include "studio/ServerShare.h"
#include "support/MainLoopPump.h"
#include "support/PrivateDesktopSession.h"
#include "support/ScriptedSharePasswordPrompt.h"

#include <gmock/gmock.h>

#include <gio/gio.h>

#include <filesystem>

#include <unistd.h>

namespace pellomar {

class ServerShareSmbTest : public ::testing::Test {
protected:
    using Kind = ServerShare::Failure::Kind;
    using Answer = SharePasswordPrompt::Answer;
    static constexpr const char* password = "Studio-Pass 1";

    static void SetUpTestSuite()
    {
        session = &PrivateDesktopSession::shared();
        ready = session->busReady() && session->startGvfs() && session->startSamba(password);
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "private Samba and GVfs did not start; see " << session->folder();
        std::filesystem::remove_all(session->shareFolder() / "Projects");
        std::filesystem::create_directories(session->shareFolder() / "Projects" / "P100" / "Drawings");
        std::filesystem::create_directory_symlink("P100", session->shareFolder() / "Projects" / "Link");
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
        prompt = std::make_shared<ScriptedSharePasswordPrompt>(std::move(answers));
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
        pump.runUntil([&] { return started.done(); }, std::chrono::seconds(60));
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
    std::shared_ptr<ScriptedSharePasswordPrompt> prompt;
};

} // namespace pellomar
