#include "minutes/MinutesExchange.h"

#include "base/async/AwaitAsync.h"
#include "base/async/Context.h"
#include "base/async/Errors.h"
#include "base/async/SerialQueue.h"

#include <algorithm>
#include <vector>

namespace pellomar {

namespace {

// A source that fires once its ready time (monotonic, real time) has come; set again to move it.
GSourceFuncs deadlineFuncs = {
    nullptr,
    nullptr,
    [](GSource* source, GSourceFunc callback, gpointer data) -> gboolean {
        g_source_set_ready_time(source, -1);
        return callback ? callback(data) : G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr,
};

GSource* attachDeadline(GSourceFunc callback, gpointer data)
{
    GSource* source = g_source_new(&deadlineFuncs, sizeof(GSource));
    g_source_set_callback(source, callback, data, nullptr);
    g_source_set_ready_time(source, -1);
    g_source_attach(source, currentContext());
    return source;
}

void destroySource(GSource*& source)
{
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

gint64 readyIn(std::chrono::microseconds delay)
{
    return g_get_monotonic_time() + delay.count();
}

// A part file that is always readable without waiting, as a regular file is. libsoup reads such a body as the
// frames go out; any other stream it reads ahead in the background, and a read still under way when the server
// answers early ends in a write to freed memory.
struct ReadyFileStream {
    GInputStream parent;
    GInputStream* file;
};
struct ReadyFileStreamClass {
    GInputStreamClass parent;
};

GType readyFileStreamType();

ReadyFileStream* asReadyFile(gpointer stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, readyFileStreamType(), ReadyFileStream);
}

void readyFileStreamInit(GTypeInstance*, gpointer) {}

void readyFileStreamPollableInit(gpointer interface, gpointer)
{
    auto* pollable = static_cast<GPollableInputStreamInterface*>(interface);
    pollable->can_poll = [](GPollableInputStream*) -> gboolean { return TRUE; };
    pollable->is_readable = [](GPollableInputStream*) -> gboolean { return TRUE; };
    pollable->create_source = [](GPollableInputStream* stream, GCancellable* cancellable) -> GSource* {
        GSource* ready = g_timeout_source_new(0);
        GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
        g_source_unref(ready);
        return source;
    };
    pollable->read_nonblocking = [](GPollableInputStream* stream, void* buffer, gsize count, GError** error) -> gssize {
        return g_input_stream_read(asReadyFile(stream)->file, buffer, count, nullptr, error);
    };
}

void readyFileStreamClassInit(gpointer type, gpointer)
{
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(type);
    stream->read_fn = [](GInputStream* self, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) -> gssize {
        return g_input_stream_read(asReadyFile(self)->file, buffer, count, cancellable, error);
    };
    stream->close_fn = [](GInputStream* self, GCancellable* cancellable, GError** error) -> gboolean {
        return g_input_stream_close(asReadyFile(self)->file, cancellable, error);
    };
    G_OBJECT_CLASS(type)->finalize = [](GObject* self) {
        g_object_unref(asReadyFile(self)->file);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(self)))->finalize(self);
    };
}

GType readyFileStreamType()
{
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(
            G_TYPE_INPUT_STREAM, "PellomarReadyFileStream", sizeof(ReadyFileStreamClass),
            readyFileStreamClassInit, sizeof(ReadyFileStream), readyFileStreamInit, GTypeFlags(0));
        const GInterfaceInfo pollable{readyFileStreamPollableInit, nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_POLLABLE_INPUT_STREAM, &pollable);
        return registered;
    }();
    return type;
}

GObjectRef<GInputStream> readyFileStream(GInputStream* file)
{
    auto* stream = asReadyFile(g_object_new(readyFileStreamType(), nullptr));
    stream->file = G_INPUT_STREAM(g_object_ref(file));
    return GObjectRef<GInputStream>::adopt(G_INPUT_STREAM(stream));
}

} // namespace

struct MinutesExchange::State : std::enable_shared_from_this<State> {
    static constexpr std::size_t chunkBytes = 64 * 1024;

    CancellationSource attempt;
    GObjectRef<SoupSession> session;
    RepeatingTimer deadline;
    std::chrono::seconds idle;
    GSource* idleTimer = nullptr;
    GObjectRef<SoupMessage> message;
    GObjectRef<GSocket> socket;        // the connection's, once connected
    GObjectRef<GInputStream> response; // the answer's body, until the exchange lets go of it
    // Cancelled from the start: closing the answer under it never waits for the server.
    GObjectRef<GCancellable> letGo = GObjectRef<GCancellable>::adopt(g_cancellable_new());

