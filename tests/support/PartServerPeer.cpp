/*
 * Plays a scripted HTTPS server for one request per connection. The constructor binds a port and
 * starts the accepting thread; each accepted client gets a thread that does the TLS handshake and
 * runs exchange, which reads the head, sends what the Behaviour asks for, takes body bytes and
 * answers. Progress goes to the test through atomics and, for the texts, through fields under the
 * mutex, with changed() called after each update. Shutdown relies on the cancellable to end
 * blocking I/O and on the condition variable to end holdOpen, before the threads are joined.
 */
#include "support/PartServerPeer.h"

#include <glib.h>

#include <sys/socket.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace pellomar {

namespace {

// Walks from one line break to the next, which skips the request line. After "POST / HTTP/1.1" the
// break is at 15, so the next header starts at 17; "Content-Length: 12" has its colon at 14, and
// stoull skips the space and gives 12. The colon test is needed because the comparison covers only
// that many characters, so a header named "Content" would match too. Without the header the result
// is 0.
std::uint64_t contentLength(std::string_view head)
{
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string_view header = head.substr(line + 2, next - line - 2);
        const std::size_t colon = header.find(':');
        if (colon != std::string_view::npos &&
            g_ascii_strncasecmp(header.data(), "Content-Length", colon) == 0 && colon == 14)
            return std::stoull(std::string(header.substr(colon + 1)));
        line = next;
    }
    return 0;
}

bool asksToContinue(std::string_view head)
{
    // Lowercasing makes the match ignore case, and the line breaks on both sides make it cover a
    // whole header line. The head must therefore still have its closing blank line, or a last
    // header could be missed.
    g_autofree char* lower = g_ascii_strdown(head.data(), static_cast<gssize>(head.size()));
    return std::string_view(lower).find("\r\nexpect: 100-continue\r\n") != std::string_view::npos;
}

bool writeAll(GIOStream* tls, std::string_view bytes, GCancellable* stop)
{
    return g_output_stream_write_all(g_io_stream_get_output_stream(tls), bytes.data(), bytes.size(), nullptr, stop,
                                     nullptr) &&
           g_output_stream_flush(g_io_stream_get_output_stream(tls), stop, nullptr);
}

} // namespace

std::string PartServerPeer::answerOf(int status, bool keepAlive)
{
    // Any status not listed gets the last phrase, so a new one needs its own case here.
    const char* phrase = status == 201   ? "Created"
                         : status == 401 ? "Unauthorized"
                         : status == 403 ? "Forbidden"
                         : status == 417 ? "Expectation Failed"
                                         : "Payload Too Large";
    const std::string body = status == 201 ? R"({"recording":{"id":"rec-1"}})" : "{}";
    // The length is taken from the body itself: 28 for the recording, 2 for "{}".
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

PartServerPeer::PartServerPeer(const std::filesystem::path& certificate, const std::filesystem::path& key,
                               Behaviour behaviour, GMainContext* wake)
    : behaviour_(std::move(behaviour)), wake_(wake)
{
    GError* error = nullptr;
    certificate_ = g_tls_certificate_new_from_files(certificate.c_str(), key.c_str(), &error);
    if (!certificate_)
        throw std::runtime_error(error->message);
    listener_ = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free one; the bound address tells which it was.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    const bool listening = g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!listening)
        throw std::runtime_error(error->message);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    // Started last, since the new thread uses the listener and the other fields at once.
    thread_ = std::thread([this] { serve(); });
}

PartServerPeer::~PartServerPeer()
{
    {
        // Set under the mutex so that a thread in holdOpen can't check the flag, miss the
        // notification and then sleep for its full time.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    g_cancellable_cancel(stop_);
    // The accepting thread is joined first, so the list can't grow while its threads are joined.
    // The GLib objects are released only after every thread that uses them has ended.
    thread_.join();
    for (auto& connection : connections_)
        connection.join();
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(certificate_);
    g_object_unref(stop_);
}

std::string PartServerPeer::head() const
{
    std::lock_guard lock(mutex_);
    return heads_.empty() ? std::string() : heads_.back();
}

std::vector<std::string> PartServerPeer::heads() const
{
    std::lock_guard lock(mutex_);
    return heads_;
}

std::string PartServerPeer::wholeBody() const
{
    std::lock_guard lock(mutex_);
    return wholeBody_;
}

void PartServerPeer::changed()
{
    // Wakes a main loop blocked in the test's thread so that it checks its condition again; the
    // new values must be stored before this call. Without a context, the test has to poll.
    if (wake_)
        g_main_context_wakeup(wake_);
}

void PartServerPeer::serve()
{
    while (!g_cancellable_is_cancelled(stop_)) {
        GSocketConnection* accepted = g_socket_listener_accept(listener_, nullptr, stop_, nullptr);
        // Cancellation and any other accept failure both end the loop.
        if (!accepted)
            return;
        // Only this thread adds to the list, and the destructor reads it after joining this thread.
        connections_.emplace_back([this, accepted] { connection(accepted); });
    }
}

void PartServerPeer::connection(GSocketConnection* connection)
{
    // Reading ends when the client has been silent for a while.
    g_socket_set_timeout(g_socket_connection_get_socket(connection), 5);
    if (behaviour_.receiveBuffer)
        g_socket_set_option(g_socket_connection_get_socket(connection), SOL_SOCKET, SO_RCVBUF,
                            *behaviour_.receiveBuffer, nullptr);
    if (GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate_, nullptr)) {
        if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), stop_, nullptr))
            exchange(tls);
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
    }
    g_object_unref(connection);
    // Set even when the handshake failed, and never reset: with several connections it is true
    // from the first one that ends.
    finished_ = true;
    changed();
}

