#include "minutes/MinutesUpload.h"

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "base/Log.h"
#include "base/async/Errors.h"
#include "minutes/MinutesExchange.h"
#include "support/FakeCookieSource.h"
#include "support/LoopGapMeter.h"
#include "support/MainLoopPump.h"
#include "support/NginxFront.h"
#include "support/PartServerPeer.h"
#include "support/PrivateDesktopSession.h"
#include "support/TinyProxyPeer.h"
#include "support/TemporaryFolder.h"
#include "vocabulary/MinutesBridgeError.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = MinutesUploadResult;
using Status = MinutesUpload::FirstPartStatus;
using Script = MinutesRoutes::Script;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Result server(std::int64_t status)
{
    return Result::failed("server", status, "The recording was not confirmed. Try again.");
}

// The stand-in on loopback HTTPS (its certificate trusted explicitly, for its host only), its Minutes routes, a
// signed-in owner in a fake cookie store, and a take of that owner in project A1.
class MinutesUploadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { certificateFolder = new TemporaryFolder("pellomar-upload-cert"); }
    static void TearDownTestSuite()
    {
        delete certificateFolder;
        certificateFolder = nullptr;
    }

    MinutesUploadTest()
    {
        standIn = std::make_unique<StandIn>(StandIn::Options{certificateFolder->path(), "localhost", StandIn::defaultPagesFolder()});
        standIn->start(0);
        routes = std::make_unique<MinutesRoutes>(*standIn, folder / "received");

        config.appHost = "localhost";
        config.appPort = standIn->port();
        config.devCertificatePath = standIn->certificatePath();
        signIn("alice");
        take = MinutesTake(*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "c0ffee00-0000-4000-8000-000000000001",
                           "A1", std::nullopt, "2024-07-01", pump.clock().now(), ownerOf("alice"));
    }
    ~MinutesUploadTest() override
    {
        routes.reset();
        standIn.reset();
    }

    std::string token(const std::string& user) { return testcookies::token("https://gateway.test", user, pump.clock().now() + 1h); }
    void signIn(const std::string& user)
    {
        cookies->set({testcookies::authorization("localhost", token(user)), HttpCookie{"theme", "dark", "localhost", "/", {}, false, true}});
    }
    std::string ownerOf(const std::string& user)
    {
        return *MinutesUpload::ownerFor({testcookies::authorization("localhost", token(user))}, pump.clock().now());
    }

    MinutesUpload uploader(MinutesUpload::Options options = {}) { return MinutesUpload(config, cookies, options, pump.clock()); }
    ToolsBridgePolicy::MinutesEndpoint peerEndpoint(const PartServerPeer& peer);

    // nginx before the stand-in, in a folder of its own.
    NginxFront::Options frontOptions(bool http2, const std::string& maxBody, bool basicAuth = false)
    {
        return {.folder = folder / ("nginx-" + std::to_string(++fronts)),
                .certificate = standIn->certificatePath(),
                .key = standIn->keyPath(),
                .backendPort = standIn->port(),
                .http2 = http2,
                .maxBodySize = maxBody,
                .basicAuth = basicAuth};
    }
    // The recordings endpoint as reached through `nginx`.
    ToolsBridgePolicy::MinutesEndpoint frontEndpoint(const NginxFront& nginx)
    {
        config.appPort = nginx.port();
        auto parsed = ToolsBridgePolicy::minutesEndpoint(
            config, "https://localhost:" + std::to_string(nginx.port()) + "/api/projects/A1/minutes/recordings");
        if (!parsed)
            throw std::logic_error("front endpoint refused");
        return *parsed;
    }

    // A part file with recognisable bytes; a very large one is sparse (zeros) so it costs no disk writes.
    MinutesUpload::Segment part(std::int64_t number, std::int64_t bytes, double duration)
    {
        const auto path = folder / ("segment-" + std::to_string(number) + ".m4a");
        if (bytes > 0 && bytes <= 8'000'000) {
            std::string content(static_cast<std::size_t>(bytes), '\0');
            for (std::size_t i = 0; i < content.size(); ++i)
                content[i] = static_cast<char>('a' + i % 26);
            std::ofstream(path, std::ios::binary) << content;
        } else {
            std::ofstream(path, std::ios::binary).close();
            if (bytes > 0)
                fs::resize_file(path, static_cast<std::uintmax_t>(bytes));
        }
        return MinutesUpload::Segment{path, number, bytes, duration};
    }

    ToolsBridgePolicy::MinutesEndpoint endpoint(const std::string& query = "")
    {
        auto parsed = ToolsBridgePolicy::minutesEndpoint(config, standIn->origin() + "/api/projects/A1/minutes/recordings" + query);
        if (!parsed)
            throw std::logic_error("test endpoint refused");
        return *parsed;
    }

    template <class T>
    T run(Task<T> task)
    {
        return pump.run(std::move(task));
    }

    // Runs `task` and then the loop a little longer (what an exchange leaves behind runs there), noting the
    // longest time the main loop went without running its sources, and how long the call took.
    struct Measured {
        Result result;
        std::chrono::milliseconds longestGap;
        std::chrono::milliseconds took;
    };
    Measured measure(Task<Result> task, const std::string& what)
    {
        LoopGapMeter meter(pump.context());
        const auto started = std::chrono::steady_clock::now();
        Result result = run(std::move(task));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until)
            g_main_context_iteration(pump.context(), TRUE); // the meter's source wakes it
        const auto gap = meter.longest();
        std::cout << "[ loop gap ] " << what << ": " << gap.count() << " ms (call took " << took.count() << " ms)\n";
        return {std::move(result), gap, took};
    }
    // Far above what the loop needs between two of its sources on a busy machine, far below an exchange that
    // holds it until the server lets go.
    static constexpr std::chrono::milliseconds loopHeldAtMost{1'500};

    static inline TemporaryFolder* certificateFolder = nullptr;
    MainLoopPump pump;
    TemporaryFolder folder{"pellomar-upload"};
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<MinutesRoutes> routes;
    DeploymentConfig config;
    std::shared_ptr<FakeCookieSource> cookies = std::make_shared<FakeCookieSource>();
    MinutesTake take;
    int fronts = 0;
};

