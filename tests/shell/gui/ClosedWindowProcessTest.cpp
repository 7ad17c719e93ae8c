#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "shell/LeaveGuard.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;
namespace fs = std::filesystem;

bool running(pid_t pid)
{
    const auto processes = webProcesses();
    const auto found = processes.find(pid);
    return found != processes.end() && found->second.state != 'Z';
}

// The web process of a page that never returns from its script, among those not in `others`: the one that spent
// the most CPU time over a while, and at least a fifth of it. The other window's page is left out by its process,
// not by its CPU time: on a busy machine a page still settling may spend as much as one caught in a loop.
std::optional<pid_t> busyWebProcess(const std::set<pid_t>& others)
{
    const auto before = webProcesses();
    pumpFor(2s);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    std::optional<pid_t> busiest;
    unsigned long long most = 0;
    for (const auto& [pid, now] : webProcesses()) {
        if (others.count(pid))
            continue;
        const auto earlier = before.find(pid);
        const auto spent = now.cpuTicks - (earlier == before.end() ? 0 : earlier->second.cpuTicks);
        if (spent > most) {
            most = spent;
            busiest = pid;
        }
    }
    if (most < static_cast<unsigned long long>(2 * ticksPerSecond / 5))
        return std::nullopt;
    return busiest;
}

class ClosedWindowProcessTest : public StudioAppFixture {
protected:
    ClosedWindowProcessTest() : StudioAppFixture("pellomar-closed-window") {}
};

// A page caught in an endless script does not keep its web process running once its window has closed; the other
// window's page goes on.
TEST_F(ClosedWindowProcessTest, ClosingAWindowEndsItsHungPagesWebProcess)
{
    StudioApp studio(application, config, environment());
    std::optional<pid_t> hung;
    std::set<pid_t> firstWindowProcesses;
    bool endedAfterClose = false;
    std::optional<std::string> otherPage;
    std::vector<std::function<bool()>> run = {
        [&] { return homeLoaded(studio); },
        [&] {
            for (const auto& [pid, state] : webProcesses())
                firstWindowProcesses.insert(pid);
            studio.newWindow();
            return true;
        },
        [&] { return homeLoaded(studio, 2); },
        [&] {
            evaluateString(studio.windows()[1]->browser().view(), "setTimeout(() => { for (;;) {} }, 0); 'hung'");
            hung = busyWebProcess(firstWindowProcesses);
            return true;
        },
        // The close button: the page cannot answer the leave guard, which asks the user instead.
        [&] {
            gtk_window_close(GTK_WINDOW(studio.windows()[1]->window().gobj()));
            return true;
        },
        [&] {
            if (studio.windows().size() == 1)
                return true;
            if (shownDialogs().size() == 1)
                gtk_dialog_response(GTK_DIALOG(shownDialogs().front()), LeaveGuard::confirmResponse);
            return false;
        },
        [&] {
            endedAfterClose = pumpUntil([&] { return hung && !running(*hung); }, 15s);
            otherPage = evaluateString(studio.windows()[0]->browser().view(), "document.readyState");
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run, 55s), run.size());
    ASSERT_TRUE(hung) << "no web process was busy with the page's script";
    EXPECT_TRUE(endedAfterClose) << "web process " << *hung << " still runs";
    EXPECT_EQ(otherPage, "complete");
}

} // namespace
} // namespace pellomar