gssize PartServerPeer::readSome(GInputStream* in, char* buffer, std::size_t size)
{
    const gssize read = g_input_stream_read(in, buffer, size, stop_, nullptr);
    // Errors, timeouts and cancellation become 0, like the end of the stream, so callers need just
    // one test for "nothing more".
    return read < 0 ? 0 : read;
}

void PartServerPeer::holdOpen()
{
    std::unique_lock lock(mutex_);
    // The mutex is released during the wait, so the test can still read heads and bodies.
    stopped_.wait_for(lock, behaviour_.keepOpen, [this] { return stopping_; });
}

void PartServerPeer::exchange(GIOStream* tls)
{
    GInputStream* in = g_io_stream_get_input_stream(tls);
    std::vector<char> buffer(65'536);
    std::string head;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        const gssize read = readSome(in, buffer.data(), buffer.size());
        if (read == 0)
            return;
        head.append(buffer.data(), static_cast<std::size_t>(read));
        // The search covers all the text so far, so a blank line split across two reads is still
        // found.
        end = head.find("\r\n\r\n");
    }
    // Two characters past the end keep the last header's line break, which contentLength expects.
    const std::uint64_t announced = contentLength(std::string_view(head).substr(0, end + 2));
    // A read may run on into the body. If "abc" follows the blank line, those three bytes start
    // the body and count as received. They must be copied before the head is cut.
    std::string body = head.substr(end + 4);
    std::uint64_t received = body.size();
    head.resize(end + 4);
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    // The announced length is that of the latest request, while the body bytes add up over all
    // connections.
    announced_ = announced;
    bodyBytes_ += received;
    changed();

    const bool keepAlive = behaviour_.keepOpen.count() > 0;
    // The body is left unread. Returning closes this connection, so the request sent again arrives
    // on a new one.
    if (behaviour_.refusesExpectation && asksToContinue(head)) {
        writeAll(tls, answerOf(417, keepAlive), stop_);
        ++answered_;
        changed();
        if (keepAlive)
            holdOpen();
        return;
    }
    if (behaviour_.sendsContinue && !writeAll(tls, "HTTP/1.1 100 Continue\r\n\r\n", stop_))
        return;
    if (behaviour_.interim && !writeAll(tls, *behaviour_.interim, stop_))
        return;
    // Sets how much to read before answering. With 1000 wanted and 200 already in, the next read
    // asks for at most 800; if the first read brought 1500, the loop doesn't run at all. A client
    // that stops short gets no answer.
    const std::uint64_t wanted = behaviour_.earlyAnswer ? behaviour_.readBeforeAnswer : announced;
    while (received < wanted) {
        const gssize read = readSome(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), wanted - received));
        if (read == 0)
            return;
        received += static_cast<std::uint64_t>(read);
        bodyBytes_ += static_cast<std::uint64_t>(read);
        body.append(buffer.data(), static_cast<std::size_t>(read));
        changed();
    }

    if (!behaviour_.earlyAnswer) {
        {
            std::lock_guard lock(mutex_);
            // Stored before the answer goes out, so a client that has seen the 201 can count on
            // finding its body here.
            wholeBody_ = std::move(body);
        }
        std::string created = answerOf(201, keepAlive);
        // Swaps the eight characters of "HTTP/1.1" for the configured version, which changes the
        // status line only.
        created.replace(0, 8, behaviour_.version);
        writeAll(tls, created, stop_);
        ++answered_;
        changed();
        if (keepAlive)
            holdOpen();
        return;
    }
    // Sent exactly as given, so its headers must themselves fit the connection handling that
    // follows. A positive keepOpen comes first: the connection is then held without reading,
    // whatever closeAtOnce says.
    writeAll(tls, *behaviour_.earlyAnswer, stop_);
    ++answered_;
    changed();
    if (keepAlive) {
        holdOpen();
        return;
    }
    if (behaviour_.closeAtOnce)
        return;
    // Later body bytes are counted but not kept, until the client closes, falls silent or the peer
    // is stopped.
    for (;;) {
        const gssize read = readSome(in, buffer.data(), buffer.size());
        if (read == 0)
            return;
        bodyBytes_ += static_cast<std::uint64_t>(read);
        changed();
    }
}

} // namespace pellomar
