/*
 * Runs a StandIn server inside the test process and talks to it over real HTTPS, checking its
 * routing, its record and log of requests, how it lets go of connections, its certificate pair and
 * the listing of received recordings. The fixture points the options at a temporary folder; a test
 * builds a StandIn from them, calls start(0) and passes requests through send(). That helper turns
 * the default main context until the answer arrives, so a test reads as straight-line code. Two
 * helpers read the kernel's tables under /proc, which ties the connection test to Linux.
 */
#include "MinutesRoutes.h"
#include "StandIn.h"

#include "base/GObjectRef.h"
#include "base/Json.h"
#include "support/MainContextWait.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

// This process's open descriptors.
int openDescriptors()
{
    // The distance from the begin iterator to a default-made end iterator is the number of
    // entries. The descriptor that the iteration itself holds on the folder is among them, so a
    // result is meant for comparison with another result of this function, not as an exact count.
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Sockets on `port` whose other end has closed while this end is still open.
int closeWaitSockets(int port)
{
    // Room for the colon, four hex digits and the terminator. Port 8080 gives ":1F90", upper case
    // and padded with zeros, which is how an address ends in the kernel's tables.
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port);
    int count = 0;
    // IPv4 and IPv6 sockets have separate tables. One that can't be opened yields no lines and
    // adds nothing to the count.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state;
            // In "0: 0100007F:1F90 0100007F:C350 08" the second column is the local end and the
            // fourth the state, here CLOSE_WAIT. Matching the local column picks the server's
            // ends, since the client's own sockets have the server's port in the remote column.
            fields >> slot >> localAddress >> remoteAddress >> state;
            if (localAddress.ends_with(local) && state == "08")
                ++count;
        }
    }
    return count;
}

// Returns the bytes unchanged. A file that can't be opened reads as an empty string instead of
// failing.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// SetUp fills in the options but makes no server, so a test can change the options first, or run
// several servers one after another over the same data folder.
class StandInTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The key is kept in this folder as key.pem, so servers made from the same options share
        // one certificate pair.
        options.dataFolder = folder / "data";
    }

    struct Response {
        // Stays 0 when the request failed. No HTTP answer has that status, so a caller's own check
        // fails too.
        int status = 0;
        std::string body;
    };

    // One HTTPS request that accepts exactly the stand-in's own certificate.
    Response send(StandIn& standIn, const char* method, const std::string& pathAndQuery, const std::string& body = {},
                  const std::string& cookie = {})
    {
        // A new session for each request, so no connection is reused between calls and the
        // client's end closes once the session is gone. The test that counts descriptors depends
        // on this.
        auto session = GObjectRef<SoupSession>::adopt(soup_session_new());
        auto message = GObjectRef<SoupMessage>::adopt(
            soup_message_new(method, (standIn.origin() + pathAndQuery).c_str()));
        // Without a body no Content-Type is set either. g_bytes_new copies the data, so the
        // message doesn't depend on the caller's string.
        if (!body.empty()) {
            g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
            soup_message_set_request_body_from_bytes(message.get(), "application/octet-stream", bytes);
        }
        soup_message_headers_append(soup_message_get_request_headers(message.get()), "X-Test", "yes");
        if (!cookie.empty())
            soup_message_headers_append(soup_message_get_request_headers(message.get()), "Cookie", cookie.c_str());

        g_autoptr(GError) error = nullptr;
        auto expected = GObjectRef<GTlsCertificate>::adopt(
            g_tls_certificate_new_from_file(standIn.certificatePath().c_str(), &error));
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns a Response.
        EXPECT_TRUE(expected) << (error ? error->message : "");
        // The signal is raised when the usual checks reject the peer's certificate, and returning
        // TRUE lets the handshake go on. The unary plus turns the lambda into a plain function
        // pointer, which the cast in G_CALLBACK needs. The user data is a borrowed pointer; it
        // stays valid because the certificate is held until send() returns.
        g_signal_connect(message.get(), "accept-certificate",
                         G_CALLBACK(+[](SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags,
                                        GTlsCertificate* expected) -> gboolean {
                             return g_tls_certificate_is_same(peer, expected);
                         }),
                         expected.get());

        // Lives on the stack of send() and is written by the callback, so send() must not return
        // before done is set.
        struct Outcome {
            bool done = false;
            GBytes* bytes = nullptr;
            GError* error = nullptr;
        } outcome;
        soup_session_send_and_read_async(
            session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& outcome = *static_cast<Outcome*>(data);
                // Gives either the bytes or an error. Whichever is set belongs to this code and is
                // released further down.
                outcome.bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &outcome.error);
                outcome.done = true;
            },
            &outcome);
        // Bounded: a stalled server fails the test instead of hanging it; the session is then aborted.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Iterates without blocking and sleeps a millisecond when nothing was ready. A blocking
        // iteration could sleep past the deadline if no event came.
        while (!outcome.done && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(1000);
        if (!outcome.done) {
            // The abort makes the pending operation end with an error, so the callback still runs.
            // Waiting for it here keeps the callback from writing to an Outcome that no longer
            // exists.
            soup_session_abort(session.get());
            while (!outcome.done)
                g_main_context_iteration(nullptr, TRUE);
            ADD_FAILURE() << "no answer from the stand-in";
        }

        Response response;
        if (outcome.error) {
            ADD_FAILURE() << outcome.error->message;
            g_error_free(outcome.error);
        } else {
            response.status = soup_message_get_status(message.get());
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(outcome.bytes, &size));
            // The data pointer of an empty GBytes may be null, which must not reach assign(); ""
            // with size 0 gives the empty body.
            response.body.assign(data ? data : "", size);
        }
        if (outcome.bytes)
            g_bytes_unref(outcome.bytes);
        return response;
    }

    TemporaryFolder folder{"pellomar-standin"};
    StandIn::Options options;
};