TEST_F(MinutesUploadTest, FirstPartArrivesExactlyAsBuilt)
{
    take.targetNoteId = "note_7";
    const auto segment = part(1, 1000, 12.5);
    // The page's title holds "+", "&", "=" and "#": each stays inside the one title value.
    const auto result = run(uploader().sendFirst(segment, take, endpoint("?title=Q3%20+%20review%20%26%20plan%20%3D%20%231")));
    EXPECT_EQ(result, Result::confirmed("rec-1"));

    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& received = uploads[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, "/api/projects/A1/minutes/recordings");
    EXPECT_EQ(received.query, "title=Q3%20%2B%20review%20%26%20plan%20%3D%20%231&name=meeting-2024-07-01.m4a&bytes=1000"
                              "&duration=13&noteDate=2024-07-01&clientRecordingId=c0ffee00-0000-4000-8000-000000000001"
                              "&noteId=note_7");
    const StandIn::HeaderList expectedHeaders = {
        {"Host", "localhost:" + std::to_string(standIn->port())},
        {"Accept-Encoding", "deflate, gzip, br, zstd"},
        {"Accept", "application/json"},
        {"Cookie", "CF_Authorization=" + token("alice") + "; theme=dark"},
        {"Origin", standIn->origin()},
        {"Content-Type", "audio/mp4"},
        {"Expect", "100-continue"},
        {"Content-Length", "1000"},
    };
    EXPECT_EQ(received.headers, expectedHeaders);
    EXPECT_TRUE(received.complete);
    EXPECT_EQ(readFile(received.file), readFile(segment.url));
}

TEST_F(MinutesUploadTest, QueryOfEachKindOfPart)
{
    const std::string id = take.clientRecordingId;
    struct Case {
        const char* what;
        std::function<Task<Result>(const MinutesUpload&, MinutesUpload::Segment)> send;
        std::int64_t number;
        double duration;
        std::string query;
    };
    const std::string a190(190, 'a');
    const Case cases[] = {
        {"first part without a title", [&](auto& u, auto s) { return u.sendFirst(s, take, endpoint()); }, 1, 12.4,
         "name=meeting-2024-07-01.m4a&bytes=2048&duration=12&noteDate=2024-07-01&clientRecordingId=" + id},
        {"continuation", [&](auto& u, auto s) { return u.sendContinuation(s, take, "note_9"); }, 2, 0.5,
         "name=meeting-2024-07-01.m4a&bytes=2048&duration=1&noteDate=2024-07-01&clientRecordingId=" + id +
             "-p2&noteId=note_9"},
        {"own minutes of a blank title", [&](auto& u, auto s) { return u.sendAsOwnMinutes(s, take, "  \n "); }, 3, 60,
         "title=Meeting%20minutes%20%28part%203%29&name=meeting-2024-07-01.m4a&bytes=2048&duration=60"
         "&noteDate=2024-07-01&clientRecordingId=" + id + "-p3-own"},
        {"own minutes of no title", [&](auto& u, auto s) { return u.sendAsOwnMinutes(s, take, std::nullopt); }, 12, 1,
         "title=Meeting%20minutes%20%28part%2012%29&name=meeting-2024-07-01.m4a&bytes=2048&duration=1"
         "&noteDate=2024-07-01&clientRecordingId=" + id + "-p12-own"},
        {"own minutes keep a title's &, = and #", [&](auto& u, auto s) { return u.sendAsOwnMinutes(s, take, " a&b=c#d "); },
         2, 1,
         "title=a%26b%3Dc%23d%20%28part%202%29&name=meeting-2024-07-01.m4a&bytes=2048&duration=1"
         "&noteDate=2024-07-01&clientRecordingId=" + id + "-p2-own"},
        // " (part 2)" leaves 191 UTF-16 units: 190 + a surrogate pair is one too many, so the pair goes whole.
        {"title cut before a surrogate pair",
         [&](auto& u, auto s) { return u.sendAsOwnMinutes(s, take, a190 + "\xF0\x9F\x98\x80"); }, 2, 1,
         "title=" + a190 + "%20%28part%202%29&name=meeting-2024-07-01.m4a&bytes=2048&duration=1"
         "&noteDate=2024-07-01&clientRecordingId=" + id + "-p2-own"},
        {"a surrogate pair that fits is kept",
         [&](auto& u, auto s) { return u.sendAsOwnMinutes(s, take, a190.substr(1) + "\xF0\x9F\x98\x80"); }, 2, 1,
         "title=" + a190.substr(1) + "%F0%9F%98%80%20%28part%202%29&name=meeting-2024-07-01.m4a&bytes=2048&duration=1"
         "&noteDate=2024-07-01&clientRecordingId=" + id + "-p2-own"},
    };
    const auto upload = uploader();
    for (const Case& c : cases) {
        EXPECT_TRUE(run(c.send(upload, part(c.number, 2048, c.duration))).isConfirmed()) << c.what;
        const auto uploads = routes->uploads();
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back().path, "/api/projects/A1/minutes/recordings") << c.what;
        EXPECT_EQ(uploads.back().query, c.query) << c.what;
    }
}

TEST_F(MinutesUploadTest, OwnMinutesTitlesStayWithin200UTF16Units)
{
    const std::string flags = "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7"; // one character of four UTF-16 units
    std::string longTitle;
    for (int i = 0; i < 60; ++i)
        longTitle += flags;
    const auto title = MinutesUpload::ownMinutesTitle(longTitle, 99'999'999);
    // 200 - 16 units of suffix leaves 184: exactly 46 whole flags.
    EXPECT_EQ(title, longTitle.substr(0, 46 * flags.size()) + " (part 99999999)");
    EXPECT_EQ(unicode::utf16Length(title), 200u);
    // " (part 2)" leaves 191: 47 flags, and the 48th goes whole although half of it would fit.
    EXPECT_EQ(MinutesUpload::ownMinutesTitle(longTitle, 2), longTitle.substr(0, 47 * flags.size()) + " (part 2)");
}

