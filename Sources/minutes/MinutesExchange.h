#pragma once

// One HTTP exchange of the Minutes upload client, made by libcurl on the calling thread's main context: the
// transfer's sockets and timers are sources of that context, so nothing here blocks it. Each exchange has its
// own connection, never kept for another request, and follows no redirect.
//
// The desktop's proxy for the request's URL comes from GIO's proxy resolver (GNOME's settings, the environment,
// a PAC script), with its credentials, and curl answers a proxy that asks for them. A part's body is read from
// its file in bounded chunks as curl sends it. Over HTTP/1.x the request asks for the server's go-ahead
// ("Expect: 100-continue") unless told not to, and the body goes after it, or after a second without one; a
// refusal before the go-ahead keeps the body from being sent, and one that comes while the body goes stops it.
// HTTP/2 is used where the server offers it, and the body goes at once there.
//
// An idle time-out (nothing sent or received for that long) and a total time-out stop the transfer like a
// cancellation; the caller tells a stop by its own token.

#include "base/DeploymentConfig.h"
#include "base/UniqueFd.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class MinutesExchange {
public:
    // How long an HTTP/1.x part waits for an interim answer before its body goes anyway.
    static constexpr std::chrono::milliseconds continueWait{1'000};

    // The final answer's head and what was read of its body.
    struct Answer {
        long status = 0;
        std::optional<std::string> mimeType;  // Content-Type without parameters
        std::optional<std::string> location;  // the Location header, as sent
        std::optional<std::int64_t> announcedLength;
        // The request's whole body had reached the peer when the answer's head arrived: every byte handed to the
        // connection and, over HTTP/1.x, none of them still unacknowledged in the socket's send queue; over
        // HTTP/2 the stream's body sent to its end. Always true for a request without a body.
        bool wholeBodySent = false;
        std::string body;
        // The body was read to its end, or past the limit; false when the transfer failed in it or it was not
        // wanted.
        bool bodyRead = false;
    };

    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::string> headers; // "Name: value"
        // A POST's body: `bodyBytes` bytes read from this descriptor (from its start).
        UniqueFd body;
        std::int64_t bodyBytes = 0;
        bool expectContinue = true;
        // Whether the final answer's body is wanted, given its head; it is read up to `bodyLimit` bytes plus one.
        std::function<bool(const Answer&)> wantsBody;
        std::size_t bodyLimit = 0;
    };

    // `config`: the development build trusts the stand-in's certificate for the application host, and only
    // that; a release build the system's trust.
    MinutesExchange(std::chrono::seconds idle, std::chrono::nanoseconds total, const CancellationToken& caller,
                    const DeploymentConfig& config);
    ~MinutesExchange();
    MinutesExchange(const MinutesExchange&) = delete;
    MinutesExchange& operator=(const MinutesExchange&) = delete;

    // The final answer, or none on a transport failure, a time-out or a stop.
    Task<std::optional<Answer>> send(Request request);
    // No answer came because the server sent an interim answer other than 100 in place of the go-ahead: the
    // request should go again without the expectation.
    bool repeatWithoutExpectation() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace pellomar