// matchPath is static, so no server is started. One star takes exactly one segment that isn't
// empty: "P-1" matches, a bare trailing slash doesn't. Two stars take the rest, slashes included:
// "a/b/c.txt" is one capture, and "/files" itself matches with one empty capture.
TEST_F(StandInTest, PathPatterns)
{
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
        std::vector<std::string> captures;
    };
    const Case cases[] = {
        {"/", "/", true, {}},
        {"/", "/x", false, {}},
        {"/api/projects", "/api/projects", true, {}},
        {"/api/projects", "/api/projects/", false, {}},
        {"/api/projects/*", "/api/projects/P-1", true, {"P-1"}},
        {"/api/projects/*", "/api/projects/", false, {}},
        {"/api/projects/*/minutes", "/api/projects/P-1/minutes", true, {"P-1"}},
        {"/api/projects/*/minutes", "/api/projects/P-1/notes", false, {}},
        {"/api/projects/*/minutes", "/api/projects/P-1/minutes/2", false, {}},
        {"/files/**", "/files/a/b/c.txt", true, {"a/b/c.txt"}},
        {"/files/**", "/files", true, {""}},
        {"/files/**", "/other/a", false, {}},
        {"/", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
        std::vector<std::string> captures;
        EXPECT_EQ(StandIn::matchPath(c.pattern, c.path, &captures), c.matches);
        // The captures are compared for matching rows alone; what is left in them after a mismatch
        // is not laid down here.
        if (c.matches) {
            EXPECT_EQ(captures, c.captures);
        }
    }
}

TEST_F(StandInTest, RoutesRequestsAndRecordsThem)
{
    StandIn standIn(options);
    // Port 0 lets the system pick a free port, which port() reports afterwards, so tests running
    // side by side don't collide.
    standIn.start(0);
    ASSERT_GT(standIn.port(), 0);
    EXPECT_EQ(standIn.origin(), "https://localhost:" + std::to_string(standIn.port()));

    // The reply repeats the capture and the body's size, so "P-7" and 7 in the answer show that
    // both reached the handler.
    standIn.addHandler("POST", "/api/projects/*/minutes", [](const StandIn::Request& request) {
        auto reply = StandIn::Reply::json(201, "{\"project\":\"" + request.captures.at(0) + "\",\"bytes\":" +
                                                   std::to_string(request.body.size()) + "}");
        return reply;
    });
    standIn.addHandler("GET", "/broken", [](const StandIn::Request&) -> StandIn::Reply {
        // An exception from a handler becomes a 500 answer with the exception's text and a newline
        // as its body.
        throw std::runtime_error("scripted failure");
    });
    // A later handler for the same requests replaces the home page.
    standIn.addHandler("GET", "/", [](const StandIn::Request&) { return StandIn::Reply::text(200, "replaced"); });

    // The explicit length keeps the zero byte at the front. Built from the literal alone, the
    // string would end there and be empty.
    auto posted = send(standIn, "POST", "/api/projects/P-7/minutes?part=2", std::string("\0\1audio", 7));
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "{\"project\":\"P-7\",\"bytes\":7}");
    EXPECT_EQ(send(standIn, "GET", "/").body, "replaced");
    EXPECT_EQ(send(standIn, "GET", "/missing").status, 404);
    auto broken = send(standIn, "GET", "/broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "scripted failure\n");
    // The same path with another method is not the handler's.
    EXPECT_EQ(send(standIn, "GET", "/api/projects/P-7/minutes").status, 404);

    // Requests are recorded in the order sent, with or without a handler: the POST, "/",
    // "/missing", "/broken" and the GET of the minutes. The indices 0 and 2 below depend on that
    // order. The question mark belongs to neither path nor query.
    auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/projects/P-7/minutes");
    EXPECT_EQ(requests[0].query, "part=2");
    EXPECT_EQ(requests[0].body, std::string("\0\1audio", 7));
    // Sent as "X-Test"; the lookup ignores case, as HTTP header names require.
    EXPECT_EQ(requests[0].header("x-TEST"), "yes");
    EXPECT_EQ(requests[0].captures, std::vector<std::string>{"P-7"});
    EXPECT_EQ(requests[2].path, "/missing");
    EXPECT_EQ(requests[2].query, "");
    standIn.clearRequests();
    EXPECT_TRUE(standIn.requests().empty());
}