TEST_F(MinutesUploadTest, PartsOutsideTheLimitsAreRefusedWithoutARequest)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::int64_t number;
        std::int64_t bytes;
        double duration;
        Result expected;
    };
    const Case cases[] = {
        {"one byte over 50,000,000", 1, 50'000'001, 60, Result::tooLarge()},
        {"no bytes", 1, 0, 60, Result::noAudio()},
        {"negative size", 1, -1, 60, Result::noAudio()},
        {"no duration", 1, 2048, 0, Result::noAudio()},
        {"negative duration", 1, 2048, -3, Result::noAudio()},
        {"over eight hours", 1, 2048, 28'800.001, Result::noAudio()},
        {"duration not a number", 1, 2048, nan, Result::noAudio()},
        {"first part that is not part 1", 2, 2048, 60, Result::noAudio()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(uploader().sendFirst(part(c.number, c.bytes, c.duration), take, endpoint())), c.expected) << c.what;
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_EQ(cookies->reads(), 0); // refused before even the owner is looked up
}

// A part file that no longer holds what was measured can never be sent: it is handed back as unreadable (which
// asks the owner to act), not reported as a network failure that would be retried for ever.
TEST_F(MinutesUploadTest, APartThatChangedSinceItWasMeasuredIsUnreadable)
{
    MinutesUpload::Segment grown = part(1, 2048, 60);
    grown.bytes = 2047;
    MinutesUpload::Segment gone = part(1, 2048, 60);
    gone.url = folder / "missing.m4a";
    MinutesUpload::Segment fifo = part(1, 2048, 60);
    fifo.url = folder / "fifo.m4a";
    ASSERT_EQ(::mkfifo(fifo.url.c_str(), 0600), 0);
    // A writer that comes after a while ends an open that blocks on the FIFO, so that fault fails the test
    // instead of hanging it.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, unblocked = false;
    std::thread unblocker([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return finished; })) {
            ::close(::open(fifo.url.c_str(), O_WRONLY | O_NONBLOCK));
            unblocked = true;
        }
    });
    for (const MinutesUpload::Segment& segment : {grown, gone, fifo}) {
        const Result result = run(uploader().sendFirst(segment, take, endpoint()));
        EXPECT_EQ(result, Result::noAudio()) << result;
        EXPECT_TRUE(result.requiresOwnerAction());
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    unblocker.join();
    EXPECT_FALSE(unblocked) << "the part's open waited for a writer";
    EXPECT_TRUE(routes->uploads().empty());
}

TEST_F(MinutesUploadTest, LargestPartAndLongestDurationAreSent)
{
    const auto result = run(uploader().sendFirst(part(1, 50'000'000, 28'800), take, endpoint()));
    EXPECT_TRUE(result.isConfirmed()) << result;
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].bodyBytes, 50'000'000u);
    EXPECT_NE(uploads[0].query.find("&bytes=50000000&duration=28800&"), std::string::npos);
}

TEST_F(MinutesUploadTest, RequestsThatCannotBeFormedThrow)
{
    auto expectInvalid = [&](Task<Result> task, const char* what) {
        try {
            run(std::move(task));
            ADD_FAILURE() << what << ": no error";
        } catch (const MinutesBridgeError& error) {
            EXPECT_EQ(error.kind(), MinutesBridgeError::Kind::invalid) << what;
        }
    };
    auto otherProject = take;
    otherProject.projectCode = "B2";
    expectInvalid(uploader().sendFirst(part(1, 10, 1), otherProject, endpoint()), "endpoint of another project");
    auto badCode = take;
    badCode.projectCode = "A1/../B2";
    expectInvalid(uploader().sendContinuation(part(2, 10, 1), badCode, "note_1"), "continuation of a bad code");
    expectInvalid(uploader().sendAsOwnMinutes(part(2, 10, 1), badCode, "t"), "own minutes of a bad code");
    EXPECT_TRUE(routes->uploads().empty());
}

TEST_F(MinutesUploadTest, OwnerChangeSendsNothing)
{
    for (const char* user : {"bob", ""}) {
        if (*user)
            signIn(user);
        else
            cookies->set({});
        EXPECT_EQ(run(uploader().sendFirst(part(1, 1000, 10), take, endpoint())), Result::auth(401)) << user;
        EXPECT_EQ(run(uploader().sendContinuation(part(2, 1000, 10), take, "note_1")), Result::auth(401)) << user;
        EXPECT_EQ(run(uploader().pollFirstPart("rec-1", take)), Status::waiting()) << user;
    }
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(routes->polls().empty());
    EXPECT_TRUE(standIn->requests().empty());
}

TEST_F(MinutesUploadTest, RepliesAreClassifiedAndRedirectsNeverFollowed)
{
    const std::string login = standIn->origin() + "/cdn-cgi/access/login?redirect_url=%2Fapi";
    const std::string big = R"({"recording":{"id":"rec-1"},"pad":")" + std::string(70'000, 'x') + R"("})";
    struct Case {
        const char* what;
        Script script;
        Result expected;
    };
    const Case cases[] = {
        {"302 to the gateway's login", Script::redirect(302, login), Result::auth(302)},
        {"302 elsewhere", Script::redirect(302, "/somewhere"), server(302)},
        {"307 to the login", Script::redirect(307, "/cdn-cgi/access/login"), Result::auth(307)},
        {"sign-in page", Script::respond(StandIn::Reply::html("<html>sign in</html>")), Result::auth(200)},
        {"403", Script::respond(StandIn::Reply::json(403, "{}")), Result::auth(403)},
        {"413", Script::respond(StandIn::Reply::text(413, "too big")), Result::tooLarge()},
        {"500", Script::respond(StandIn::Reply::json(500, R"({"recording":{"id":"x"}})")), server(500)},
        {"id with spaces", Script::respond(StandIn::Reply::json(201, R"({"recording":{"id":" rec 9 "}})")),
         Result::confirmed(" rec 9 ")},
        {"over 65,536 bytes", Script::respond(StandIn::Reply::json(200, big)), server(200)},
        {"no reply", Script::noReply(), Result::network()},
    };
    for (const Case& c : cases) {
        routes->scriptUpload(c.script);
        EXPECT_EQ(run(uploader().sendFirst(part(1, 4096, 10), take, endpoint())), c.expected) << c.what;
    }
    EXPECT_EQ(routes->uploads().size(), std::size(cases));
    EXPECT_TRUE(standIn->requests().empty()); // nothing went to the login or anywhere else
}

// A server of its own, reached by address: its certificate (the stand-in's) is trusted for that host, and the
// owner signs in there.
ToolsBridgePolicy::MinutesEndpoint MinutesUploadTest::peerEndpoint(const PartServerPeer& peer)
{
    config.appHost = "127.0.0.1";
    config.appPort = peer.port();
    cookies->set({testcookies::authorization("127.0.0.1", token("alice"))});
    return *ToolsBridgePolicy::minutesEndpoint(
        config, "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/projects/A1/minutes/recordings");
}

// Servers that never answer the expectation still get the part: after a short wait the body goes anyway.
TEST_F(MinutesUploadTest, PartsReachServersThatSendNoInterimAnswer)
{
    struct Case {
        const char* what;
        PartServerPeer::Behaviour behaviour;
    };
    const Case cases[] = {
        {"an HTTP/1.0 server", {.version = "HTTP/1.0"}},
        {"an HTTP/1.1 server that ignores the expectation", {.version = "HTTP/1.1"}},
    };
    const auto segment = part(1, 5'000'000, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartServerPeer peer(standIn->certificatePath(), standIn->keyPath(), c.behaviour, pump.context());
        const auto target = peerEndpoint(peer);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(uploader().sendFirst(segment, take, target)), Result::confirmed("rec-1"));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(peer.bodyBytes(), 5'000'000u);
        EXPECT_NE(peer.head().find("\r\nExpect: 100-continue\r\n"), std::string::npos);
        // The wait for an interim answer is about a second; far from the minute an exchange may stay idle.
        EXPECT_GE(took, MinutesExchange::continueWait);
        EXPECT_LT(took, 20s);
    }
}

