#pragma once

// One HTTP exchange of the Minutes upload client: a libsoup session of its own (no cookie storage, no cache), an
// idle time-out (nothing sent or received for that long) and a total time-out. Ending it aborts whatever still
// runs, and lets go of the answer and its connection without waiting for anything, whatever the server does
// with the connection. The time-outs stop the transfer like a cancellation; the caller tells a stop by its own
// token.
//
// A part goes to every kind of server: over HTTP/2 libsoup sends it whole (the front answers no interim
// response there, and reads a refusal while the body is on its way). Over HTTP/1.x the request asks for the
// server's go-ahead ("Expect: 100-continue"), libsoup writes the head and then reads the answer for the whole
// exchange, and the part's bytes are written beside it, straight to the connection: once the server says
// "100 Continue", or after a short wait without an interim answer (HTTP/1.0 servers and servers that ignore
// the expectation never send one). So a refusal that comes before the go-ahead keeps the body from being sent
// at all, and one that comes while the body is written, even from a server that closes at once, is read as
// that refusal instead of a broken write. Asked without the expectation, the body follows the head at once.
//
// libsoup's own socket time-out (the idle time) bounds every wait of libsoup alone; while the body is written
// beside libsoup's wait for the answer it is off there, and the idle time-out here, which counts bytes both
// ways, governs.

#include "base/GObjectRef.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pellomar {

class MinutesExchange {
public:
    // How long an HTTP/1.x part waits for an interim answer before its body goes anyway.
    static constexpr std::chrono::milliseconds continueWait{1'000};

    MinutesExchange(std::chrono::seconds idle, std::chrono::nanoseconds total, const CancellationToken& caller);
    ~MinutesExchange();
    MinutesExchange(const MinutesExchange&) = delete;
    MinutesExchange& operator=(const MinutesExchange&) = delete;

    // Sends a request without a body; its answer's body stream, or nothing on a transport failure, a time-out
    // or a stop.
    Task<GObjectRef<GInputStream>> send(SoupMessage* message);
    // Sends `message` with `bytes` bytes of `body`, typed `mimeType`, as the header comment says; over HTTP/1.x
    // it asks for the go-ahead unless told not to.
    Task<GObjectRef<GInputStream>> sendWithBody(SoupMessage* message, GObjectRef<GInputStream> body,
                                                std::int64_t bytes, const char* mimeType, bool expectContinue = true);
    // Whether the body's last byte had gone out when the final answer came (false before an answer).
    bool wholeBodySent() const;
    // Reads up to `limit` bytes of an answer's body; false when the transfer failed, timed out or was stopped.
    Task<bool> readBody(GInputStream* stream, std::size_t limit, std::string& body);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace pellomar
