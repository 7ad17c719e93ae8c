#pragma once

// libsoup's server lets go of a keep-alive connection whose client closes it while it waits for the next
// request, but never closes the socket: every such connection stays in CLOSE-WAIT and keeps its descriptor, and
// after about a thousand of them (page loads count) the server can accept no more. This watches each connection
// between its requests and closes its socket once the client has closed and nothing is left to read.

#include <memory>

typedef struct _SoupServer SoupServer;

namespace pellomar {

class IdleConnectionReaper {
public:
    explicit IdleConnectionReaper(SoupServer* server);
    ~IdleConnectionReaper();
    IdleConnectionReaper(const IdleConnectionReaper&) = delete;
    IdleConnectionReaper& operator=(const IdleConnectionReaper&) = delete;

private:
    struct State;
    SoupServer* server_;
    std::shared_ptr<State> state_;
    unsigned long requestStarted_ = 0;
};

} // namespace pellomar