// The request log is a file made anew at each start: each request's line and headers, with the cookie that
// carries the sign-in left out.
TEST_F(StandInTest, LogsRequestsToItsFileWithoutTheirCookies)
{
    const fs::path log = folder / "requests.log";
    // The temporary stream closes at the end of the statement, so the old line is on disk before
    // the server opens the file.
    std::ofstream(log) << "an earlier run's request\n";
    options.requestLog = log;
    StandIn standIn(options);
    standIn.start(0);
    EXPECT_EQ(readFile(log), "") << "made anew at the start";
    EXPECT_EQ(send(standIn, "GET", "/missing?x=1", {}, "CF_Authorization=secret-token").status, 404);
    // The server is still running here, so the entry must have reached the file by the time the
    // answer is in.
    const std::string logged = readFile(log);
    EXPECT_TRUE(logged.starts_with("GET /missing?x=1\n")) << logged;
    EXPECT_NE(logged.find("\n  X-Test: yes\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("\n  Cookie: [redacted]\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
}

// Clients that close their keep-alive connections between requests, as a browser does: the stand-in closes its
// side too and is back to the descriptors it started with (each one kept would add up to the usual limit of
// 1,024 after about a thousand requests, page loads included).
TEST_F(StandInTest, LetsGoOfConnectionsItsClientsClosed)
{
    StandIn standIn(options);
    standIn.start(0);
    // A first request sets up what every later one shares (the TLS library, resolver threads).
    ASSERT_EQ(send(standIn, "GET", "/missing").status, 404);
    // The baseline is taken after the first connection has gone. Counted earlier, it could include
    // that connection and so hide one kept later.
    pumpUntil([&] { return closeWaitSockets(standIn.port()) == 0; }, std::chrono::seconds(2));
    const int before = openDescriptors();
    // One connection per request: a single descriptor kept each time would end about 100 above the
    // baseline.
    for (int request = 0; request < 100; ++request)
        ASSERT_EQ(send(standIn, "GET", "/missing").status, 404);
    // The server's ends may close some time after the last answer, hence the wait. Its result
    // isn't used, because the two expectations below report the actual numbers.
    pumpUntil([&] { return closeWaitSockets(standIn.port()) == 0 && openDescriptors() <= before; },
              std::chrono::seconds(20));
    EXPECT_EQ(closeWaitSockets(standIn.port()), 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(StandInTest, HomePageComesFromThePagesFolder)
{
    StandIn standIn(options);
    standIn.start(0);
    auto home = send(standIn, "GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.body, readFile(StandIn::defaultPagesFolder() / "home.html"));
    // Two empty strings would be equal as well, so the body must also hold some text of the page.
    EXPECT_NE(home.body.find("location.origin"), std::string::npos);
}

TEST_F(StandInTest, CertificateIsMadeOnceAndReused)
{
    std::string first;
    {
        // The inner scope ends this server before the next one opens the same folder.
        StandIn standIn(options);
        standIn.start(0);
        first = readFile(standIn.certificatePath());
        ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
        // Masked to the permission bits, the mode must be 0600: the owner may read and write the
        // key, others nothing.
        EXPECT_EQ(fs::status(standIn.keyPath()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        StandIn standIn(options);
        standIn.start(0);
        // Equal bytes show that the pair was read back from the folder. The request after it shows
        // that the kept key still fits the certificate.
        EXPECT_EQ(readFile(standIn.certificatePath()), first);
        EXPECT_EQ(send(standIn, "GET", "/missing").status, 404);
    }
    // A pair that lost its key is made anew, so the server never runs with a mismatched pair.
    fs::remove(options.dataFolder / "key.pem");
    StandIn standIn(options);
    standIn.start(0);
    EXPECT_NE(readFile(standIn.certificatePath()), first);
    EXPECT_EQ(send(standIn, "GET", "/missing").status, 404);
}

// What the page "Received" lists: the parts sent to one note make one take, under its project, newest take first;
// each part is served as the audio it was.
TEST_F(StandInTest, ReceivedListsTheTakesOfEachProjectAndServesTheirParts)
{
    StandIn standIn(options);
    standIn.start(0);
    MinutesRoutes routes(standIn, folder / "parts");
    // The token is made for this server's origin, which contains the port chosen at the start, so
    // it can't be built before start().
    const std::string cookie = std::string(MinutesRoutes::cookieName) + "=" +
                               MinutesRoutes::accessToken(standIn.origin(), "developer", 4102444800);
    // Ends in "bytes=", so a call appends the size first and other parameters after it, as in
    // "4&duration=2".
    const std::string recordings = "/api/projects/P-2/minutes/recordings?name=meeting-2024-05-01.m4a&bytes=";

    EXPECT_EQ(send(standIn, "GET", "/api/session").body, R"({"signedIn":false,"user":null})");
    EXPECT_EQ(send(standIn, "GET", "/api/session", {}, cookie).body, R"({"signedIn":true,"user":"developer"})");

    // A take of two parts (the second sent to the note the first made), then a take of one part and no duration.
    EXPECT_EQ(send(standIn, "POST", recordings + "4&duration=2&clientRecordingId=a", "abcd", cookie).status, 201);
    // The ids are written out here and not read from the answers. The first upload makes note-1
    // and rec-1, this one adds rec-2 to the same note, and the next take becomes note-3 with
    // rec-3.
    EXPECT_EQ(send(standIn, "POST", recordings + "3&duration=1&clientRecordingId=a-p2&noteId=note-1", "efg", cookie).status,
              201);
    EXPECT_EQ(send(standIn, "POST", "/api/projects/P-1/minutes/recordings?name=x.m4a&title=Site%20visit", "h", cookie)
                  .status,
              201);
    // Not signed in: sent to the gateway, and nothing held.
    send(standIn, "POST", recordings + "1&duration=1", "i");
    // The upload without a cookie counts among the uploads but not among the held parts: 4 against
    // 3.
    EXPECT_EQ(routes.uploads().size(), 4u);
    EXPECT_EQ(routes.held().size(), 3u);

    const auto received = json::parse(send(standIn, "GET", "/api/received").body, 1 << 20);
    ASSERT_TRUE(received);
    // The sums of a take come from its parts: 4 + 3 = 7 bytes and 2 + 1 = 3 seconds. A missing
    // duration is null for the part but counts as 0.0 in the sum. A project without takes is still
    // listed, with an empty list.
    const Json expected = Json::parse(R"json({"projects": [
        {"code": "P-1", "name": "Harbour House", "takes": [
            {"noteId": "note-3", "name": "x.m4a", "title": "Site visit", "parts": [
                {"recordingId": "rec-3", "bytes": 1, "durationSeconds": null, "url": "/received/parts/rec-3.m4a"}],
             "bytes": 1, "durationSeconds": 0.0}]},
        {"code": "P-2", "name": "Kingsgate Primary School: New Sports Hall, Library and Landscaped Courtyard (Phase 2)",
         "takes": [
            {"noteId": "note-1", "name": "meeting-2024-05-01.m4a", "title": null, "parts": [
                {"recordingId": "rec-1", "bytes": 4, "durationSeconds": 2.0, "url": "/received/parts/rec-1.m4a"},
                {"recordingId": "rec-2", "bytes": 3, "durationSeconds": 1.0, "url": "/received/parts/rec-2.m4a"}],
             "bytes": 7, "durationSeconds": 3.0}]},
        {"code": "P-3", "name": "Café Lumière, Rue de l’Église", "takes": []}]})json");
    EXPECT_EQ(*received.value, expected) << received.value->dump(2);

    auto part = send(standIn, "GET", "/received/parts/rec-2.m4a");
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(part.body, "efg");
    // An unknown recording and a known one without its ".m4a" ending are both refused.
    for (const char* missing : {"/received/parts/rec-9.m4a", "/received/parts/rec-2"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(send(standIn, "GET", missing).status, 404);
    }
    EXPECT_NE(send(standIn, "GET", "/received").body.find("/api/received"), std::string::npos);
    EXPECT_EQ(json::parse(send(standIn, "GET", "/api/projects").body, 1 << 20).value->at("projects").size(),
              MinutesRoutes::projects().size());
}

// The hosts tried are empty, in upper case, with a space, with a slash and equals sign, and with a
// leading hyphen. The constructor itself throws, so start() isn't reached.
TEST_F(StandInTest, RefusesAHostThatIsNotAPlainName)
{
    for (const char* host : {"", "Local", "a b", "/CN=evil", "-x"}) {
        SCOPED_TRACE(host);
        options.host = host;
        EXPECT_THROW(StandIn{options}, std::invalid_argument);
    }
}

} // namespace
} // namespace pellomar
