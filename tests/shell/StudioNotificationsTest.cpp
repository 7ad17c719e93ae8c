/*
 * Follows a notification from the page's request to the user's click, with a fake in place of the
 * desktop. ToolsBridgePolicy turns the JSON into a spec, deliverNotification runs on the pump and
 * gets permission before posting, and the result is read from notifier.posted. A click comes back
 * through notifier.onClick and ends in one of two callbacks: opened records a page to open, shown
 * counts the times the application is merely brought up. The badge label at the end is a plain
 * function tested on its own.
 */
#include "shell/StudioNotifications.h"

#include "support/FakeNotifier.h"
#include "support/MainLoopPump.h"
#include "support/TestDeployments.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace pellomar {
namespace {

using Authorization = Notifier::Authorization;

class StudioNotificationsTest : public testing::Test {
protected:
    // The callbacks write to the fixture, so the returned object must not be used after it is
    // gone.
    StudioNotifications make(bool hasApplicationID = true)
    {
        return StudioNotifications(config, notifier, hasApplicationID,
                                   [this](const std::string& url) { opened.push_back(url); },
                                   [this] { ++shown; });
    }

    ToolsBridgePolicy::NotificationSpec spec(const char* path)
    {
        // A null path leaves the key out of the JSON altogether instead of sending a null value.
        auto parsed = ToolsBridgePolicy::notificationSpec(
            config, path ? Json{{"title", "Minutes ready"}, {"body", "Project 12 <b>&</b>"}, {"path", path}}
                         : Json{{"title", "Minutes ready"}, {"body", "Project 12 <b>&</b>"}});
        EXPECT_TRUE(parsed);
        return *parsed;
    }

    MainLoopPump pump;
    DeploymentConfig config = devDeployment();
    FakeNotifier notifier;
    std::vector<std::string> opened;
    int shown = 0;
};

TEST_F(StudioNotificationsTest, FirstRequestAsksOnceThenPostsTheSpec)
{
    auto notifications = make();
    EXPECT_TRUE(pump.run(notifications.deliverNotification(spec("/projects/12/minutes"))));
    // The second delivery relies on the permission already given, so the count of questions stays
    // at one.
    EXPECT_TRUE(pump.run(notifications.deliverNotification(spec(nullptr))));
    EXPECT_EQ(notifier.questions, 1);

    ASSERT_EQ(notifier.posted.size(), 2u);
    const auto& [identifier, content] = notifier.posted[0];
    // The pattern is a random UUID in lower case: the third group starts with the version digit 4,
    // the fourth with one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << identifier;
    // Desktops replace a notification that arrives under an identifier already in use, so equal
    // identifiers would make the second message wipe out the first.
    EXPECT_NE(notifier.posted[1].first, identifier);
    EXPECT_EQ(content.title, "Minutes ready");
    // The markup characters reach the notifier as the page sent them, neither stripped nor escaped
    // at this level.
    EXPECT_EQ(content.body, "Project 12 <b>&</b>");
    // The page sends a path; what is posted is the full address on the deployment's origin.
    EXPECT_EQ(content.url, "https://localhost:8443/projects/12/minutes");
    EXPECT_EQ(notifier.posted[1].second.url, std::nullopt);
}

TEST_F(StudioNotificationsTest, NothingIsPostedWithoutPermission)
{
    notifier.answer = FakeNotifier::Answer::decline;
    auto notifications = make();
    EXPECT_FALSE(pump.run(notifications.deliverNotification(spec(nullptr))));
    EXPECT_FALSE(pump.run(notifications.deliverNotification(spec(nullptr))));
    EXPECT_EQ(notifier.questions, 1) << "a declined question is not asked again";

    // A fresh notifier is needed because the other one has already been asked. Without an
    // application ID delivery gives false before any question is put.
    FakeNotifier unasked;
    StudioNotifications withoutID(config, unasked, false, [](const std::string&) {}, [] {});
    EXPECT_FALSE(pump.run(withoutID.deliverNotification(spec(nullptr))));
    EXPECT_EQ(unasked.questions, 0);
    EXPECT_TRUE(notifier.posted.empty());
    EXPECT_TRUE(unasked.posted.empty());
}

TEST_F(StudioNotificationsTest, FailuresOfTheQuestionAndOfPostingReachTheCaller)
{
    auto notifications = make();
    notifier.answer = FakeNotifier::Answer::fail;
    EXPECT_THROW(pump.run(notifications.deliverNotification(spec(nullptr))), std::runtime_error);
    // With permission set directly, the second call gets past the question and reaches the failing
    // post. Both failures arrive as exceptions, which keeps them apart from the plain false of a
    // refusal.
    notifier.state = Authorization::authorized;
    notifier.failAdd = true;
    EXPECT_THROW(pump.run(notifications.deliverNotification(spec(nullptr))), std::runtime_error);
    EXPECT_TRUE(notifier.posted.empty());
}

TEST_F(StudioNotificationsTest, ClickOpensOnlyTheWebApplicationsOwnPages)
{
    auto notifications = make();
    // A URL opens when its scheme, host and port all match the deployment's origin and it carries
    // no user name. The refused rows differ from that in one respect each or are no URL at all; a
    // subdomain counts as another host.
    struct Case {
        std::optional<std::string> url;
        bool opens;
    } cases[] = {
        {"https://localhost:8443/projects/12?tab=minutes#top", true},
        {"https://localhost:8443/", true},
        {std::nullopt, false},
        {"", false},
        {"not a url", false},
        {"http://localhost:8443/projects/12", false},
        {"https://localhost:9443/projects/12", false},
        {"https://evil.example/projects/12", false},
        {"https://login.localhost:8443/", false},
        {"https://user@localhost:8443/", false},
    };
    for (const auto& c : cases) {
        // Both records are shared by all rows and must be cleared, or an earlier click would count
        // for the next one.
        opened.clear();
        shown = 0;
        notifier.onClick(c.url); // as the desktop reports the click
        if (c.opens) {
            // The query and fragment must survive, so the page opens at the place the notification
            // meant.
            EXPECT_EQ(opened, std::vector<std::string>{*c.url});
            EXPECT_EQ(shown, 0) << *c.url;
        } else {
            EXPECT_TRUE(opened.empty()) << c.url.value_or("(none)");
            // A refused or missing URL is not an error: the click still brings the application up.
            EXPECT_EQ(shown, 1) << c.url.value_or("(none)");
        }
    }
}

TEST(DockBadgeLabelTest, RecordingWinsThenTheUnreadCount)
{
    // Zero and negative counts give no label. The count is written out up to 99, and from 100 on
    // it becomes "99+". Recording hides the count, and shows even when the count is 0.
    struct Case {
        bool recording;
        int unread;
        std::optional<std::string> label;
    } cases[] = {
        {false, 0, std::nullopt}, {false, -4, std::nullopt}, {false, 1, "1"},   {false, 99, "99"},
        {false, 100, "99+"},      {false, 9999, "99+"},      {true, 5, "REC"}, {true, 0, "REC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dockBadgeLabel(c.recording, c.unread), c.label) << c.recording << " " << c.unread;
}

} // namespace
} // namespace pellomar
