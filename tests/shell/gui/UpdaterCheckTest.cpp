#include "shell/Updater.h"

#include "StandIn.h"
#include "UpdateRoutes.h"
#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// The labels of the dialog's buttons, in order.
std::vector<std::string> buttonLabels(Gtk::MessageDialog& dialog)
{
    std::vector<std::string> labels;
    for (auto* child : dialog.get_action_area()->get_children())
        if (auto* button = dynamic_cast<Gtk::Button*>(child))
            labels.push_back(button->get_label());
    return labels;
}

// Answers every request under `path` with 200 and then one byte of body every quarter second, for as long as
// the client stays: a server that keeps a reader waiting without ever going quiet.
class DrippingRoute {
public:
    DrippingRoute(StandIn& standIn, const char* path) : server_(standIn.soupServer()), path_(path)
    {
        soup_server_add_handler(server_, path, &DrippingRoute::onRequest, this, nullptr);
    }
    // The order matters: with the handler gone no request can add a timer, and with the timers
    // gone nothing touches the messages when their references are dropped. The timer callback
    // never ends its own source, so each stored id is still valid here. Removing a source also
    // frees its Drip.
    ~DrippingRoute()
    {
        soup_server_remove_handler(server_, path_.c_str());
        for (guint source : sources_)
            g_source_remove(source);
        for (auto* message : messages_)
            g_object_unref(message);
    }
    // Counts bytes appended to response bodies, summed over every request to this route, not bytes
    // the client has read.
    int bytesSent() const { return bytesSent_; }

private:
    static void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self)
    {
        auto* route = static_cast<DrippingRoute*>(self);
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        // Chunked encoding lets the response start without a known length. The body is never
        // marked complete, so the client can't see an end to it.
        soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
        // The timer uses the message after this handler has returned, so the route holds its own
        // reference until it is destroyed.
        g_object_ref(message);
        route->messages_.push_back(message);
        struct Drip {
            DrippingRoute* route;
            SoupServerMessage* message;
        };
        route->sources_.push_back(g_timeout_add_full(
            G_PRIORITY_DEFAULT, 250,
            [](gpointer data) -> gboolean {
                auto* drip = static_cast<Drip*>(data);
                soup_message_body_append(soup_server_message_get_response_body(drip->message), SOUP_MEMORY_STATIC,
                                         "{", 1);
                // libsoup stops writing once a chunked body has no chunk left, so each appended
                // byte has to wake the message again.
                soup_server_message_unpause(drip->message);
                ++drip->route->bytesSent_;
                return G_SOURCE_CONTINUE;
            },
            new Drip{route, message}, [](gpointer data) { delete static_cast<Drip*>(data); }));
    }

    SoupServer* server_;
    std::string path_;
    std::vector<guint> sources_;
    std::vector<SoupServerMessage*> messages_;
    int bytesSent_ = 0;
};

// The callbacks given to an updater capture the fixture, so an updater must not outlive the test
// that made it.
class UpdaterCheckTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No Gtk::Main or Gtk::Application is created here, so gtkmm's wrapper types are
        // registered by hand before any widget is used.
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = startStandIn(folder.path() / "standin");
        routes = std::make_unique<UpdateRoutes>(*standIn);

        config = standInDeployment(*standIn);
        config.updateFeedURL = standIn->origin() + std::string(UpdateRoutes::feedPath);
        config.updatePublicKey = key.publicKeyBase64();
    }

    std::unique_ptr<Updater> startedUpdater()
    {
        auto updater = std::make_unique<Updater>(config, "1.4.0", [this](const std::string& url) { opened.push_back(url); });
        updater->onCheckFinished = [this](const Updater::CheckResult& result) { finished = result; };
        updater->start();
        return updater;
    }

    // Runs one check to its dialog.
    Updater::CheckResult check(Updater& updater)
    {
        // Without the reset, the result of an earlier check would satisfy the wait at once.
        finished.reset();
        EXPECT_TRUE(updater.checkForUpdates());
        EXPECT_TRUE(pumpUntil([&] { return finished.has_value(); }, 20s)) << "the check never ended";
        // After a timeout this returns a default result, so the caller goes on to its own
        // expectations instead of reading an empty optional.
        return finished.value_or(Updater::CheckResult{});
    }

    // Members are destroyed in reverse order: the routes go before the server they were built on,
    // and the folder holding the server's directory goes last.
    TemporaryFolder folder;
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<UpdateRoutes> routes;
    UpdateRoutes::SigningKey key = UpdateRoutes::SigningKey::generate();
    DeploymentConfig config;
    std::vector<std::string> opened;
    std::optional<Updater::CheckResult> finished;
};

