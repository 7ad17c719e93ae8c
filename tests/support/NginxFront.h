#pragma once

// nginx as the TLS front that users' servers sit behind: a reverse proxy on loopback in front of a backend's
// HTTPS port, over HTTP/2 or HTTP/1.1, with a configuration of the test's own (every file under the test's
// folder). The test starts it and stops it by its pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace pellomar {

class NginxFront {
public:
    struct Options {
        std::filesystem::path folder; // configuration, logs and temporary files
        std::filesystem::path certificate;
        std::filesystem::path key;
        int backendPort = 0;
        bool http2 = true;
        std::string maxBodySize = "60m";
        // Every request needs a user's password first (a gateway whose session has expired answers the same 401).
        bool basicAuth = false;
        // Every request answered with this status by the front itself.
        std::optional<int> answer = std::nullopt;
    };

    // The nginx binary, or none when it is not installed.
    static std::optional<std::filesystem::path> binary();

    // Starts nginx and waits until it accepts connections; throws std::runtime_error when it cannot.
    explicit NginxFront(Options options);
    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    int port() const { return port_; }
    // The access log so far: one line per request, with the protocol the client spoke.
    std::string accessLog() const;
    // The access log once it holds `text` (nginx writes a request's line after its answer has gone), or as it
    // is after `limit`.
    std::string accessLogWith(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    bool start(const std::filesystem::path& nginx);
    void stop();

    Options options_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace pellomar
