#pragma once

// A small HTTPS server on loopback that takes one part POST at a time the way servers as deployed treat
// "Expect: 100-continue": an HTTP/1.0 server, or an HTTP/1.1 server that ignores the expectation, reads the body
// without an interim answer and then answers; a server that refuses the part at once, before any interim answer;
// and one that sends "100 Continue" by itself, reads a little of the body and then refuses. After a refusal it
// closes at once (the client's body still on its way) or reads on until the client closes. It counts the body
// bytes it received and wakes the test's main context whenever something changed.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pellomar {

class PartServerPeer {
public:
    struct Behaviour {
        std::string version = "HTTP/1.1"; // of its final answers
        bool sendsContinue = false;       // "100 Continue" as soon as the head has arrived
        // Instead of taking the part: this whole answer (status line, headers, body), once `readBeforeRefusal`
        // bytes of the body have arrived.
        std::optional<std::string> refusal = std::nullopt;
        std::uint64_t readBeforeRefusal = 0;
        bool closeAtOnce = true; // after a refusal; otherwise it reads on until the client closes or falls silent
    };

    // The answer of a refusal with this status: a small JSON body, the connection to be closed.
    static std::string refusalOf(int status);

    PartServerPeer(const std::filesystem::path& certificate, const std::filesystem::path& key, Behaviour behaviour,
                   GMainContext* wake);
    ~PartServerPeer();
    PartServerPeer(const PartServerPeer&) = delete;
    PartServerPeer& operator=(const PartServerPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Body bytes received, over all exchanges.
    std::uint64_t bodyBytes() const { return bodyBytes_; }
    // The last request's Content-Length; 0 before one arrived.
    std::uint64_t announcedBytes() const { return announced_; }
    // Final answers sent.
    int answered() const { return answered_; }
    // An exchange is over: the client closed, or the server did.
    bool finished() const { return finished_; }
    // The last request's head, as received.
    std::string head() const;

private:
    void serve();
    void exchange(GIOStream* tls);
    // Reads what arrives into `buffer`; 0 at the end, or on an error or a silence of a few seconds.
    gssize readSome(GInputStream* in, char* buffer, std::size_t size);
    void changed();

    Behaviour behaviour_;
    GMainContext* wake_;
    GTlsCertificate* certificate_ = nullptr;
    GSocketListener* listener_ = nullptr;
    GCancellable* stop_ = g_cancellable_new();
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> bodyBytes_ = 0;
    std::atomic<std::uint64_t> announced_ = 0;
    std::atomic<int> answered_ = 0;
    std::atomic<bool> finished_ = false;
    mutable std::mutex mutex_;
    std::string head_;
    std::thread thread_;
};

} // namespace pellomar