    // The part's body, when the exchange writes it itself.
    GObjectRef<GInputStream> body;
    std::int64_t remaining = 0;
    GObjectRef<GIOStream> connection;
    bool http2 = false;
    bool continued = false;
    bool writing = false;
    bool stopped = false;
    bool wholeBody = false;          // the body's last byte went out
    bool wholeBeforeAnswer = false;  // ... before the final answer came
    GSource* continueTimer = nullptr;
    GSource* writable = nullptr;
    GObjectRef<GCancellable> fileRead = GObjectRef<GCancellable>::adopt(g_cancellable_new());
    std::vector<char> buffer;
    std::size_t start = 0;
    std::size_t end = 0;

    State(std::chrono::seconds idle, const CancellationToken& caller) : attempt(caller), idle(idle) {}

    ~State()
    {
        destroySource(idleTimer);
        destroySource(continueTimer);
        destroySource(writable);
    }

    // Something went out or came in.
    void touch() { g_source_set_ready_time(idleTimer, readyIn(idle)); }

    // libsoup's own waits on the connection time out after `seconds` without a byte in; 0 turns that off.
    void socketTimeout(std::chrono::seconds seconds)
    {
        if (socket)
            g_socket_set_timeout(socket.get(), static_cast<guint>(seconds.count()));
    }

    void stopBody()
    {
        stopped = true;
        destroySource(continueTimer);
        destroySource(writable);
        g_cancellable_cancel(fileRead.get());
        // libsoup closes its connection by dropping it: no reference may outlive the exchange here.
        connection.reset();
    }

    void startBody()
    {
        destroySource(continueTimer);
        if (writing || stopped || !connection)
            return;
        writing = true;
        buffer.resize(chunkBytes);
        readNext();
    }

