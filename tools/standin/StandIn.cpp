/*
 * Runs a small HTTPS server on the loopback addresses that answers from a table of method and path
 * patterns and keeps the requests that went through it. start() makes a self-signed certificate
 * when none is there, opens the log and listens; a single libsoup handler then turns a message
 * into a Request, hands it to dispatch() and writes the returned Reply back with respond().
 * dispatch() picks a route with matchPath(), records and logs the request, and runs the route's
 * handler outside the lock. mutex_ guards the routes, the recorded requests and the open log
 * stream. stop() takes the server down again, and the destructor calls it.
 */
#include "StandIn.h"

#include "IdleConnectionReaper.h"

#include "base/GObjectRef.h"
#include "base/Unicode.h"

#include <libsoup/soup.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellomar {
namespace {

constexpr const char* certificateName = "certificate.pem";
constexpr const char* keyName = "key.pem";

// The host goes into the certificate's subject and names, so only a plain DNS name is accepted.
bool isPlainHost(std::string_view host)
{
    // 253 characters is the longest DNS name. The character set matters for the openssl arguments:
    // a "/" would begin another subject field and a "," another alternative name.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return g_ascii_islower(c) || g_ascii_isdigit(c) || c == '.' || c == '-';
    });
}

std::vector<std::string_view> segments(std::string_view path)
{
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return unicode::splitKeepingEmpty(path, '/');
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // An empty file comes back as an empty string; inserting nothing sets only the failbit of
    // `text`, which str() ignores.
    text << in.rdbuf();
    return text.str();
}

void runOpenssl(const std::vector<std::string>& arguments)
{
    // The pointers borrow from `arguments`, which has to stay unchanged until the spawn returns.
    // No shell is involved, so spaces and quotes in paths need no escaping.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    g_autofree char* errors = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                      nullptr, nullptr, &errors, &status, &error))
        throw std::runtime_error(std::string("cannot run openssl: ") + error->message);
    // `status` is a raw wait status, not an exit code, so GLib decodes it. What openssl wrote to
    // stderr is preferred as the message because GLib's own text tells only how the process ended.
    if (!g_spawn_check_wait_status(status, &error))
        throw std::runtime_error(std::string("openssl failed: ") + (errors ? errors : error->message));
}

} // namespace

// Gives the first match when a header was sent several times; nullopt means absent, which differs
// from present but empty.
std::optional<std::string> StandIn::Request::header(std::string_view name) const
{
    for (auto& [key, value] : headers)
        if (unicode::equalsIgnoringAsciiCase(key, name))
            return value;
    return std::nullopt;
}

StandIn::Reply StandIn::Reply::text(int status, std::string body)
{
    return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

StandIn::Reply StandIn::Reply::json(int status, std::string body)
{
    return Reply{status, "application/json", std::move(body), {}};
}

StandIn::Reply StandIn::Reply::html(std::string body)
{
    return Reply{200, "text/html; charset=utf-8", std::move(body), {{"Cache-Control", "no-store"}}};
}

StandIn::Reply StandIn::Reply::redirect(int status, std::string location)
{
    return Reply{status, "text/plain; charset=utf-8", "", {{"Location", std::move(location)}}};
}

// Reads the head only, so body and captures stay empty for the caller to fill. A missing query and
// an empty one both end up as an empty string.
StandIn::Request StandIn::requestHead(SoupServerMessage* message)
{
    Request request;
    request.method = soup_server_message_get_method(message);
    GUri* uri = soup_server_message_get_uri(message);
    request.path = g_uri_get_path(uri);
    if (auto* query = g_uri_get_query(uri))
        request.query = query;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(message),
        [](const char* name, const char* value, gpointer list) {
            static_cast<HeaderList*>(list)->emplace_back(name, value);
        },
        &request.headers);
    return request;
}

