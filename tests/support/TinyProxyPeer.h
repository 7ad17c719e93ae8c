#pragma once

// tinyproxy as the company proxy users sit behind: an HTTP proxy on loopback that opens tunnels (CONNECT) to
// any port, optionally only for a user with a password (basic authentication), with a configuration and log of
// the test's own. The test starts it and stops it by its pid.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pellomar {

class TinyProxyPeer {
public:
    struct Options {
        std::filesystem::path folder; // configuration and log
        // The one user and password it lets through; none lets everyone through.
        std::optional<std::pair<std::string, std::string>> basicAuth;
    };

    // The tinyproxy binary, or none when it is not installed.
    static std::optional<std::filesystem::path> binary();

    // Starts tinyproxy and waits until it accepts connections; throws std::runtime_error when it cannot.
    explicit TinyProxyPeer(Options options);
    ~TinyProxyPeer();
    TinyProxyPeer(const TinyProxyPeer&) = delete;
    TinyProxyPeer& operator=(const TinyProxyPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The log so far: one line per tunnel opened, and each refusal.
    std::string log() const;

private:
    bool start(const std::filesystem::path& tinyproxy);
    void stop();

    Options options_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace pellomar
