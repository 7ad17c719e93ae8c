/*
 * Runs a real tinyproxy as a child process for the lifetime of one object. The constructor finds
 * the binary, creates the folder and makes up to five attempts to start it; an attempt takes a
 * port, rewrites the configuration, forks and waits for the proxy to listen. The port and pid of
 * the latest attempt stay in the object, where url() and stop() read them.
 */
#include "support/TinyProxyPeer.h"
#include "support/LoopbackPorts.h"
#include "support/PeerProcess.h"

#include <glib.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pellomar {

namespace fs = std::filesystem;

std::optional<fs::path> TinyProxyPeer::binary()
{
    // GLib allocates the result, and g_autofree releases it after the copy into fs::path. The
    // fixed places below cover a PATH without the sbin folders.
    g_autofree char* found = g_find_program_in_path("tinyproxy");
    if (found)
        return fs::path(found);
    for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
        if (::access(path, X_OK) == 0)
            return fs::path(path);
    }
    return std::nullopt;
}

TinyProxyPeer::TinyProxyPeer(Options options) : options_(std::move(options))
{
    const auto tinyproxy = binary();
    if (!tinyproxy)
        throw std::runtime_error("tinyproxy is not installed");
    fs::create_directories(options_.folder);
    // Another process may take the port between the probe and the bind: try again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(*tinyproxy))
            return;
    }
    throw std::runtime_error("tinyproxy did not start; see " + (options_.folder / "tinyproxy.log").string());
}

TinyProxyPeer::~TinyProxyPeer()
{
    stop();
}

std::string TinyProxyPeer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

// The result of awaitListening decides whether the constructor tries again; a failed fork throws
// and ends the attempts at once.
bool TinyProxyPeer::start(const fs::path& tinyproxy)
{
    port_ = loopback::freePort();
    const fs::path config = options_.folder / "tinyproxy.conf";
    {
        // The stream must be closed, and so flushed, before the fork, or tinyproxy could read an
        // incomplete configuration.
        std::ofstream out(config);
        // No ConnectPort line: tunnels to every port, as the servers here listen on ports of their own.
        out << "Port " << port_ << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 120\n"
            << "MaxClients 50\n"
            << "Allow 127.0.0.1\n"
            << "LogLevel Connect\n"
            << "LogFile \"" << (options_.folder / "tinyproxy.log").string() << "\"\n"
            << "DisableViaHeader Yes\n";
        if (::geteuid() == 0)
            out << "User root\nGroup root\n";
        if (options_.basicAuth)
            out << "BasicAuth " << options_.basicAuth->first << " " << options_.basicAuth->second << "\n";
    }
    // The -d option keeps tinyproxy in the foreground, so pid_ is the proxy itself and not a
    // parent that exits after detaching.
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies leaves no proxy behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execl(tinyproxy.c_str(), "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("cannot start tinyproxy");
    return peer::awaitListening(pid_, port_);
}

void TinyProxyPeer::stop()
{
    peer::stop(pid_);
}

std::string TinyProxyPeer::log() const
{
    std::ifstream in(options_.folder / "tinyproxy.log");
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace pellomar