// A refusal ends as its own status, whether the server sends it before its go-ahead (then none of the part is
// sent) or after a "100 Continue" it sent by itself, while the body is on its way (then the body stops), and
// whether the server closes at once or reads on. The part is larger than the sockets' buffers.
TEST_F(MinutesUploadTest, EarlyRefusalsEndAsTheirOwnStatus)
{
    constexpr std::uint64_t size = 16'000'000;
    constexpr std::uint64_t readFirst = 65'536;
    struct Case {
        int status;
        bool afterContinue;
        bool closeAtOnce;
        Result expected;
    };
    const Case cases[] = {
        {401, false, true, Result::auth(401)},
        {403, false, true, Result::auth(403)},
        {413, false, true, Result::tooLarge()},
        {413, false, false, Result::tooLarge()},
        {401, true, true, Result::auth(401)},
        {403, true, true, Result::auth(403)},
        {413, true, true, Result::tooLarge()},
        {413, true, false, Result::tooLarge()},
    };
    const auto segment = part(1, static_cast<std::int64_t>(size), 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << (c.afterContinue ? " after 100 Continue" : " before any go-ahead")
                                        << (c.closeAtOnce ? ", closed at once" : ", read on"));
        PartServerPeer::Behaviour behaviour{.sendsContinue = c.afterContinue,
                                            .earlyAnswer = PartServerPeer::answerOf(c.status),
                                            .readBeforeAnswer = c.afterContinue ? readFirst : 0,
                                            .closeAtOnce = c.closeAtOnce};
        PartServerPeer peer(standIn->certificatePath(), standIn->keyPath(), behaviour, pump.context());
        const auto target = peerEndpoint(peer);
        const Result result = run(uploader().sendFirst(segment, take, target));
        if (c.afterContinue && c.closeAtOnce) {
            // The server's reset can fail the body's next write before its answer is read: then the part is not
            // confirmed either, and goes again.
            EXPECT_TRUE(result == c.expected || result == Result::network()) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
        // The client's side of the connection closes from its main context.
        EXPECT_TRUE(pump.runUntil([&] { return peer.finished(); }));
        EXPECT_EQ(peer.answered(), 1);
        if (c.afterContinue) {
            EXPECT_GE(peer.bodyBytes(), readFirst);
            EXPECT_LT(peer.bodyBytes(), size) << "the body went on after the refusal";
        } else {
            EXPECT_EQ(peer.bodyBytes(), 0u) << "the refused part was sent";
        }
    }
}

// nginx, the TLS front users' servers sit behind, before the stand-in: over HTTP/2 (no interim answers there)
// and HTTP/1.1 a part of 5 MB arrives whole within seconds, and a part over the front's own limit is refused
// as too large.
TEST_F(MinutesUploadTest, PartsReachTheStandInThroughAnNginxFront)
{
    if (!NginxFront::binary())
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    const auto segment = part(1, 5'000'000, 60);
    struct Case {
        bool http2;
        const char* maxBody;
        Result expected;
        const char* protocol;
    };
    const Case cases[] = {
        {true, "60m", Result::confirmed("rec-1"), "HTTP/2.0"},
        // The same part again: the stand-in gives the recording it made the first time.
        {false, "60m", Result::confirmed("rec-1"), "HTTP/1.1"},
        {true, "1m", Result::tooLarge(), "HTTP/2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocol << ", bodies up to " << c.maxBody);
        NginxFront nginx(frontOptions(c.http2, c.maxBody));
        const auto target = frontEndpoint(nginx);
        const std::size_t before = routes->uploads().size();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(uploader().sendFirst(segment, take, target)), c.expected);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 20s);
        // The front's own record of the exchange: which protocol the client spoke with it.
        const std::string answered = std::string(c.protocol) + "\" " + (c.expected.isConfirmed() ? "20" : "413");
        const std::string logged = nginx.accessLogWith(answered);
        EXPECT_NE(logged.find("\"POST /api/projects/A1/minutes/recordings?name=meeting-2024-07-01.m4a&bytes=5000000&"),
                  std::string::npos)
            << logged;
        EXPECT_NE(logged.find(answered), std::string::npos) << logged;
        const auto uploads = routes->uploads();
        if (c.expected.isConfirmed()) {
            ASSERT_EQ(uploads.size(), before + 1);
            EXPECT_TRUE(uploads.back().complete);
            EXPECT_EQ(uploads.back().bodyBytes, 5'000'000u);
            EXPECT_EQ(readFile(uploads.back().file), readFile(segment.url));
        } else {
            EXPECT_EQ(uploads.size(), before) << "the front passed on a part it refused";
        }
    }
}