    // Writes what is buffered without waiting; reads on when it is all out. A write that fails ends the writing:
    // the connection is gone, and libsoup's reading tells whether the server answered before it went.
    void pump()
    {
        if (stopped)
            return;
        GOutputStream* out = g_io_stream_get_output_stream(connection.get());
        while (start < end) {
            GError* error = nullptr;
            const gssize wrote = g_pollable_output_stream_write_nonblocking(
                G_POLLABLE_OUTPUT_STREAM(out), buffer.data() + start, end - start, nullptr, &error);
            if (wrote > 0) {
                start += static_cast<std::size_t>(wrote);
                touch();
                continue;
            }
            const bool wait = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_clear_error(&error);
            if (!wait) {
                stopBody();
                return;
            }
            writable = g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(out), nullptr);
            g_source_set_callback(
                writable,
                G_SOURCE_FUNC(+[](GObject*, gpointer data) -> gboolean {
                    auto* state = static_cast<State*>(data);
                    g_source_unref(std::exchange(state->writable, nullptr));
                    state->pump();
                    return G_SOURCE_REMOVE;
                }),
                this, nullptr);
            g_source_attach(writable, currentContext());
            return;
        }
        if (remaining == 0) {
            wholeBody = true;
            stopBody();
            return;
        }
        readNext();
    }

    void readNext()
    {
        const auto want = static_cast<gsize>(std::min<std::int64_t>(remaining, chunkBytes));
        // The read may end after the exchange: the callback keeps the state until then.
        g_input_stream_read_async(
            body.get(), buffer.data(), want, G_PRIORITY_DEFAULT, fileRead.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(data));
                State& state = **keep;
                const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                if (state.stopped)
                    return;
                if (read <= 0) {
                    // The part is shorter than it measured: what was promised can never be sent.
                    state.stopBody();
                    state.attempt.cancel();
                    return;
                }
                state.remaining -= read;
                state.start = 0;
                state.end = static_cast<std::size_t>(read);
                state.pump();
            },
            new std::shared_ptr<State>(shared_from_this()));
    }

    void connect(bool withBody)
    {
        SoupMessage* m = message.get();
        // A sign-in challenge (401) is the caller's to read. libsoup would otherwise keep such an answer for its
        // own authentication: it buffers the body and then closes the answer with a plain, waiting close.
        soup_message_disable_feature(m, SOUP_TYPE_AUTH_MANAGER);
        g_signal_connect(m, "network-event",
                         G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream* stream, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             state->touch();
                             if (event == G_SOCKET_CLIENT_CONNECTED && G_IS_SOCKET_CONNECTION(stream))
                                 state->socket = GObjectRef<GSocket>::retain(
                                     g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
                             if (event == G_SOCKET_CLIENT_COMPLETE && !state->stopped)
                                 state->connection = GObjectRef<GIOStream>::retain(stream);
                         }),
                         this);
        g_signal_connect_swapped(m, "wrote-headers", G_CALLBACK(+[](State* state) {
                                     state->touch();
                                     // libsoup now waits for the answer while the body goes out beside it,
                                     // which its socket time-out would not see.
                                     if (state->body && !state->http2)
                                         state->socketTimeout(std::chrono::seconds(0));
                                     if (state->body && !state->http2 && !state->continued && !state->stopped) {
                                         state->continueTimer = attachDeadline(
                                             +[](gpointer data) -> gboolean {
                                                 static_cast<State*>(data)->startBody();
                                                 return G_SOURCE_CONTINUE;
                                             },
                                             state);
                                         g_source_set_ready_time(state->continueTimer, readyIn(continueWait));
                                     }
                                 }),
                                 this);
        g_signal_connect(m, "got-informational", G_CALLBACK(+[](SoupMessage* message, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             state->touch();
                             if (soup_message_get_status(message) == SOUP_STATUS_CONTINUE) {
                                 state->continued = true;
                                 destroySource(state->continueTimer);
                             }
                         }),
                         this);
        g_signal_connect_swapped(m, "got-headers", G_CALLBACK(+[](State* state) {
                                     // The final answer: whatever of the body is still unsent is not wanted.
                                     state->touch();
                                     state->wholeBeforeAnswer = state->wholeBody;
                                     state->stopBody();
                                     state->socketTimeout(state->idle);
                                 }),
                                 this);
        if (!withBody)
            return;
        g_signal_connect(m, "starting", G_CALLBACK(+[](SoupMessage* message, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             if (soup_message_get_http_version(message) != SOUP_HTTP_2_0)
                                 return;
                             // HTTP/2 fronts answer no interim response, and libsoup would wait for one.
                             state->http2 = true;
                             auto* headers = soup_message_get_request_headers(message);
                             const char* declared = soup_message_headers_get_content_type(headers, nullptr);
                             const std::string type = declared ? declared : "application/octet-stream";
                             soup_message_headers_remove(headers, "Expect");
                             const auto ready = readyFileStream(state->body.get());
                             soup_message_set_request_body(message, type.c_str(), ready.get(), state->remaining);
                         }),
                         this);
        // libsoup's own body is empty: it ends once the go-ahead came, and the part's bytes follow it.
        g_signal_connect_swapped(m, "wrote-body", G_CALLBACK(+[](State* state) {
                                     if (state->http2)
                                         state->wholeBody = true;
                                     else if (state->continued)
                                         state->startBody();
                                 }),
                                 this);
        g_signal_connect_swapped(m, "wrote-body-data", G_CALLBACK(+[](State* state) { state->touch(); }), this);
    }

    Task<GObjectRef<GInputStream>> run()
    {
        touch();
        try {
            SoupMessage* m = message.get();
            GInputStream* stream = co_await awaitAsync(
                [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    soup_session_send_async(session.get(), m, G_PRIORITY_DEFAULT, cancellable, done, data);
                },
                soup_session_send_finish, attempt.token());
            stopBody();
            response = GObjectRef<GInputStream>::adopt(stream);
            co_return response;
        } catch (const CancelledError&) {
        } catch (const GLibError&) {
        }
        stopBody();
        co_return GObjectRef<GInputStream>();
    }

    // The exchange is over and its connection never carries another request. libsoup finishes a message when
    // its answer is closed, and a plain close (also the one a stream runs when its last reference goes) waits
    // there for whatever it still expects: the rest of the body, or, after a final answer that came without
    // the go-ahead, another answer on a connection the server keeps open. So the connection is shut first
    // (nothing done to it from now on can wait for the server, the TLS goodbye included), and the answer is
    // closed under a cancelled token, which finishes the message at once.
    void release()
    {
        attempt.cancel();
        if (socket && !g_socket_is_closed(socket.get()))
            g_socket_shutdown(socket.get(), TRUE, TRUE, nullptr);
        g_cancellable_cancel(letGo.get());
        closeResponse();
    }

    void closeResponse()
    {
        if (!response || g_input_stream_is_closed(response.get()))
            return;
        auto* keep = new std::shared_ptr<State>(shared_from_this());
        if (g_input_stream_has_pending(response.get())) {
            // A read still under way (its wait was cancelled above) ends within an iteration: close after it.
            GSource* later = g_idle_source_new();
            g_source_set_callback(
                later,
                [](gpointer data) -> gboolean {
                    (**static_cast<std::shared_ptr<State>*>(data)).closeResponse();
                    return G_SOURCE_REMOVE;
                },
                keep, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
            g_source_attach(later, currentContext());
            g_source_unref(later);
            return;
        }
        g_input_stream_close_async(
            response.get(), G_PRIORITY_DEFAULT, letGo.get(),
            [](GObject* stream, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<State>> kept(static_cast<std::shared_ptr<State>*>(data));
                g_input_stream_close_finish(G_INPUT_STREAM(stream), result, nullptr);
            },
            keep);
    }
};

