#pragma once

// A private desktop session for one test process: its own folder as HOME and XDG folders, its own D-Bus session
// bus (services start on demand with this environment), and optionally GVfs with its FUSE folder in the private
// runtime folder, and a private Samba server on loopback with one share "Data" for the user "studio".
//
// It changes this process's environment, so it must be made before anything in the process reads those
// variables or connects to a session bus (GLib caches both): use shared(), one per test process.
// Everything it starts is stopped by its own process group.

#include "LoopbackPorts.h"
#include "TemporaryFolder.h"

#include <gio/gio.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellomar {

class PrivateDesktopSession {
public:
    PrivateDesktopSession()
    {
        namespace fs = std::filesystem;
        for (const char* sub : {"home", "runtime", "config", "data", "cache"})
            fs::create_directories(folder() / sub);
        ::chmod((folder() / "runtime").c_str(), 0700);
        ::setenv("HOME", (folder() / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder() / "cache").c_str(), 1);
        ::setenv("TZ", "UTC", 1); // local dates the same on every machine
        const std::string socket = (folder() / "bus").string();
        spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                      "--address=unix:path=" + socket},
                     "dbus.log");
        busReady_ = waitFor([&] { return acceptsUnix(socket); });
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        // GVfs first, as we want it: anything using GIO would otherwise start it on demand with a FUSE folder of
        // its own, and a second one stacked on the same folder hides the first.
        if (busReady_)
            startGvfs();
    }

    ~PrivateDesktopSession()
    {
        // GIO's session connection ends the process when its bus goes away, unless told otherwise.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
        if (!fuseFolder().empty())
            ::umount2(fuseFolder().c_str(), MNT_DETACH);
        for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
            ::kill(-*it, SIGKILL);
            ::waitpid(*it, nullptr, 0);
        }
    }

    PrivateDesktopSession(const PrivateDesktopSession&) = delete;
    PrivateDesktopSession& operator=(const PrivateDesktopSession&) = delete;

    // The one session of this test process, made on first use and stopped at exit: GLib and GIO keep the first
    // bus and folders they see for the life of the process, so every suite shares them.
    static PrivateDesktopSession& shared()
    {
        static PrivateDesktopSession session;
        return session;
    }

    bool busReady() const { return busReady_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path runtimeDir() const { return folder() / "runtime"; }

    // Starts a service of the session bus by its name and waits until it runs, however long a busy machine takes
    // (a GIO call that starts one on its own gives up after 25 s, which a heavy service such as the calendars'
    // registry can take when every core is busy). An error message, or nothing when it runs.
    std::optional<std::string> startService(const std::string& name,
                                            std::chrono::seconds limit = std::chrono::seconds(120))
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GVariant* reply = nullptr;
        if (bus)
            reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "StartServiceByName",
                                                g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, int(std::chrono::milliseconds(limit).count()),
                                                nullptr, &error);
        std::optional<std::string> failure;
        if (!reply)
            failure = error ? error->message : "no session bus";
        if (reply)
            g_variant_unref(reply);
        if (bus)
            g_object_unref(bus);
        g_clear_error(&error);
        return failure;
    }

    // GVfs with its FUSE folder at $XDG_RUNTIME_DIR/gvfs (started with the session); false when our gvfsd did not
    // take its name on the bus or the folder did not appear.
    bool startGvfs()
    {
        if (!fuse_.empty())
            return true;
        std::filesystem::create_directories(runtimeDir() / "gvfs");
        // gvfsd-fuse calls the daemon as soon as it has mounted. Were the daemon's name not taken yet, the bus
        // would start a second gvfsd, which can win the name from ours, and which then looks into the FUSE folder
        // while gvfsd-fuse waits for it: both stand still until the bus call times out, and every mount with them.
        const pid_t gvfsd = spawn({"/usr/libexec/gvfsd", "--no-fuse"}, "gvfsd.log");
        if (gvfsd <= 0 || !waitFor([&] { return ownerOf("org.gtk.vfs.Daemon") == gvfsd; }, std::chrono::seconds(60)))
            return false;
        spawn({"/usr/libexec/gvfsd-fuse", (runtimeDir() / "gvfs").string(), "-f"}, "gvfsd-fuse.log");
        if (!waitFor([&] { return mountInfoHas(" " + (runtimeDir() / "gvfs").string() + " "); }))
            return false;
        fuse_ = (runtimeDir() / "gvfs").string();
        return true;
    }

    // The process that owns `name` on this session's bus, or 0.
    pid_t ownerOf(const std::string& name) const
    {
        g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
            ("unix:path=" + (folder() / "bus").string()).c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus)
            return 0;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
        guint32 pid = 0;
        if (reply)
            g_variant_get(reply, "(u)", &pid);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        return pid_t(pid);
    }
    const std::string& fuseFolder() const { return fuse_; }

    // Samba on 127.0.0.1 at a free port, sharing `shareFolder()` as "Data" to "studio" with `password`.
    bool startSamba(const std::string& password)
    {
        namespace fs = std::filesystem;
        if (smbd_ > 0)
            return true;
        const fs::path samba = folder() / "samba";
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "run", "log"})
            fs::create_directories(samba / sub);
        fs::create_directories(shareFolder());
        smbPort_ = loopback::freePort();
        std::ofstream(samba / "smb.conf") << "[global]\n"
                                          << "  interfaces = lo\n  bind interfaces only = yes\n"
                                          << "  smb ports = " << smbPort_ << "\n"
                                          << "  private dir = " << (samba / "private").string() << "\n"
                                          << "  lock directory = " << (samba / "lock").string() << "\n"
                                          << "  state directory = " << (samba / "state").string() << "\n"
                                          << "  cache directory = " << (samba / "cache").string() << "\n"
                                          << "  pid directory = " << (samba / "pid").string() << "\n"
                                          << "  ncalrpc dir = " << (samba / "run").string() << "\n"
                                          << "  log file = " << (samba / "log" / "log.%m").string() << "\n"
                                          << "  passdb backend = tdbsam:" << (samba / "private" / "passdb.tdb").string() << "\n"
                                          << "  map to guest = never\n  server role = standalone server\n"
                                          << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
                                          << "  disable spoolss = yes\n"
                                          << "[Data]\n  path = " << shareFolder().string() << "\n"
                                          << "  valid users = studio\n  read only = no\n  force user = root\n"
                                          << "  follow symlinks = no\n";
        const std::string conf = (samba / "smb.conf").string();
        if (run({"/usr/bin/id", "studio"}) != 0)
            run({"/usr/sbin/useradd", "-M", "studio"});
        if (run({"/usr/bin/smbpasswd", "-c", conf, "-s", "-a", "studio"}, password + "\n" + password + "\n") != 0)
            return false;
        smbd_ = spawn({"/usr/sbin/smbd", "-s", conf, "--foreground", "--no-process-group"}, "smbd.log");
        return waitFor([&] { return loopback::accepts(smbPort_); });
    }
    int smbPort() const { return smbPort_; }
    // Stops every Samba process, or lets them go on: while held, the server accepts connections and answers
    // nothing.
    void holdSamba(bool held)
    {
        if (smbd_ > 0)
            ::kill(-smbd_, held ? SIGSTOP : SIGCONT);
    }
    std::filesystem::path shareFolder() const { return folder() / "share"; }
    void stopSamba()
    {
        if (smbd_ <= 0)
            return;
        ::kill(-smbd_, SIGKILL);
        ::kill(-smbd_, SIGCONT);
        ::waitpid(smbd_, nullptr, 0);
        std::erase(groups_, smbd_);
        smbd_ = -1;
    }

    // Runs a program with this session's environment and waits for it; its exit status (-1 when it did not run).
    int run(const std::vector<std::string>& argv, const std::string& input = {}) const
    {
        const std::filesystem::path in = folder() / "stdin";
        std::ofstream(in) << input;
        const pid_t pid = start(argv, in, folder() / "run.log", false);
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log)
    {
        const pid_t pid = start(argv, "/dev/null", folder() / log, true);
        if (pid > 0)
            groups_.push_back(pid);
        return pid;
    }

    static pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& input,
                       const std::filesystem::path& output, bool ownGroup)
    {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static bool mountInfoHas(const std::string& text)
    {
        std::ifstream file("/proc/self/mountinfo");
        std::stringstream all;
        all << file.rdbuf();
        return all.str().find(text) != std::string::npos;
    }

    static bool acceptsUnix(const std::string& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // A short path: the bus socket's must fit a socket address.
    TemporaryFolder folder_{"pellomar-desktop", "/tmp"};
    std::vector<pid_t> groups_;
    bool busReady_ = false;
    std::string fuse_;
    pid_t smbd_ = -1;
    int smbPort_ = 0;
};

} // namespace pellomar
