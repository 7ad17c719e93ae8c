#include "minutes/MinutesExchange.h"

#include "base/Log.h"
#include "base/async/AwaitAsync.h"
#include "base/async/Context.h"
#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/SerialQueue.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace pellomar {

namespace {

const Log log{"MinutesExchange"};

// The most read from a part's file at once, on the main thread.
constexpr std::size_t readChunkBytes = 64 * 1024;

void initialiseCurl()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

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

// Whether something came in on the socket since the main loop last looked.
bool readable(int fd)
{
    pollfd check{fd, POLLIN, 0};
    return ::poll(&check, 1, 0) == 1 && (check.revents & (POLLIN | POLLHUP | POLLERR));
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && g_ascii_strncasecmp(text.data(), prefix, length) == 0;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A proxy for curl: its URL ("" for a direct connection) and credentials.
struct Proxy {
    std::string url;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// One of GIO's proxy URIs ("direct://", "http://user:password@host:port", "socks5://host:port", ...) as curl
// takes it; none for a kind curl does not speak.
std::optional<Proxy> proxyFromURI(const char* uri)
{
    if (g_str_equal(uri, "direct://"))
        return Proxy{};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_HAS_PASSWORD, nullptr);
    if (!parsed)
        return std::nullopt;
    const std::string scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const int port = g_uri_get_port(parsed);
    // GIO resolves host names through a SOCKS5 proxy, and so does curl as "socks5h".
    const std::string kind = scheme == "socks" || scheme == "socks5" ? "socks5h" : scheme;
    std::optional<Proxy> proxy;
    if (host && *host &&
        (kind == "http" || kind == "https" || kind == "socks5h" || kind == "socks4" || kind == "socks4a")) {
        const std::string name = std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
        proxy = Proxy{kind + "://" + name + (port > 0 ? ":" + std::to_string(port) : std::string()), {}, {}};
        if (const char* user = g_uri_get_user(parsed))
            proxy->user = user;
        if (const char* password = g_uri_get_password(parsed))
            proxy->password = password;
    }
    g_uri_unref(parsed);
    return proxy;
}

// The first proxy of GIO's list for `url` that curl speaks; none when the resolver fails or offers none.
Task<std::optional<Proxy>> firstProxy(std::string url, CancellationToken token)
{
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    gchar** uris = nullptr;
    try {
        uris = co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_proxy_resolver_lookup_async(resolver, url.c_str(), cancellable, done, data);
            },
            g_proxy_resolver_lookup_finish, token);
    } catch (const GLibError&) {
        co_return std::nullopt;
    }
    std::optional<Proxy> proxy;
    for (gchar** uri = uris; uri && *uri && !proxy; ++uri)
        proxy = proxyFromURI(*uri);
    g_strfreev(uris);
    co_return proxy;
}

// The proxy for `url`, with credentials. GNOME's settings keep the proxy's user and password with the HTTP
// proxy only: an HTTPS URL whose proxy is that same proxy uses them too.
Task<std::optional<Proxy>> proxyFor(std::string url, CancellationToken token)
{
    auto proxy = co_await firstProxy(url, token);
    if (!proxy || proxy->url.empty() || proxy->user || !url.starts_with("https://"))
        co_return proxy;
    auto plain = co_await firstProxy("http://" + url.substr(8), token);
    if (plain && plain->url == proxy->url && plain->user)
        co_return plain;
    co_return proxy;
}

} // namespace

struct MinutesExchange::State : std::enable_shared_from_this<State> {
    CancellationSource attempt;
    std::chrono::seconds idle;
    DeploymentConfig config;
    RepeatingTimer deadline;
    GSource* idleTimer = nullptr;
    GSource* curlTimer = nullptr;
    std::map<curl_socket_t, GSource*> sockets;
    curl_socket_t acting = CURL_SOCKET_TIMEOUT; // the socket whose event curl is handling
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    Request request;
    std::int64_t offset = 0; // the next byte of the body that curl asks for
    curl_off_t received = 0;
    curl_off_t sent = 0;

    long headStatus = 0; // of the head being read
    std::vector<std::string> headLines;
    bool finalHead = false;
    bool repeatWithoutExpectation = false;
    bool wantBody = false;
    Answer answer;

    bool running = false;
    Continuation<bool> done;
    CancellationRegistration onCancel;