// Large parts through nginx over HTTP/2 and HTTP/1.1, and a front that answers HTTP/2's 421 (a connection it
// will not serve that host on): the main loop runs on while 50 MB go out, and a 421 confirms nothing.
TEST_F(MinutesUploadTest, LargePartsAndA421LeaveTheLoopFree)
{
    if (!NginxFront::binary())
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    const auto large = part(1, 50'000'000, 600);
    struct Case {
        const char* what;
        bool http2;
        std::optional<int> answer;
        Result expected;
    };
    const Case cases[] = {
        {"50 MB over HTTP/2", true, std::nullopt, Result::confirmed("rec-1")},
        {"50 MB over HTTP/1.1", false, std::nullopt, Result::confirmed("rec-1")},
        {"421 over HTTP/2", true, 421, server(421)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = frontOptions(c.http2, "60m");
        options.answer = c.answer;
        NginxFront nginx(options);
        const auto target = frontEndpoint(nginx);
        const std::size_t before = routes->uploads().size();
        const auto measured = measure(uploader().sendFirst(large, take, target), c.what);
        EXPECT_EQ(measured.result, c.expected) << measured.result;
        EXPECT_LT(measured.longestGap, loopHeldAtMost) << "the main loop was held";
        const auto uploads = routes->uploads();
        if (c.expected.isConfirmed()) {
            ASSERT_EQ(uploads.size(), before + 1);
            EXPECT_EQ(uploads.back().bodyBytes, 50'000'000u);
            std::filesystem::remove(uploads.back().file);
        } else {
            EXPECT_EQ(uploads.size(), before);
        }
    }
}

// The refusals users meet behind nginx over HTTP/1.1, which answers them before the body and then keeps the
// connection for its lingering time: the part is refused as what it is, nothing reaches the application, and
// the main loop runs on meanwhile.
TEST_F(MinutesUploadTest, RefusalsOfAnHTTP11FrontLeaveTheLoopFree)
{
    if (!NginxFront::binary())
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    const auto segment = part(1, 5'000'000, 60);
    struct Case {
        const char* what;
        const char* maxBody;
        bool basicAuth;
        Result expected;
        const char* logged;
    };
    const Case cases[] = {
        {"413 by the front's body limit", "1m", false, Result::tooLarge(), "HTTP/1.1\" 413"},
        {"401 by the front's sign-in", "60m", true, Result::auth(401), "HTTP/1.1\" 401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NginxFront nginx(frontOptions(false, c.maxBody, c.basicAuth));
        const auto target = frontEndpoint(nginx);
        const auto measured = measure(uploader().sendFirst(segment, take, target), c.what);
        EXPECT_EQ(measured.result, c.expected);
        EXPECT_LT(measured.longestGap, loopHeldAtMost) << "the main loop was held";
        const std::string logged = nginx.accessLogWith(c.logged);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    EXPECT_TRUE(routes->uploads().empty()) << "the front passed on a part it refused";
    EXPECT_TRUE(standIn->requests().empty());
}

// Servers that keep their connections open after answering (keep-alive, as nearly all do): whatever they
// answer, and whether or not they send the go-ahead, the main loop runs on and the call returns within seconds
// while the server still holds the connection. A success that comes before the whole part was written is no
// delivery, and a refused expectation is met by sending the part once more without it.
TEST_F(MinutesUploadTest, ServersThatKeepTheirConnectionsLeaveTheLoopFree)
{
    constexpr std::int64_t size = 5'000'000;
    constexpr auto held = 30s;
    const Result delivered = Result::confirmed("rec-1");
    struct Case {
        const char* what;
        PartServerPeer::Behaviour behaviour;
        Result expected;
        int requests;
    };
    const Case cases[] = {
        {"no go-ahead", {.keepOpen = held}, delivered, 1},
        // Sent once more without the expectation, as after a 417.
        {"102 instead of the go-ahead", {.interim = "HTTP/1.1 102 Processing\r\n\r\n", .keepOpen = held}, delivered, 2},
        {"103 instead of the go-ahead",
         {.interim = "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n", .keepOpen = held},
         delivered, 2},
        {"the go-ahead", {.sendsContinue = true, .keepOpen = held}, delivered, 1},
        {"201 after 1 MB of 5 MB",
         {.earlyAnswer = PartServerPeer::answerOf(201, true), .readBeforeAnswer = 1'000'000, .keepOpen = held},
         server(201), 1},
        {"417, then 201 to the part sent without the expectation", {.refusesExpectation = true, .keepOpen = held},
         delivered, 2},
        // It closes at once, the rest of the part unread and, as on a long route, not all acknowledged.
        {"201 with Connection: close after 4.8 MB of 5 MB",
         {.earlyAnswer = PartServerPeer::answerOf(201), .readBeforeAnswer = 4'800'000, .receiveBuffer = 65'536},
         server(201), 1},
    };
    const auto segment = part(1, size, 60);
    const std::string sent = readFile(segment.url);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartServerPeer peer(standIn->certificatePath(), standIn->keyPath(), c.behaviour, pump.context());
        const auto target = peerEndpoint(peer);
        const auto measured = measure(uploader().sendFirst(segment, take, target), c.what);
        EXPECT_EQ(measured.result, c.expected);
        EXPECT_LT(measured.longestGap, loopHeldAtMost) << "the main loop was held";
        EXPECT_LT(measured.took, 15s) << "the call waited for the server to let go";
        const auto heads = peer.heads();
        ASSERT_EQ(heads.size(), static_cast<std::size_t>(c.requests));
        EXPECT_NE(heads.front().find("\r\nExpect: 100-continue\r\n"), std::string::npos);
        if (c.requests == 2) {
            EXPECT_EQ(heads.back().find("Expect:"), std::string::npos) << "the repeat asked for the go-ahead again";
        }
        if (c.expected.isConfirmed()) {
            EXPECT_TRUE(peer.wholeBody() == sent) << "the part did not arrive byte for byte";
        } else {
            // Not delivered: retried later, never handed to the owner as a part to act on.
            EXPECT_FALSE(measured.result.requiresOwnerAction());
            EXPECT_LT(peer.bodyBytes(), static_cast<std::uint64_t>(size));
        }
    }
}

TEST_F(MinutesUploadTest, OnlyTheTrustedCertificateIsAccepted)
{
    // Without the explicit trust, the stand-in's self-made certificate fails the handshake: nothing is sent.
    config.devCertificatePath.clear();
    EXPECT_EQ(run(uploader().sendFirst(part(1, 100, 1), take, endpoint())), Result::network());
    EXPECT_EQ(run(uploader().pollFirstPart("rec-1", take)), Status::waiting());
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(routes->polls().empty());
}

TEST_F(MinutesUploadTest, CookiesAreChosenForTheRequestPath)
{
    // Only the upload's path sees the authorization cookie, and only the cookies in scope travel.
    cookies->set({testcookies::authorization("localhost", token("alice"), "/api/projects/A1/minutes/recordings"),
                  HttpCookie{"elsewhere", "1", "localhost", "/account", {}, false, true},
                  HttpCookie{"otherHost", "1", "other.localhost", "/", {}, false, true}});
    EXPECT_TRUE(run(uploader().sendFirst(part(1, 100, 1), take, endpoint())).isConfirmed());
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const StandIn::Request asRequest{"", "", "", uploads[0].headers, "", {}};
    EXPECT_EQ(asRequest.header("Cookie"), "CF_Authorization=" + token("alice"));
}

TEST_F(MinutesUploadTest, StalledServerHitsTheIdleTimeout)
{
    routes->scriptUpload(Script::stall());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(uploader({{1s, 900s}, {1s, 30s}}).sendFirst(part(1, 4096, 10), take, endpoint())), Result::network());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(routes->uploads().size(), 1u);
}

TEST_F(MinutesUploadTest, TotalTimeoutEndsAnExchangeThatKeepsGoing)
{
    routes->scriptUpload(Script::stall());
    const auto upload = uploader({{60s, 900s}, {20s, 30s}});
    auto started = pump.start(upload.sendFirst(part(1, 4096, 10), take, endpoint()));
    ASSERT_TRUE(pump.runUntil([&] { return !routes->uploads().empty(); }));
    pump.advance(899s);
    EXPECT_FALSE(started.done());
    pump.advance(1s);
    ASSERT_TRUE(pump.runUntil([&] { return started.done(); }));
    EXPECT_EQ(started.value(), Result::network());
}

TEST_F(MinutesUploadTest, CancellationStopsTheBodyMidway)
{
    constexpr std::int64_t size = 16'000'000;
    constexpr std::uint64_t stallAt = 1'000'000;
    routes->scriptUpload(Script::stallAfter(stallAt));
    CancellationSource cancel;
    const auto upload = uploader();
    auto started = pump.start(upload.sendFirst(part(1, size, 10), take, endpoint(), cancel.token()));
    ASSERT_TRUE(pump.runUntil([&] { auto u = routes->uploads(); return !u.empty() && u[0].bodyBytes >= stallAt; }));

    cancel.cancel();
    ASSERT_TRUE(pump.runUntil([&] { return started.done(); }, 5s));
    EXPECT_THROW(started.value(), CancelledError);

    // The server, reading again, finds the connection gone before the body's end.
    routes->resumeStalled();
    ASSERT_TRUE(pump.runUntil([&] { return routes->uploads()[0].finished; }));
    EXPECT_FALSE(routes->uploads()[0].complete);
    EXPECT_LT(routes->uploads()[0].bodyBytes, static_cast<std::uint64_t>(size));
}

TEST_F(MinutesUploadTest, CancelledBeforeSendingSendsNothing)
{
    CancellationSource cancel;
    cancel.cancel();
    EXPECT_THROW(run(uploader().sendFirst(part(1, 100, 1), take, endpoint(), cancel.token())), CancelledError);
    EXPECT_THROW(run(uploader().pollFirstPart("rec-1", take, cancel.token())), CancelledError);
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(routes->polls().empty());
}

TEST_F(MinutesUploadTest, PollReadsWhatBecameOfTheFirstPart)
{
    using Recording = MinutesRoutes::Recording;
    struct Case {
        const char* what;
        std::vector<Recording> recordings;
        Status expected;
    };
    const Case cases[] = {
        {"done with a note", {{"A1", "rec-0", "note-0", "done"}, {"A1", "rec-1", "note_1", "done"}}, Status::ready("note_1")},
        {"still processing", {{"A1", "rec-1", std::nullopt, "processing"}}, Status::waiting()},
        {"failed", {{"A1", "rec-1", "note_1", "failed"}}, Status::failedOrGone()},
        {"no longer listed", {{"A1", "rec-2", "note_2", "done"}}, Status::failedOrGone()},
        {"listed under another project only", {{"B2", "rec-1", "note_1", "done"}}, Status::failedOrGone()},
        {"done without a note", {{"A1", "rec-1", std::nullopt, "done"}}, Status::waiting()},
        {"done with an invalid note id", {{"A1", "rec-1", "note 1", "done"}}, Status::waiting()},
        {"status compared exactly", {{"A1", "rec-1", "note_1", "Done"}}, Status::waiting()},
    };
    for (const Case& c : cases) {
        routes.reset(); // one set of routes at a time
        routes = std::make_unique<MinutesRoutes>(*standIn, folder / "received");
        for (const auto& recording : c.recordings)
            routes->setRecording(recording);
        EXPECT_EQ(run(uploader().pollFirstPart("rec-1", take)), c.expected) << c.what;
        const auto polls = routes->polls();
        ASSERT_EQ(polls.size(), 1u) << c.what;
        EXPECT_EQ(polls[0].method, "GET");
        EXPECT_EQ(polls[0].path, "/api/projects/A1");
        EXPECT_EQ(polls[0].query, "");
    }
}

TEST_F(MinutesUploadTest, StandInTakesATakeFromFirstPartToItsNote)
{
    const auto upload = uploader();
    ASSERT_EQ(run(upload.sendFirst(part(1, 1000, 30), take, endpoint("?title=Weekly"))), Result::confirmed("rec-1"));
    ASSERT_EQ(run(upload.pollFirstPart("rec-1", take)), Status::ready("note-1"));
    EXPECT_EQ(run(upload.sendContinuation(part(2, 1000, 30), take, "note-1")), Result::confirmed("rec-2"));
    const auto recordings = routes->recordings();
    ASSERT_EQ(recordings.size(), 2u);
    EXPECT_EQ(recordings[1].noteID, "note-1");
    EXPECT_EQ(run(upload.pollFirstPart("rec-9", take)), Status::failedOrGone());
}

TEST_F(MinutesUploadTest, PollWithoutAUsableReplyIsWaiting)
{
    const std::string listed = R"({"minutesRecordings":[{"id":"rec-1","note_id":"note_1","status":"done"}]})";
    std::string oversized = listed;
    oversized.insert(oversized.size() - 1, R"(,"pad":")" + std::string(8'000'001 - oversized.size() - 9, 'x') + R"(")");
    ASSERT_EQ(oversized.size(), 8'000'001u);
    std::string atTheCap = oversized;
    atTheCap.erase(atTheCap.size() - 3, 1);
    struct Case {
        const char* what;
        Script script;
        Status expected;
    };
    const Case cases[] = {
        {"a usable reply, for contrast", Script::respond(StandIn::Reply::json(200, listed)), Status::ready("note_1")},
        {"8,000,000 bytes are read", Script::respond(StandIn::Reply::json(200, atTheCap)), Status::ready("note_1")},
        {"8,000,001 bytes are not", Script::respond(StandIn::Reply::json(200, oversized)), Status::waiting()},
        {"sign-in page", Script::respond(StandIn::Reply::html(listed)), Status::waiting()},
        {"JSON under another type", Script::respond(StandIn::Reply::text(200, listed)), Status::waiting()},
        {"MIME type in capitals", Script::respond(StandIn::Reply{200, "Application/JSON", listed, {}}), Status::ready("note_1")},
        {"404", Script::respond(StandIn::Reply::json(404, listed)), Status::waiting()},
        {"redirect, not followed", Script::redirect(302, "/cdn-cgi/access/login"), Status::waiting()},
        {"not JSON", Script::respond(StandIn::Reply::json(200, "{")), Status::waiting()},
        {"no list", Script::respond(StandIn::Reply::json(200, R"({"recordings":[]})")), Status::waiting()},
        {"a bad entry spoils the list",
         Script::respond(StandIn::Reply::json(200, R"({"minutesRecordings":[{"id":"rec-1","note_id":"note_1","status":"done"},{"id":7,"status":"done"}]})")),
         Status::waiting()},
        {"note id of the wrong type",
         Script::respond(StandIn::Reply::json(200, R"({"minutesRecordings":[{"id":"rec-1","note_id":5,"status":"done"}]})")),
         Status::waiting()},
        {"no reply", Script::noReply(), Status::waiting()},
        {"a stall runs into the idle time-out", Script::stall(), Status::waiting()},
    };
    const auto upload = uploader({{60s, 900s}, {1s, 30s}});
    for (const Case& c : cases) {
        routes->scriptPoll(c.script);
        EXPECT_EQ(run(upload.pollFirstPart("rec-1", take)), c.expected) << c.what;
    }
    EXPECT_EQ(routes->polls().size(), std::size(cases));
}

} // namespace
} // namespace pellomar