void StandIn::respond(SoupServerMessage* message, const Reply& reply)
{
    soup_server_message_set_status(message, reply.status, nullptr);
    auto* headers = soup_server_message_get_response_headers(message);
    // Appending rather than replacing keeps repeated names, so a reply can carry two Set-Cookie
    // headers.
    for (auto& [name, value] : reply.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The copy lets `reply` be a temporary that is gone before libsoup has sent the body.
    soup_server_message_set_response(message, reply.contentType.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                     reply.body.size());
}

StandIn::StandIn(Options options) : options_(std::move(options))
{
    if (!isPlainHost(options_.host))
        throw std::invalid_argument("stand-in host must be a plain lower-case DNS name: " + options_.host);
    addHandler("GET", "/", [this](const Request&) { return homePage(); });
    // Pages whose recording guard answers in one way each: /guard/true serves guard-true.html.
    addHandler("GET", "/guard/*", [this](const Request& request) {
        const auto& name = request.captures.at(0);
        const auto page = options_.pagesFolder / ("guard-" + name + ".html");
        // The name becomes part of a file name, so only a to z passes: "true" leads to
        // guard-true.html, while "True" or "a.b" gets the 404 without the disk being touched. It
        // can't be empty, since "*" refuses an empty segment.
        const bool plainName = std::all_of(name.begin(), name.end(), [](char c) { return g_ascii_islower(c); });
        if (!plainName || !std::filesystem::is_regular_file(page))
            return Reply::text(404, "not found\n");
        return Reply::html(readFile(page));
    });
}

StandIn::~StandIn() { stop(); }

std::filesystem::path StandIn::defaultPagesFolder() { return PELLOMAR_STANDIN_PAGES; }

std::string StandIn::readPage(const std::string& name) { return readFile(defaultPagesFolder() / name); }

std::filesystem::path StandIn::certificatePath() const { return options_.dataFolder / certificateName; }

std::filesystem::path StandIn::keyPath() const { return options_.dataFolder / keyName; }

int StandIn::port() const { return port_; }

SoupServer* StandIn::soupServer() const { return server_.get(); }

std::string StandIn::origin() const
{
    std::string text = "https://" + options_.host;
    if (port_ != 443)
        text += ":" + std::to_string(port_);
    return text;
}

void StandIn::ensureCertificate()
{
    namespace fs = std::filesystem;
    if (g_mkdir_with_parents(options_.dataFolder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot create " + options_.dataFolder.string());
    // A complete pair is reused without being read, so a changed options_.host reaches the
    // certificate only once either file is deleted; one missing file makes both anew.
    if (fs::exists(certificatePath()) && fs::exists(keyPath()))
        return;

    // Written under temporary names and renamed key first, so a pair is never half made.
    auto certificateTemp = options_.dataFolder / "certificate.pem.new";
    auto keyTemp = options_.dataFolder / "key.pem.new";
    fs::remove(certificateTemp);
    fs::remove(keyTemp);
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The host is
    // repeated in subjectAltName because modern clients check names there and not in the CN; the
    // IP entry covers requests to 127.0.0.1.
    runOpenssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "825",
                "-keyout", keyTemp.string(), "-out", certificateTemp.string(), "-subj", "/CN=" + options_.host,
                "-addext", "subjectAltName=DNS:" + options_.host + ",IP:127.0.0.1"});
    ::chmod(keyTemp.c_str(), 0600);
    fs::rename(keyTemp, keyPath());
    fs::rename(certificateTemp, certificatePath());
}

void StandIn::start(int port)
{
    if (server_)
        throw std::logic_error("stand-in already started");
    if (port < 0 || port > 65535)
        throw std::invalid_argument("port out of range");
    ensureCertificate();
    if (!options_.requestLog.empty()) {
        // Each start empties the log of the run before.
        auto log = std::make_unique<std::ofstream>(options_.requestLog, std::ios::trunc);
        if (!*log)
            throw std::runtime_error("cannot write the request log " + options_.requestLog.string());
        std::lock_guard lock(mutex_);
        requestLog_ = std::move(log);
    }

    g_autoptr(GError) error = nullptr;
    auto certificate = GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_files(certificatePath().c_str(), keyPath().c_str(), &error));
    if (!certificate)
        throw std::runtime_error(std::string("cannot load the stand-in certificate: ") + error->message);

    auto server = GObjectRef<SoupServer>::adopt(soup_server_new("tls-certificate", certificate.get(), nullptr));
    // The null path makes this libsoup's default handler, leaving the choice by path to
    // dispatch(). `this` is passed as a bare pointer, so the server must be disconnected before
    // the object goes.
    soup_server_add_handler(
        server.get(), nullptr,
        [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
            Request request = requestHead(message);
            if (auto* body = soup_server_message_get_request_body(message)) {
                g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
                gsize size = 0;
                auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                // The size is passed along so that zero bytes in a body survive; GBytes may give a
                // null pointer when empty.
                request.body.assign(data ? data : "", size);
            }
            respond(message, static_cast<StandIn*>(self)->dispatch(request));
        },
        this, nullptr);

    // Both loopback families where the machine has them; "localhost" may resolve to either.
    auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS);
    if (!soup_server_listen_local(server.get(), port, options, &error)) {
        // A GError has to be null again before it is reused, and the disconnect drops whatever the
        // first attempt had opened before IPv4 is tried alone.
        g_clear_error(&error);
        soup_server_disconnect(server.get());
        options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY);
        if (!soup_server_listen_local(server.get(), port, options, &error))
            throw std::runtime_error(std::string("cannot listen: ") + error->message);
    }

    GSList* uris = soup_server_get_uris(server.get());
    // With port 0 the system picks a free port, so the real one is read back from the listening
    // server.
    port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : port;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    reaper_ = std::make_unique<IdleConnectionReaper>(server.get());
    // Assigned last, so a non-null server_ means that start() succeeded; after an exception above
    // it stays null and start() may be tried again.
    server_ = std::move(server);
}