    State(std::chrono::seconds idle, const CancellationToken& caller, DeploymentConfig config)
        : attempt(caller), idle(idle), config(std::move(config))
    {
    }

    ~State() { end(); }

    // Something went out or came in.
    void touch()
    {
        if (idleTimer)
            g_source_set_ready_time(idleTimer, readyIn(idle));
    }

    // ---- curl's callbacks, all run inside curl_multi_socket_action on this context

    static std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* data)
    {
        auto* state = static_cast<State*>(data);
        const auto wanted = static_cast<std::int64_t>(std::min(size * count, readChunkBytes));
        const auto want = std::min(wanted, state->request.bodyBytes - state->offset);
        if (want <= 0)
            return 0;
        const ssize_t read = ::pread(state->request.body.get(), buffer, static_cast<std::size_t>(want), state->offset);
        if (read <= 0)
            return CURL_READFUNC_ABORT; // shorter than it measured: what was announced can never be sent
        state->offset += read;
        return static_cast<std::size_t>(read);
    }

    static int seekBody(void* data, curl_off_t offset, int origin)
    {
        auto* state = static_cast<State*>(data);
        if (origin != SEEK_SET || offset < 0 || offset > state->request.bodyBytes)
            return CURL_SEEKFUNC_FAIL;
        state->offset = offset;
        return CURL_SEEKFUNC_OK;
    }

    static int progress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
    {
        auto* state = static_cast<State*>(data);
        if (received != state->received || sent != state->sent) {
            state->received = received;
            state->sent = sent;
            state->touch();
        }
        return 0;
    }

    static std::size_t header(char* buffer, std::size_t size, std::size_t count, void* data)
    {
        auto* state = static_cast<State*>(data);
        const std::size_t length = size * count;
        state->touch();
        const std::string line(buffer, length);
        if (line.starts_with("HTTP/")) {
            const auto space = line.find(' ');
            state->headStatus = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
            state->headLines.clear();
            return length;
        }
        if (line != "\r\n" && line != "\n") {
            state->headLines.push_back(trimmed(line));
            return length;
        }
        if (state->headStatus < 200) {
            if (!state->interimInsteadOfGoAhead())
                return length;
            state->repeatWithoutExpectation = true;
            return 0;
        }
        return state->gotFinalHead() ? length : 0;
    }

    static std::size_t write(char* buffer, std::size_t size, std::size_t count, void* data)
    {
        auto* state = static_cast<State*>(data);
        const std::size_t length = size * count;
        if (!state->finalHead)
            return length; // the body of an answer curl acts on itself
        if (!state->wantBody)
            return 0;
        state->touch();
        const std::size_t room = state->request.bodyLimit + 1 - state->answer.body.size();
        state->answer.body.append(buffer, std::min(room, length));
        if (state->answer.body.size() > state->request.bodyLimit) {
            // One byte past the limit is enough to know the body is too long.
            state->answer.bodyRead = true;
            return 0;
        }
        return length;
    }

    // libcurl (7.88) may never let the body go after an interim answer other than 100 that came instead of the
    // go-ahead: such a request is given up on at once, to be sent again without the expectation.
    bool interimInsteadOfGoAhead() const
    {
        if (headStatus == 100 || headStatus == 101 || !request.body || !request.expectContinue || offset > 0)
            return false;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        return version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3;
    }

    std::optional<std::string> headerValue(const char* name) const
    {
        const std::string prefix = std::string(name) + ":";
        for (const auto& line : headLines)
            if (startsWithIgnoringCase(line, prefix.c_str()))
                return trimmed(line.substr(prefix.size()));
        return std::nullopt;
    }

    // The socket of the connection that carries the request: the one curl is reading the answer from, or the only
    // one it watches (curl tells its own only once the transfer is over).
    curl_socket_t connectionSocket() const
    {
        if (acting != CURL_SOCKET_TIMEOUT && sockets.contains(acting))
            return acting;
        return sockets.size() == 1 ? sockets.begin()->first : CURL_SOCKET_BAD;
    }

    // Whether the whole body had reached the peer now that the final answer's head is here.
    bool wholeBodyArrived() const
    {
        if (!request.body)
            return true;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (offset != request.bodyBytes || uploaded != request.bodyBytes)
            return false;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        if (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3)
            return true; // the stream's body went to its end
        // Over HTTP/1.x the connection is the part's own: bytes its peer has not acknowledged may never be read.
        const curl_socket_t socket = connectionSocket();
        int unacknowledged = 0;
        return socket != CURL_SOCKET_BAD && ::ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }

    // The final answer's head is complete; false ends the transfer.
    bool gotFinalHead()
    {
        finalHead = true;
        answer.status = headStatus;
        if (auto type = headerValue("Content-Type"))
            answer.mimeType = trimmed(type->substr(0, type->find(';')));
        answer.location = headerValue("Location");
        if (auto length = headerValue("Content-Length")) {
            char* end = nullptr;
            const long long value = std::strtoll(length->c_str(), &end, 10);
            if (!length->empty() && end && *end == '\0' && value >= 0)
                answer.announcedLength = value;
        }
        answer.wholeBodySent = wholeBodyArrived();
        wantBody = request.wantsBody && request.wantsBody(answer);
        // Otherwise nothing more is wanted of this exchange, whatever the server still sends or reads.
        return wantBody;
    }

    // ---- the transfer on this context

    static int socketChanged(CURL*, curl_socket_t socket, int what, void* data, void*)
    {
        auto* state = static_cast<State*>(data);
        auto found = state->sockets.find(socket);
        if (found != state->sockets.end()) {
            destroySource(found->second);
            state->sockets.erase(found);
        }
        if (what == CURL_POLL_REMOVE)
            return 0;
        int condition = G_IO_ERR | G_IO_HUP;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
            condition |= G_IO_IN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
            condition |= G_IO_OUT;
        GSource* source = g_unix_fd_source_new(socket, static_cast<GIOCondition>(condition));
        g_source_set_callback(
            source,
            G_SOURCE_FUNC(+[](gint fd, GIOCondition condition, gpointer data) -> gboolean {
                auto* state = static_cast<State*>(data);
                int events = 0;
                if (condition & G_IO_OUT)
                    events |= CURL_CSELECT_OUT;
                if (condition & G_IO_ERR)
                    events |= CURL_CSELECT_ERR;
                // What came in is read first: a server that answers and closes while the body still goes makes
                // the next write fail, and its answer must not be lost to that failure.
                if ((condition & (G_IO_IN | G_IO_HUP)) || ((events & CURL_CSELECT_OUT) && readable(fd))) {
                    state->act(fd, CURL_CSELECT_IN);
                    if (!events || !state->running || !state->sockets.contains(fd))
                        return G_SOURCE_CONTINUE;
                }
                state->act(fd, events);
                return G_SOURCE_CONTINUE;
            }),
            state, nullptr);
        g_source_attach(source, currentContext());
        state->sockets[socket] = source;
        return 0;
    }

    static int timerChanged(CURLM*, long milliseconds, void* data)
    {
        auto* state = static_cast<State*>(data);
        g_source_set_ready_time(state->curlTimer,
                                milliseconds < 0 ? -1 : readyIn(std::chrono::milliseconds(milliseconds)));
        return 0;
    }

    void act(curl_socket_t socket, int events)
    {
        const auto keep = shared_from_this();
        int still = 0;
        acting = socket;
        curl_multi_socket_action(multi, socket, events, &still);
        acting = CURL_SOCKET_TIMEOUT;
        collect();
    }

    void collect()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                finish(message->data.result);
        }
    }

    void finish(CURLcode code)
    {
        if (!running)
            return;
        running = false;
        destroySource(idleTimer);
        deadline.stop();
        // Once the head is here the answer stands; a body that broke off is told by bodyRead.
        if (finalHead && code == CURLE_OK && wantBody)
            answer.bodyRead = true;
        if (!finalHead && !attempt.isCancelled()) {
            long proxyStatus = 0;
            curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
            if (proxyStatus != 0 && proxyStatus / 100 != 2)
                log.error("The proxy refused the connection to the Minutes server with HTTP status {}", proxyStatus);
        }
        done.resume(finalHead);
    }

    void stop()
    {
        if (!running)
            return;
        running = false;
        destroySource(idleTimer);
        deadline.stop();
        done.resume(false);
    }

    void end()
    {
        onCancel.reset();
        deadline.stop();
        destroySource(idleTimer);
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        for (auto& [socket, source] : sockets)
            destroySource(source);
        sockets.clear();
        destroySource(curlTimer);
        if (easy)
            curl_easy_cleanup(std::exchange(easy, nullptr));
        if (multi)
            curl_multi_cleanup(std::exchange(multi, nullptr));
        if (headers)
            curl_slist_free_all(std::exchange(headers, nullptr));
    }

    bool configure(const Proxy& proxy)
    {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy)
            return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::socketChanged);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::timerChanged);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);

        CURL* e = easy;
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A host name lookup still under way when the exchange ends is left to finish on its own thread.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &State::progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(continueWait.count()));

        if (!config.devCertificatePath.empty()) {
            // The stand-in's certificate is the one trust of the application host, with nothing of the system's.
            GUri* uri = g_uri_parse(request.url.c_str(), G_URI_FLAGS_NONE, nullptr);
            const char* host = uri ? g_uri_get_host(uri) : nullptr;
            const bool ownHost = host && g_ascii_strcasecmp(host, config.appHost.c_str()) == 0;
            if (uri)
                g_uri_unref(uri);
            if (ownHost) {
                curl_easy_setopt(e, CURLOPT_CAINFO, config.devCertificatePath.c_str());
                curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
            }
        }

        curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!proxy.url.empty()) {
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
            curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (proxy.user)
                curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.user->c_str());
            if (proxy.password)
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password->c_str());
        }

        for (const auto& line : request.headers)
            headers = curl_slist_append(headers, line.c_str());
        if (request.body) {
            // Sent as an upload named POST: curl then asks for the go-ahead only over HTTP/1.x, where as a POST
            // it would wait for it over HTTP/2 too, a second for every part on fronts that never send it.
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodyBytes));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &State::readBody);
            curl_easy_setopt(e, CURLOPT_READDATA, this);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &State::seekBody);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
            // curl waits for the go-ahead over HTTP/1.x only.
            headers = curl_slist_append(headers, request.expectContinue ? "Expect: 100-continue" : "Expect:");
        } else if (request.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        return true;
    }

    Task<std::optional<Answer>> run()
    {
        touch();
        auto proxy = co_await proxyFor(request.url, attempt.token());
        if (attempt.isCancelled() || !proxy)
            co_return std::nullopt;
        if (!configure(*proxy))
            co_return std::nullopt;
        curlTimer = attachDeadline(
            +[](gpointer data) -> gboolean {
                static_cast<State*>(data)->act(CURL_SOCKET_TIMEOUT, 0);
                return G_SOURCE_CONTINUE;
            },
            this);
        const bool answered = co_await withContinuation<bool>([this](Continuation<bool> continuation) {
            done = std::move(continuation);
            running = true;
            std::weak_ptr<State> weak = weak_from_this();
            GMainContext* context = currentContext();
            onCancel = attempt.token().onCancel([weak, context] {
                // The transfer is ended on its own context.
                auto* keep = new std::weak_ptr<State>(weak);
                g_main_context_invoke_full(
                    context, G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock())
                            state->stop();
                        return G_SOURCE_REMOVE;
                    },
                    keep, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
            });
            if (attempt.isCancelled())
                stop();
            else if (curl_multi_add_handle(multi, easy) != CURLM_OK)
                finish(CURLE_FAILED_INIT);
        });
        if (!answered || attempt.isCancelled())
            co_return std::nullopt;
        co_return std::move(answer);
    }
};

MinutesExchange::MinutesExchange(std::chrono::seconds idle, std::chrono::nanoseconds total,
                                 const CancellationToken& caller, const DeploymentConfig& config)
    : state_(std::make_shared<State>(std::max(idle, std::chrono::seconds(1)), caller, config))
{
    initialiseCurl();
    state_->deadline = RepeatingTimer(currentContext(), total, [attempt = state_->attempt] { attempt.cancel(); });
    state_->idleTimer = attachDeadline(
        +[](gpointer data) -> gboolean {
            static_cast<State*>(data)->attempt.cancel();
            return G_SOURCE_CONTINUE;
        },
        state_.get());
}

bool MinutesExchange::repeatWithoutExpectation() const
{
    return state_->repeatWithoutExpectation;
}

MinutesExchange::~MinutesExchange()
{
    state_->end();
}

Task<std::optional<MinutesExchange::Answer>> MinutesExchange::send(Request request)
{
    state_->request = std::move(request);
    co_return co_await state_->run();
}

} // namespace pellomar