namespace pellomar {
namespace {

// The desktop's proxy in front of every kind of server: tinyproxy, with or without a password, before the stand-in
// itself and before nginx over HTTP/1.1 and HTTP/2. Each part reaches the stand-in byte for byte on the tunnel
// that carries its request; a proxy that refuses the credentials confirms nothing and leaves the part in place.
class MinutesUploadProxyTest : public MinutesUploadTest {
protected:
    enum class Front { none, http11, http2 };
    static constexpr std::pair<const char*, const char*> credentials{"studio", "p4ss-w0rd"};

    // The endpoint behind `front`, which it starts when asked for one.
    ToolsBridgePolicy::MinutesEndpoint target(Front front)
    {
        if (front == Front::none) {
            config.appPort = standIn->port();
            return endpoint();
        }
        nginx = std::make_unique<NginxFront>(frontOptions(front == Front::http2, "60m"));
        return frontEndpoint(*nginx);
    }

    static const char* nameOf(Front front)
    {
        return front == Front::none ? "the stand-in" : front == Front::http11 ? "nginx over HTTP/1.1" : "nginx over HTTP/2";
    }

    // Sends `segment` `times` times through the proxy to `front`: every send is confirmed, every copy the
    // stand-in stored is the part, and the proxy carried each one.
    void sendThrough(Front front, const MinutesUpload::Segment& segment, int times, const TinyProxyPeer& proxy)
    {
        SCOPED_TRACE(nameOf(front));
        const auto to = target(front);
        const std::string sent = readFile(segment.url);
        for (int i = 0; i < times; ++i) {
            const std::size_t before = routes->uploads().size();
            const Result result = run(uploader().sendFirst(segment, take, to));
            ASSERT_TRUE(result.isConfirmed()) << "send " << i + 1 << ": " << result;
            const auto uploads = routes->uploads();
            ASSERT_EQ(uploads.size(), before + 1);
            EXPECT_TRUE(uploads.back().complete);
            EXPECT_EQ(uploads.back().bodyBytes, sent.size());
            EXPECT_TRUE(readFile(uploads.back().file) == sent) << "send " << i + 1 << " did not arrive byte for byte";
            std::filesystem::remove(uploads.back().file);
        }
        EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << "the parts did not go through the proxy";
        if (nginx) {
            const std::string log = nginx->accessLog();
            EXPECT_EQ(log.find("\" 400 "), std::string::npos) << log;
            nginx.reset();
        }
    }