TEST_F(UpdaterCheckTest, NewerSignedVersionOffersItsDownloadPage)
{
    const std::string page = standIn->origin() + "/download";
    // 1.10.0 is newer than 1.4.0 only when the parts compare as numbers; as text it would sort
    // first, since '1' comes before '4'.
    routes->publish(key, "1.10.0", page);
    auto updater = startedUpdater();

    ASSERT_TRUE(updater->canCheckForUpdates());
    // Does by hand what check() does, because the state between the start and the end of the check
    // is what matters here.
    finished.reset();
    ASSERT_TRUE(updater->checkForUpdates());
    // One check at a time: the second request starts nothing, and both items are disabled meanwhile.
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_FALSE(updater->checkAction()->get_enabled());
    EXPECT_FALSE(updater->checkForUpdates());
    ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }, 20s));
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_TRUE(updater->checkAction()->get_enabled());

    EXPECT_EQ(finished->kind, Updater::CheckResult::Kind::available);
    auto* dialog = updater->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->get_visible());
    EXPECT_EQ(dialog->property_text().get_value(), "Pellomar 1.10.0 is available.");
    EXPECT_EQ(buttonLabels(*dialog), (std::vector<std::string>{"Not Now", "Open Download Page"}));
    EXPECT_TRUE(opened.empty());
    if (const char* shot = std::getenv("PELLOMAR_SCREENSHOT")) {
        // The shell command below blocks the main loop, so the dialog gets time to be drawn first.
        pumpFor(500ms);
        std::system((std::string("import -window root ") + shot).c_str());
    }

    // The response signal is emitted synchronously, so its effects are checked without pumping.
    dialog->response(Gtk::RESPONSE_ACCEPT);
    EXPECT_EQ(opened, std::vector<std::string>{page});
    EXPECT_FALSE(dialog->get_visible());

    // Each comparison adds 0 or 1. One request of each kind shows that the refused second call
    // caused no traffic.
    int feedRequests = 0;
    int signatureRequests = 0;
    for (const auto& request : standIn->requests()) {
        feedRequests += request.path == UpdateRoutes::feedPath;
        signatureRequests += request.path == UpdateRoutes::signaturePath;
    }
    EXPECT_EQ(feedRequests, 1);
    EXPECT_EQ(signatureRequests, 1);
}

