#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;

// Starts the client's own program with these arguments and waits for it to hand them over and end; says whether it
// ended well.
bool startSecond(std::vector<std::string> arguments)
{
    std::vector<char*> argv{const_cast<char*>(PELLOMAR_APP_BINARY)};
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << error->message;
        return false;
    }
    auto exited = std::make_shared<std::optional<int>>();
    g_child_watch_add(
        pid,
        [](GPid pid, int status, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::optional<int>>> exited(
                static_cast<std::shared_ptr<std::optional<int>>*>(data));
            **exited = status;
            g_spawn_close_pid(pid);
        },
        new std::shared_ptr<std::optional<int>>(exited));
    return pumpUntil([&] { return exited->has_value(); }, 20s) && g_spawn_check_wait_status(**exited, nullptr);
}

class DeepLinkArgumentsTest : public StudioAppFixture {
protected:
    DeepLinkArgumentsTest() : StudioAppFixture("pellomar-deep-link-arguments") {}

    void SetUp() override
    {
        StudioAppFixture::SetUp();
        // The one instance a second start hands its links to.
        application = Gtk::Application::create(applicationID(), Gio::APPLICATION_HANDLES_OPEN);
    }
};

// A link on the command line reaches the navigation rules as it was written: the desktop's file layer, which
// would resolve its dot segments first, never sees it.
TEST_F(DeepLinkArgumentsTest, LinksReachTheRulesAsWritten)
{
    StudioApp studio(application, config, environment());
    struct Refused {
        const char* link;
        const char* resolvedPath; // the page the link would open with its dot segments resolved
    };
    const Refused refused[] = {
        {"pellomar://window/../guard/true", "/window/guard/true"},
        {"pellomar:///../../etc/passwd", "/etc/passwd"},
        {"pellomar://projects/./12", "/projects/12"},
    };
    std::vector<std::string> opened;
    std::size_t taken = 0;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            for (const Refused& link : refused) {
                EXPECT_TRUE(startSecond({link.link})) << link.link;
                // Time for a page the link opened to be asked for.
                pumpFor(1500ms);
                if (!requestsFor(*standIn, link.resolvedPath).empty())
                    opened.push_back(link.link);
            }
            // A link as written, with its query, still opens its page.
            EXPECT_TRUE(startSecond({"pellomar://projects/5?tab=files"}));
            return true;
        },
        [&] {
            const auto requests = requestsFor(*standIn, "/projects/5");
            if (requests.empty())
                return false;
            EXPECT_EQ(requests.front().query, "tab=files");
            taken = studio.windows().size();
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_EQ(opened, std::vector<std::string>{});
    EXPECT_EQ(taken, 1u) << "the link opens in the window that is open";
}

} // namespace
} // namespace pellomar