    std::unique_ptr<NginxFront> nginx;
};

// As `https_proxy` in the environment, which is where the desktop's proxy resolver finds it outside GNOME.
TEST_F(MinutesUploadProxyTest, PartsGoWholeThroughTheProxyOfTheEnvironment)
{
    if (!TinyProxyPeer::binary() || !NginxFront::binary())
        GTEST_SKIP() << "tinyproxy or nginx is not installed (scripts/install-deps installs them)";
    const auto segment = part(1, 5'000'000, 60);
    struct Case {
        bool password;
        int sends;
    };
    for (const Case c : {Case{true, 20}, Case{false, 3}}) {
        SCOPED_TRACE(c.password ? "with a password" : "without a password");
        TinyProxyPeer proxy({.folder = folder / (c.password ? "proxy-password" : "proxy-open"),
                             .basicAuth = c.password ? std::optional(std::pair<std::string, std::string>(credentials))
                                                     : std::nullopt});
        const std::string address = c.password ? "http://" + std::string(credentials.first) + ":" +
                                                     credentials.second + "@127.0.0.1:" + std::to_string(proxy.port())
                                               : proxy.url();
        ::setenv("https_proxy", address.c_str(), 1);
        for (Front front : {Front::none, Front::http11, Front::http2})
            sendThrough(front, segment, c.sends, proxy);
        ::unsetenv("https_proxy");
    }
}

// Wrong or missing credentials: the proxy's refusal is a network failure that names its status in the log; no
// byte reaches a server, and the part stays where it is to go again.
TEST_F(MinutesUploadProxyTest, ARefusedProxyConfirmsNothing)
{
    if (!TinyProxyPeer::binary() || !NginxFront::binary())
        GTEST_SKIP() << "tinyproxy or nginx is not installed (scripts/install-deps installs them)";
    const auto segment = part(1, 5'000'000, 60);
    TinyProxyPeer proxy({.folder = folder / "proxy", .basicAuth = std::pair<std::string, std::string>(credentials)});
    const std::string port = std::to_string(proxy.port());
    struct Case {
        std::string address;
        const char* logged; // tinyproxy answers wrong credentials with 401, missing ones with 407
    };
    for (const Case& c : {Case{"http://studio:wrong@127.0.0.1:" + port, "HTTP status 401"},
                          Case{"http://127.0.0.1:" + port, "HTTP status 407"}}) {
        SCOPED_TRACE(c.address);
        ::setenv("https_proxy", c.address.c_str(), 1);
        for (Front front : {Front::none, Front::http11, Front::http2}) {
            SCOPED_TRACE(nameOf(front));
            const auto to = target(front);
            Log::Capture log;
            const Result result = run(uploader().sendFirst(segment, take, to));
            EXPECT_EQ(result, Result::network());
            EXPECT_FALSE(result.requiresOwnerAction());
            EXPECT_TRUE(log.contains(c.logged)) << "the log does not name the proxy's answer";
            EXPECT_TRUE(fs::exists(segment.url));
            if (nginx) {
                EXPECT_EQ(nginx->accessLog(), "");
            }
            nginx.reset();
        }
        ::unsetenv("https_proxy");
    }
    EXPECT_TRUE(routes->uploads().empty());
    EXPECT_TRUE(standIn->requests().empty());
}

// As GNOME's proxy setting (a private session bus, its settings in dconf): the password is set with the HTTP
// proxy, as GNOME's settings keep it, and the HTTPS proxy is the same one. GIO reads GNOME's settings only when
// the desktop is GNOME, from its first proxy lookup on: this test runs in a process of its own, as CTest runs
// every test.
class MinutesUploadDesktopProxyTest : public MinutesUploadProxyTest {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
        ::unsetenv("https_proxy");
        ::unsetenv("http_proxy");
        PrivateDesktopSession::shared();
        MinutesUploadTest::SetUpTestSuite();
    }

