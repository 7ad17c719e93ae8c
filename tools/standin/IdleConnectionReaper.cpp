#include "IdleConnectionReaper.h"

#include "base/GObjectRef.h"

#include <libsoup/soup.h>

#include <sys/socket.h>

#include <map>

namespace pellomar {

namespace {

// How long after the connection became readable it is looked at again: the server reads a request (or the
// client's TLS goodbye and end) first, so a connection is closed only after the server itself let go of it.
constexpr guint settleMilliseconds = 100;

// The client has closed and nothing it sent is left unread.
bool clientClosed(GSocket* socket)
{
    char byte;
    return ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

struct IdleConnectionReaper::State : std::enable_shared_from_this<State> {
    struct Connection {
        GObjectRef<GSocket> socket;
        bool idle = false;
        GSource* watch = nullptr; // readable, or the time to look again
    };

    bool alive = true;
    std::map<GSocket*, Connection> connections;

    ~State()
    {
        for (auto& [socket, connection] : connections)
            unwatch(connection);
    }

    static void unwatch(Connection& connection)
    {
        if (!connection.watch)
            return;
        g_source_destroy(connection.watch);
        g_source_unref(connection.watch);
        connection.watch = nullptr;
    }

    struct Call {
        std::weak_ptr<State> state;
        GSocket* socket;
        void (*then)(State&, GSocket*);

        static gboolean run(gpointer data)
        {
            const Call call = *static_cast<Call*>(data);
            auto state = call.state.lock();
            if (!state || !state->alive)
                return G_SOURCE_REMOVE;
            auto found = state->connections.find(call.socket);
            if (found == state->connections.end())
                return G_SOURCE_REMOVE;
            unwatch(found->second); // this source: the loop keeps it until its dispatch ends
            call.then(*state, call.socket);
            return G_SOURCE_REMOVE;
        }
        static gboolean runOnSocket(GSocket*, GIOCondition, gpointer data) { return run(data); }
    };

    // Runs `then` for the connection of `socket` when `source` fires, once; replaces what it watched before.
    void watch(Connection& connection, GSource* source, GSourceFunc trampoline, void (*then)(State&, GSocket*))
    {
        unwatch(connection);
        g_source_set_callback(source, trampoline, new Call{weak_from_this(), connection.socket.get(), then},
                              [](gpointer data) { delete static_cast<Call*>(data); });
        g_source_attach(source, g_main_context_get_thread_default());
        connection.watch = source;
    }

    void forget(GSocket* socket)
    {
        auto found = connections.find(socket);
        if (found == connections.end())
            return;
        unwatch(found->second);
        connections.erase(found);
    }

    void started(GSocket* socket)
    {
        // Sockets the server closed itself while they were busy.
        for (auto entry = connections.begin(); entry != connections.end();) {
            if (!g_socket_is_closed(entry->second.socket.get())) {
                ++entry;
                continue;
            }
            unwatch(entry->second);
            entry = connections.erase(entry);
        }
        auto& connection = connections[socket];
        if (!connection.socket)
            connection.socket = GObjectRef<GSocket>::retain(socket);
        connection.idle = false;
        unwatch(connection);
    }

    void finished(GSocket* socket)
    {
        auto found = connections.find(socket);
        if (found == connections.end())
            return;
        found->second.idle = true;
        awaitInput(socket);
    }

    // Between requests: something to read (the next request, or the client's goodbye and end) is looked at once
    // the server had its turn.
    void awaitInput(GSocket* socket)
    {
        if (g_socket_is_closed(socket))
            return forget(socket);
        watch(connections.at(socket),
              g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr),
              G_SOURCE_FUNC(Call::runOnSocket), [](State& state, GSocket* socket) {
                  state.watch(state.connections.at(socket), g_timeout_source_new(settleMilliseconds), Call::run,
                              [](State& state, GSocket* socket) { state.settle(socket); });
              });
    }

    void settle(GSocket* socket)
    {
        if (!connections.at(socket).idle)
            return;
        if (g_socket_is_closed(socket))
            return forget(socket);
        if (clientClosed(socket)) {
            g_socket_close(socket, nullptr);
            return forget(socket);
        }
        awaitInput(socket);
    }
};

IdleConnectionReaper::IdleConnectionReaper(SoupServer* server) : server_(server), state_(std::make_shared<State>())
{
    requestStarted_ = g_signal_connect_data(
        server, "request-started",
        G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
            auto& state = **static_cast<std::shared_ptr<State>*>(data);
            GSocket* socket = soup_server_message_get_socket(message);
            if (!state.alive || !socket)
                return;
            state.started(socket);
            g_signal_connect_data(
                message, "finished",
                G_CALLBACK(+[](SoupServerMessage* message, gpointer data) {
                    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
                    if (GSocket* socket = soup_server_message_get_socket(message); state && state->alive && socket)
                        state->finished(socket);
                }),
                new std::weak_ptr<State>(state.weak_from_this()),
                [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags(0));
        }),
        new std::shared_ptr<State>(state_), [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
        GConnectFlags(0));
}

IdleConnectionReaper::~IdleConnectionReaper()
{
    state_->alive = false;
    g_signal_handler_disconnect(server_, requestStarted_);
}

} // namespace pellomar
