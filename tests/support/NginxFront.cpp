/*
 * Writes an nginx configuration into the test's folder, runs nginx on it as a child process and
 * reads its access log back. Construction finds the binary, then picks a port, writes the
 * configuration, forks and waits for the port to accept, repeating those steps on a newly picked
 * port when the wait fails. The pid kept from the fork is what the destructor stops.
 */
#include "support/NginxFront.h"
#include "support/LoopbackPorts.h"
#include "support/PeerProcess.h"

#include <glib.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace pellomar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> NginxFront::binary()
{
    g_autofree char* found = g_find_program_in_path("nginx");
    if (found)
        return fs::path(found);
    // The sbin directories are often absent from an ordinary user's PATH.
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(path, X_OK) == 0)
            return fs::path(path);
    }
    return std::nullopt;
}

NginxFront::NginxFront(Options options) : options_(std::move(options))
{
    const auto nginx = binary();
    if (!nginx)
        throw std::runtime_error("nginx is not installed");
    fs::create_directories(options_.folder);
    // Another process may take the port between the probe and nginx's bind: try again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(*nginx))
            return;
    }
    throw std::runtime_error("nginx did not start; see " + (options_.folder / "error.log").string());
}

NginxFront::~NginxFront()
{
    stop();
}

bool NginxFront::start(const fs::path& nginx)
{
    port_ = loopback::freePort();
    const fs::path& dir = options_.folder;
    const fs::path config = dir / "nginx.conf";
    {
        // The enclosing block closes the stream, so the whole configuration is written out before
        // nginx reads it.
        std::ofstream out(config);
        out << "worker_processes 1;\n";
        // A worker of the package's own user could not write the temporary files under the test's folder.
        if (::geteuid() == 0)
            out << "user root;\n";
        out << "pid " << (dir / "nginx.pid").string() << ";\n"
            << "error_log " << (dir / "error.log").string() << " info;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  access_log " << (dir / "access.log").string() << ";\n";
        // Without these lines nginx would use the temporary directories built into its binary,
        // outside the test's folder.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            out << "  " << temp << "_temp_path " << (dir / temp).string() << ";\n";
        out << "  server {\n"
            << "    listen 127.0.0.1:" << port_ << " ssl" << (options_.http2 ? " http2" : "") << ";\n"
            << "    ssl_certificate " << options_.certificate.string() << ";\n"
            << "    ssl_certificate_key " << options_.key.string() << ";\n"
            << "    client_max_body_size " << options_.maxBodySize << ";\n";
        if (options_.basicAuth) {
            const fs::path users = dir / "users";
            std::ofstream(users) << "studio:{PLAIN}not-sent\n";
            out << "    auth_basic \"studio\";\n"
                << "    auth_basic_user_file " << users.string() << ";\n";
        }
        // nginx runs "return" before its access checks, so a fixed answer goes out without a
        // password even when basicAuth is set: 503 gives "return 503;" and the backend is not
        // contacted.
        if (options_.answer)
            out << "    location / { return " << *options_.answer << "; }\n";
        else
            out << "    location / { proxy_pass https://127.0.0.1:" << options_.backendPort << "; proxy_ssl_verify off; }\n";
        out
            << "  }\n"
            << "}\n";
    }
    // Both strings are built before the fork: in the child of a multithreaded process, allocating
    // could deadlock on a lock another thread held.
    const std::string errorLog = (dir / "error.log").string();
    const std::string prefix = dir.string() + "/";
    pid_ = ::fork();
    // "daemon off" keeps nginx in the forked process itself, so pid_ stays the server's own; exit
    // code 127 marks a failed exec.
    if (pid_ == 0) {
        // A test that dies leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execl(nginx.c_str(), "nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", config.c_str(), "-g",
                "daemon off;", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("cannot start nginx");
    return peer::awaitListening(pid_, port_);
}

void NginxFront::stop()
{
    peer::stop(pid_);
}

std::string NginxFront::accessLog() const
{
    std::ifstream in(options_.folder / "access.log");
    // A log that does not exist yet reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string NginxFront::accessLogWith(const std::string& text, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string log = accessLog();
    // A zero limit still reads the log once, and a wait that runs out ends with one last read
    // after its final sleep.
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        log = accessLog();
    }
    return log;
}

} // namespace pellomar