    static void useProxy(int port)
    {
        GSettings* proxy = g_settings_new("org.gnome.system.proxy");
        GSettings* http = g_settings_new("org.gnome.system.proxy.http");
        GSettings* https = g_settings_new("org.gnome.system.proxy.https");
        g_settings_set_string(proxy, "mode", "manual");
        // Loopback is left out by default, and the servers here are all on it.
        g_settings_set_strv(proxy, "ignore-hosts", nullptr);
        for (GSettings* settings : {http, https}) {
            g_settings_set_string(settings, "host", "127.0.0.1");
            g_settings_set_int(settings, "port", port);
        }
        g_settings_set_boolean(http, "use-authentication", TRUE);
        g_settings_set_string(http, "authentication-user", credentials.first);
        g_settings_set_string(http, "authentication-password", credentials.second);
        g_settings_sync();
        for (GSettings* settings : {proxy, http, https})
            g_object_unref(settings);
    }
};

TEST_F(MinutesUploadDesktopProxyTest, PartsGoWholeThroughTheDesktopsProxySetting)
{
    if (!TinyProxyPeer::binary() || !NginxFront::binary())
        GTEST_SKIP() << "tinyproxy or nginx is not installed (scripts/install-deps installs them)";
    ASSERT_TRUE(PrivateDesktopSession::shared().busReady());
    TinyProxyPeer proxy({.folder = folder / "proxy", .basicAuth = std::pair<std::string, std::string>(credentials)});
    useProxy(proxy.port());
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GProxyResolverGnome")
        << "GIO chose its proxy resolver before this test set the desktop";
    const auto segment = part(1, 5'000'000, 60);
    for (Front front : {Front::http11, Front::http2})
        sendThrough(front, segment, 20, proxy);
}

} // namespace
} // namespace pellomar