void StandIn::stop()
{
    if (!server_)
        return;
    // The reaper was given a bare pointer to the server, so it goes first, while the server still
    // exists.
    reaper_.reset();
    soup_server_disconnect(server_.get());
    server_.reset();
}

void StandIn::addHandler(std::string method, std::string pathPattern, Handler handler)
{
    std::lock_guard lock(mutex_);
    // Duplicates aren't rejected: dispatch() searches from the newest route, so a later one
    // overrides an earlier one with the same pattern.
    routes_.push_back(Route{std::move(method), std::move(pathPattern), std::move(handler)});
}

std::vector<StandIn::Request> StandIn::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void StandIn::clearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool StandIn::matchPath(std::string_view pattern, std::string_view path, std::vector<std::string>* captures)
{
    if (path.empty() || path.front() != '/' || pattern.empty() || pattern.front() != '/')
        return false;
    auto want = segments(pattern);
    auto have = segments(path);
    std::vector<std::string> found;
    size_t i = 0;
    for (; i < want.size(); ++i) {
        if (want[i] == "**" && i + 1 == want.size()) {
            std::string rest;
            for (size_t j = i; j < have.size(); ++j)
                rest += (j > i ? "/" : "") + std::string(have[j]);
            found.push_back(rest);
            if (captures)
                *captures = std::move(found);
            return true;
        }
        if (i >= have.size())
            return false;
        if (want[i] == "*") {
            if (have[i].empty())
                return false;
            found.emplace_back(have[i]);
        } else if (want[i] != have[i]) {
            return false;
        }
    }
    if (i != have.size())
        return false;
    if (captures)
        *captures = std::move(found);
    return true;
}

StandIn::Reply StandIn::dispatch(Request& request)
{
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
            if (route->method == request.method && matchPath(route->pattern, request.path, &request.captures)) {
                // The handler is copied so that it can run after the lock is released; it may then
                // call requests() or addHandler() itself.
                handler = route->handler;
                break;
            }
        }
        // Recorded before the handler runs and even when no route matched, so requests answered
        // with 404 show up too.
        requests_.push_back(request);
    }
    log(request);
    if (!handler)
        return Reply::text(404, "not found\n");
    // Exceptions must not pass up through libsoup's C code; a page that can't be read, for
    // example, becomes a 500 with the reason as its text.
    try {
        return handler(request);
    } catch (const std::exception& failure) {
        return Reply::text(500, std::string(failure.what()) + "\n");
    }
}

StandIn::Reply StandIn::homePage() const
{
    // Read anew for each request, so an edited page shows without a restart.
    return Reply::html(readFile(options_.pagesFolder / "home.html"));
}

void StandIn::log(const Request& request) const
{
    if (options_.requestLog.empty())
        return;
    std::string line = request.method + " " + request.path;
    if (!request.query.empty())
        line += "?" + request.query;
    line += "\n";
    for (auto& [name, value] : request.headers) {
        // Cookies and credentials stay out of the log.
        bool secret = unicode::equalsIgnoringAsciiCase(name, "Cookie") || unicode::equalsIgnoringAsciiCase(name, "Authorization");
        line += "  " + name + ": " + (secret ? std::string("[redacted]") : value) + "\n";
    }
    // The line is built before locking, which keeps the lock short; dispatch() must have released
    // mutex_ by now.
    std::lock_guard lock(mutex_);
    if (requestLog_)
        *requestLog_ << line << std::flush; // whole, so that a reader following the file sees each request at once
}

} // namespace pellomar