TEST_F(UpdaterCheckTest, OnlyASignedNewerVersionIsOffered)
{
    const std::string page = standIn->origin() + "/download";
    const auto stranger = UpdateRoutes::SigningKey::generate();
    const std::string newer = UpdateRoutes::feedText("2.0.0", page);
    using Kind = Updater::CheckResult::Kind;
    // The publish functions capture by reference and run only inside the loop, each replacing what
    // the previous case served.
    struct Case {
        const char* name;
        std::function<void()> publish;
        Kind kind;
        const char* headline;
    } cases[] = {
        {"same version", [&] { routes->publish(key, "1.4.0", page); }, Kind::upToDate, "Pellomar is up to date."},
        {"older version", [&] { routes->publish(key, "1.3.9", page); }, Kind::upToDate, "Pellomar is up to date."},
        {"another key's signature", [&] { routes->publish(newer, stranger.sign(newer)); }, Kind::failed,
         "Pellomar couldn’t check for updates."},
        {"feed changed after signing", [&] { routes->publish(UpdateRoutes::feedText("9.0.0", page), key.sign(newer)); },
         Kind::failed, "Pellomar couldn’t check for updates."},
        {"no signature", [&] { routes->publish(newer, ""); }, Kind::failed, "Pellomar couldn’t check for updates."},
        {"signed but not a feed", [&] { routes->publish("{}", key.sign("{}")); }, Kind::failed,
         "Pellomar couldn’t check for updates."},
    };
    // One updater serves all the cases, so this also covers checking again after a failed check.
    auto updater = startedUpdater();
    for (const auto& c : cases) {
        c.publish();
        const auto result = check(*updater);
        EXPECT_EQ(result.kind, c.kind) << c.name;
        ASSERT_TRUE(updater->dialog()) << c.name;
        EXPECT_EQ(updater->dialog()->property_text().get_value(), c.headline) << c.name;
        EXPECT_EQ(buttonLabels(*updater->dialog()), std::vector<std::string>{"OK"}) << c.name;
        updater->dialog()->response(Gtk::RESPONSE_CLOSE);
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdaterCheckTest, MissingFeedIsAFailedCheck)
{
    UpdateRoutes empty(*standIn); // nothing published: 404
    auto updater = startedUpdater();
    EXPECT_EQ(check(*updater).kind, Updater::CheckResult::Kind::failed);
    // A failed check must leave the updater ready for another.
    EXPECT_TRUE(updater->canCheckForUpdates());
}

// The time limit has to cover both requests: in one case the feed never completes, in the other
// the feed arrives at once and its signature never completes.
TEST_F(UpdaterCheckTest, AServerThatDripsEndsTheCheckAtItsDeadline)
{
    const std::string page = standIn->origin() + "/download";
    const std::string feed = UpdateRoutes::feedText("2.0.0", page);
    standIn->addHandler("GET", "/slow-signature/feed.json", [&](const StandIn::Request&) {
        return StandIn::Reply::json(200, feed);
    });
    DrippingRoute dripFeed(*standIn, "/drip/feed.json");
    DrippingRoute dripSignature(*standIn, "/slow-signature/feed.json.sig");
    struct Case {
        const char* name;
        const char* feedPath;
        DrippingRoute& dripping;
    } cases[] = {{"the feed drips", "/drip/feed.json", dripFeed},
                 {"the signature drips", "/slow-signature/feed.json", dripSignature}};
    for (const auto& c : cases) {
        config.updateFeedURL = standIn->origin() + c.feedPath;
        // Built directly because startedUpdater() passes no time limit; the last argument shortens
        // it to two seconds.
        Updater updater(config, "1.4.0", [this](const std::string& url) { opened.push_back(url); }, 2s);
        updater.onCheckFinished = [this](const Updater::CheckResult& result) { finished = result; };
        updater.start();
        finished.reset();
        // Taken before the check starts, so the measured time can't come out shorter than the
        // check itself.
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(updater.checkForUpdates()) << c.name;
        EXPECT_FALSE(updater.checkAction()->get_enabled()) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return finished.has_value(); }, 20s)) << c.name << ": the check never ended";
        const auto took = std::chrono::steady_clock::now() - began;
        // Rules out a check that failed early for some other reason; the upper bound is the 20
        // seconds of the wait.
        EXPECT_GE(took, 2s) << c.name;
        // In the signature case this also proves that the updater got past the feed and asked for
        // the signature.
        EXPECT_GT(c.dripping.bytesSent(), 0) << c.name << ": the server was still sending";
        EXPECT_EQ(finished->kind, Updater::CheckResult::Kind::failed) << c.name;
        EXPECT_EQ(finished->failure,
                  "The update information could not be loaded. Check your connection and try again.") << c.name;
        EXPECT_TRUE(updater.checkAction()->get_enabled()) << c.name;
        EXPECT_TRUE(updater.canCheckForUpdates()) << c.name;
        ASSERT_TRUE(updater.dialog()) << c.name;
        EXPECT_EQ(updater.dialog()->property_text().get_value(), "Pellomar couldn’t check for updates.") << c.name;
        updater.dialog()->response(Gtk::RESPONSE_CLOSE);
    }
}

TEST_F(UpdaterCheckTest, WrongLengthKeyNeverAsksTheServer)
{
    // A newer, properly signed version is on offer, so the key's length is the only thing keeping
    // a check from finding it.
    routes->publish(key, "2.0.0", standIn->origin() + "/download");
    // One byte below and one above 32; the text is valid base64 in both cases.
    for (std::size_t length : {31u, 33u}) {
        std::vector<unsigned char> bytes(length, 1);
        g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
        config.updatePublicKey = text;
        auto updater = startedUpdater();
        EXPECT_FALSE(updater->canCheckForUpdates()) << length;
        EXPECT_FALSE(updater->checkAction()->get_enabled()) << length;
        EXPECT_FALSE(updater->checkForUpdates()) << length;
        // Also tries the action's route, since a disabled action should ignore activation.
        updater->checkAction()->activate();
        pumpFor(200ms); // nothing may finish meanwhile
        EXPECT_FALSE(finished) << length;
        EXPECT_FALSE(updater->dialog()) << length;
    }
    EXPECT_TRUE(standIn->requests().empty());
}

} // namespace
} // namespace pellomar