MinutesExchange::MinutesExchange(std::chrono::seconds idle, std::chrono::nanoseconds total,
                                 const CancellationToken& caller)
    : state_(std::make_shared<State>(std::max(idle, std::chrono::seconds(1)), caller))
{
    // The session's socket time-out bounds every wait of libsoup's own; it is lifted only while a body is
    // written beside libsoup's wait for the answer (see the header).
    state_->session = GObjectRef<SoupSession>::adopt(
        soup_session_new_with_options("timeout", static_cast<guint>(state_->idle.count()), nullptr));
    state_->deadline = RepeatingTimer(currentContext(), total, [attempt = state_->attempt] { attempt.cancel(); });
    state_->idleTimer = attachDeadline(
        +[](gpointer data) -> gboolean {
            static_cast<State*>(data)->attempt.cancel();
            return G_SOURCE_CONTINUE;
        },
        state_.get());
}

MinutesExchange::~MinutesExchange()
{
    state_->deadline.stop();
    state_->stopBody();
    if (state_->message)
        g_signal_handlers_disconnect_by_data(state_->message.get(), state_.get());
    destroySource(state_->idleTimer);
    state_->release();
    soup_session_abort(state_->session.get());
}

bool MinutesExchange::wholeBodySent() const
{
    return state_->wholeBeforeAnswer;
}

Task<GObjectRef<GInputStream>> MinutesExchange::send(SoupMessage* message)
{
    state_->message = GObjectRef<SoupMessage>::retain(message);
    state_->connect(false);
    co_return co_await state_->run();
}

Task<GObjectRef<GInputStream>> MinutesExchange::sendWithBody(SoupMessage* message, GObjectRef<GInputStream> body,
                                                             std::int64_t bytes, const char* mimeType,
                                                             bool expectContinue)
{
    state_->message = GObjectRef<SoupMessage>::retain(message);
    state_->body = std::move(body);
    state_->remaining = bytes;
    if (expectContinue)
        soup_message_headers_set_expectations(soup_message_get_request_headers(message), SOUP_EXPECTATION_CONTINUE);
    else
        state_->continued = true; // the body follows libsoup's (empty) one at once
    // An empty body of the part's length: the head announces the part, and libsoup writes none of it.
    auto empty = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new());
    soup_message_set_request_body(message, mimeType, empty.get(), bytes);
    state_->connect(true);
    co_return co_await state_->run();
}

Task<bool> MinutesExchange::readBody(GInputStream* stream, std::size_t limit, std::string& body)
{
    constexpr std::size_t chunk = 64 * 1024;
    try {
        while (body.size() < limit) {
            const std::size_t offset = body.size();
            const std::size_t want = std::min(chunk, limit - offset);
            body.resize(offset + want);
            gssize read = co_await awaitAsync(
                [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    g_input_stream_read_async(stream, body.data() + offset, want, G_PRIORITY_DEFAULT, cancellable, done,
                                              data);
                },
                g_input_stream_read_finish, state_->attempt.token());
            body.resize(offset + static_cast<std::size_t>(std::max<gssize>(read, 0)));
            if (read <= 0)
                break;
            state_->touch();
        }
        co_return true;
    } catch (const CancelledError&) {
    } catch (const GLibError&) {
    }
    co_return false;
}

} // namespace pellomar
