/*
 * Exercises browser sign-in sessions against a fake workspace: start() opens the URL and makes the
 * session pending, and deliverCallback() hands a matching URL to the pending session. At most one
 * session is pending, shared through the one sessions object. Completions arrive later through the
 * default GLib main context, so a test must call pump() before it reads its log.
 */
#include "platform/SystemBrowserAuthSessions.h"

#include "support/FakeWorkspace.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Outcome = AuthSession::Outcome;

// One completion as the callback received it; comparing whole logs checks the outcome, the URL and
// the number of calls together.
struct Completed {
    Outcome outcome;
    std::optional<std::string> url;
    bool operator==(const Completed&) const = default;
};

// Runs what is due on the default main context, up to a real time limit.
void pump(std::chrono::milliseconds duration = 50ms)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // Runs for the full duration even when nothing is due, which gives an unwanted completion time
    // to show up. The iteration does not block, so the short sleep keeps an idle wait from
    // spinning.
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
}

class SystemBrowserAuthSessionsTest : public testing::Test {
protected:
    std::unique_ptr<AuthSession> make(std::vector<Completed>& log, const std::string& url = "https://idp.example/auth")
    {
        // The completion holds a reference to the log, so the log must outlive the session; the
        // tests declare it first for that reason.
        return sessions.makeSession(url, "pellomar", [&log](Outcome outcome, const std::optional<std::string>& url) {
            log.push_back({outcome, url});
        });
    }

    FakeWorkspace workspace;
    // Declared after workspace, which it refers to, so it is destroyed first. The 2s is the time a
    // session may stay pending, far above the 50ms of a default pump.
    SystemBrowserAuthSessions sessions{workspace, 2s};
};

TEST_F(SystemBrowserAuthSessionsTest, TheFirstCallbackEndsThePendingSessionLaterOnesFindNone)
{
    std::vector<Completed> log;
    auto session = make(log);
    ASSERT_TRUE(session->start());
    EXPECT_EQ(workspace.openedURLs, std::vector<std::string>{"https://idp.example/auth"});
    EXPECT_TRUE(sessions.hasPendingSession());

    // Another scheme is not this session's.
    EXPECT_FALSE(sessions.deliverCallback("https://localhost/auth/google?code=x"));
    // The scheme matches regardless of case, yet the URL reaches the completion exactly as
    // delivered.
    EXPECT_TRUE(sessions.deliverCallback("PELLOMAR://auth/google?code=x"));
    EXPECT_TRUE(log.empty()) << "the completion runs later, never inside the delivery";
    // The first delivery has already cleared the pending session, although its completion has not
    // run yet.
    EXPECT_FALSE(sessions.deliverCallback("pellomar://auth/google?code=y"));
    pump();
    EXPECT_EQ(log, (std::vector<Completed>{{Outcome::callback, "PELLOMAR://auth/google?code=x"}}));
}

TEST_F(SystemBrowserAuthSessionsTest, ANewStartSupersedesTheOlderSession)
{
    std::vector<Completed> first, second;
    auto older = make(first);
    auto newer = make(second, "https://idp.example/again");
    ASSERT_TRUE(older->start());
    ASSERT_TRUE(newer->start());
    // An error in the query still counts as Outcome::callback; reading the query is left to the
    // receiver.
    EXPECT_TRUE(sessions.deliverCallback("pellomar://auth/google?error=wrong_domain"));
    pump();
    EXPECT_EQ(first, (std::vector<Completed>{{Outcome::cancelled, std::nullopt}}));
    EXPECT_EQ(second, (std::vector<Completed>{{Outcome::callback, "pellomar://auth/google?error=wrong_domain"}}));
}

TEST_F(SystemBrowserAuthSessionsTest, CancelledRefusedAndTimedOutSessionsTakeNoCallback)
{
    std::vector<Completed> log;
    auto cancelled = make(log);
    ASSERT_TRUE(cancelled->start());
    cancelled->cancel();
    EXPECT_FALSE(sessions.deliverCallback("pellomar://auth/google?code=x"));

    workspace.opens = false;
    auto refused = make(log);
    EXPECT_FALSE(refused->start());
    EXPECT_FALSE(sessions.hasPendingSession());
    workspace.opens = true;

    auto timed = make(log);
    ASSERT_TRUE(timed->start());
    // Half a second past the 2s limit, so the timeout has surely come due.
    pump(2500ms);
    EXPECT_FALSE(sessions.hasPendingSession());
    EXPECT_FALSE(sessions.deliverCallback("pellomar://auth/google?code=x"));
    pump();
    // Three sessions share this log and leave one entry between them; the refused one reports only
    // through the false from start().
    EXPECT_EQ(log, (std::vector<Completed>{{Outcome::cancelled, std::nullopt}}));

    // A session destroyed while its completion is due never calls it.
    auto dropped = make(log);
    ASSERT_TRUE(dropped->start());
    ASSERT_TRUE(sessions.deliverCallback("pellomar://auth/google?code=x"));
    // Delivery has queued the completion but nothing has pumped yet, so the session goes away in
    // between. The log must keep its single earlier entry.
    dropped.reset();
    pump();
    EXPECT_EQ(log.size(), 1u);
}

} // namespace
} // namespace pellomar
