#pragma once

// A small HTTPS server on loopback that takes part POSTs the way servers as deployed treat "Expect:
// 100-continue": an HTTP/1.0 server, or an HTTP/1.1 server that ignores the expectation, reads the body without
// an interim answer and then answers; one that sends another interim answer (102, 103) instead of the go-ahead;
// one that refuses the expectation with 417 and takes the request sent again without it; a server that answers
// at once, before any interim answer; and one that sends "100 Continue" by itself, reads a little of the body
// and then answers. After an early answer it closes at once (the client's body still on its way) or reads on
// until the client closes. After its final answer it closes, or keeps the connection open (keep-alive) for a
// while, reading nothing more, as servers do with idle connections. Each connection is served on a thread of its
// own. It counts the body bytes it received, keeps the last complete body, and wakes the test's main context
// whenever something changed.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {

class PartServerPeer {
public:
    struct Behaviour {
        std::string version = "HTTP/1.1"; // of its final answers
        bool sendsContinue = false;       // "100 Continue" as soon as the head has arrived
        // Sent as soon as the head has arrived, instead of a go-ahead: "HTTP/1.1 102 Processing\r\n\r\n".
        std::optional<std::string> interim = std::nullopt;
        // Instead of taking the whole part: this whole answer (status line, headers, body), once
        // `readBeforeAnswer` bytes of the body have arrived.
        std::optional<std::string> earlyAnswer = std::nullopt;
        std::uint64_t readBeforeAnswer = 0;
        bool closeAtOnce = true; // after an early answer; otherwise it reads on until the client closes or falls silent
        // A request that asks for the go-ahead is answered 417 at once; one without the expectation is taken.
        bool refusesExpectation = false;
        // After its final answer the connection stays open this long (or until the peer ends), nothing read.
        std::chrono::milliseconds keepOpen{0};
        // The size of each connection's receive buffer, when set: what the server's system acknowledges before
        // the server reads it, as bytes in flight on a long route are not yet acknowledged.
        std::optional<int> receiveBuffer = std::nullopt;
    };

    // A final answer with this status: 201 carries a recording, any other a small JSON body. It asks for the
    // connection to be closed unless `keepAlive`.
    static std::string answerOf(int status, bool keepAlive = false);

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
    // Every request's head, in the order they arrived.
    std::vector<std::string> heads() const;
    // The body of the last request that was read whole.
    std::string wholeBody() const;

private:
    void serve();
    void connection(GSocketConnection* connection);
    void exchange(GIOStream* tls);
    // Reads what arrives into `buffer`; 0 at the end, or on an error or a silence of a few seconds.
    gssize readSome(GInputStream* in, char* buffer, std::size_t size);
    void holdOpen();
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
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::string> heads_;
    std::string wholeBody_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

} // namespace pellomar
