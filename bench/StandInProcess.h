#pragma once

// The stand-in web application with its Minutes routes in a child process, listening on an ephemeral loopback
// port until it is stopped, so that what a benchmark measures of its own process is the client's alone. Start it
// before this process runs any GLib thread, so that the fork is clean. Also what the benchmarks read of their
// own process: resident memory and open descriptors.

#include "MinutesRoutes.h"
#include "StandIn.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellomar::bench {

class StandInProcess {
public:
    // What the stand-in saw, reported when it stops.
    struct Seen {
        std::uint64_t parts = 0;            // part POSTs received
        std::uint64_t peakOpenExchanges = 0; // part POSTs and project GETs open at once, at most
    };

    StandInProcess()
    {
        g_autofree char* made = g_dir_make_tmp("pellomar-bench-standin-XXXXXX", nullptr);
        if (!made)
            return;
        folder_ = made;
        int toParent[2];
        if (::pipe(toParent) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A benchmark that dies leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(toParent[0]);
            serve(toParent[1]);
            ::_exit(0);
        }
        ::close(toParent[1]);
        fromChild_ = toParent[0];
        if (pid_ > 0 && ::read(fromChild_, &port_, sizeof port_) != sizeof port_)
            port_ = -1;
    }
    ~StandInProcess()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    std::filesystem::path certificate() const { return folder_ / "data" / "certificate.pem"; }
    // Each received part is a file here.
    std::filesystem::path parts() const { return folder_ / "parts"; }
    const std::filesystem::path& folder() const { return folder_; }

    // Stops the stand-in and gives what it saw.
    Seen stop()
    {
        Seen seen;
        if (pid_ <= 0)
            return seen;
        ::kill(pid_, SIGTERM);
        if (::read(fromChild_, &seen, sizeof seen) != sizeof seen)
            seen = Seen{};
        ::waitpid(pid_, nullptr, 0);
        ::close(fromChild_);
        pid_ = -1;
        return seen;
    }

private:
    void serve(int toParent)
    {
        int port = -1;
        try {
            StandIn standIn(StandIn::Options{folder_ / "data", "localhost", StandIn::defaultPagesFolder()});
            standIn.start(0);
            MinutesRoutes routes(standIn, folder_ / "parts");
            port = standIn.port();
            (void)!::write(toParent, &port, sizeof port);
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            g_unix_signal_add(
                SIGTERM,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop);
            g_main_loop_run(loop);
            const Seen seen{routes.uploads().size(), routes.peakOpenExchanges()};
            (void)!::write(toParent, &seen, sizeof seen);
        } catch (...) {
            (void)!::write(toParent, &port, sizeof port);
        }
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = -1;
    int fromChild_ = -1;
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.starts_with(prefix))
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// The peak resident size starts again from the current one.
inline bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// This process's open descriptors, and how many of them are sockets.
struct Descriptors {
    int open = 0;
    int sockets = 0;
};

inline Descriptors openDescriptors()
{
    Descriptors counted;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        ++counted.open;
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("socket:"))
            ++counted.sockets;
    }
    return counted;
}

} // namespace pellomar::bench
