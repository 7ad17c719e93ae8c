#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;

// This process's resident memory.
long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

class DeepLinkBurstTest : public StudioAppFixture {
protected:
    DeepLinkBurstTest() : StudioAppFixture("pellomar-deep-link-burst") {}

    void SetUp() override
    {
        StudioAppFixture::SetUp();
        // Registered on the session bus, where other programs hand it their links.
        id = testApplicationID();
        application = Gtk::Application::create(id, Gio::APPLICATION_HANDLES_OPEN);
    }

    // Hands each link over as another program does, one request each, without waiting for the answers.
    void handOver(const std::vector<std::string>& links)
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(address) << error->message;
        peer = GObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_TRUE(peer) << error->message;
        std::string path = "/" + id;
        std::replace(path.begin(), path.end(), '.', '/');
        for (const std::string& link : links) {
            const gchar* uris[] = {link.c_str(), nullptr};
            g_dbus_connection_call(peer.get(), id.c_str(), path.c_str(), "org.gtk.Application", "Open",
                                   g_variant_new("(^ass@a{sv})", uris, "", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 300'000, nullptr,
                                   [](GObject* source, GAsyncResult* result, gpointer data) {
                                       g_autoptr(GVariant) reply =
                                           g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                       auto* counts = static_cast<std::pair<std::size_t, std::size_t>*>(data);
                                       ++(reply ? counts->first : counts->second);
                                   },
                                   &answered);
        }
    }

    std::string id;
    GObjectRef<GDBusConnection> peer;
    std::pair<std::size_t, std::size_t> answered; // answers, failures
};

// Thousands of links at once, as a script or a misbehaving program may hand them over: each window holds at most
// one that waits for its page, the newest, so the windows and web processes stay few, the last link is shown, and
// a second burst costs no more memory than the first left in use. A link opens a window of its own only when the
// page has not answered within its two seconds, once per such wait whatever the number of links: on a busy
// machine one or two, where a window per link would be thousands.
TEST_F(DeepLinkBurstTest, ABurstOfLinksOpensTheLastWithoutAWindowPerLink)
{
    StudioApp studio(application, config, environment());
    constexpr std::size_t count = 10'000;
    std::vector<std::string> links;
    for (std::size_t i = 0; i < count; ++i)
        links.push_back("pellomar://projects/" + std::to_string(i) + "?tab=minutes");
    std::size_t mostWindows = 0;
    std::size_t mostWebProcesses = 0;
    long residentAfterFirst = 0;
    long residentAfterSecond = 0;
    constexpr std::size_t fewWindows = 4;
    // A window per link would soon exhaust the machine: the run stops at the first window too many.
    const auto watch = [&] {
        mostWindows = std::max(mostWindows, studio.windows().size());
        mostWebProcesses = std::max(mostWebProcesses, webProcesses().size());
        if (mostWindows > fewWindows || mostWebProcesses > fewWindows)
            application->quit();
    };
    // Every link of the burst was taken, and a window shows the last one.
    const auto shown = [&] {
        watch();
        if (answered.first + answered.second < count)
            return false;
        const std::string last = config.origin() + "/projects/" + links.back().substr(links.back().rfind('/') + 1);
        for (const auto& window : studio.windows()) {
            WebKitWebView* view = window->browser().view();
            if (currentURI(view) == last && !webkit_web_view_is_loading(view))
                return true;
        }
        return false;
    };
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            handOver(links);
            return true;
        },
        shown,
        [&] {
            residentAfterFirst = residentKilobytes();
            EXPECT_EQ(answered.second, 0u) << "every link was taken";
            std::reverse(links.begin(), links.end());
            answered = {};
            handOver(links);
            return true;
        },
        shown,
        [&] {
            residentAfterSecond = residentKilobytes();
            EXPECT_EQ(answered.second, 0u) << "every link was taken";
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run, 300s), run.size());
    EXPECT_LE(mostWindows, fewWindows);
    EXPECT_LE(mostWebProcesses, fewWindows);
    // Measured: about 4 MB, after the first burst's 40 MB (the bus messages of both sides and the allocator's own
    // growth).
    EXPECT_LT(residentAfterSecond - residentAfterFirst, 64 * 1024);
}

} // namespace
} // namespace pellomar
