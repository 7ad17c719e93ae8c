#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/Json.h"
#include "base/SettingsStore.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;
using Frame = std::array<int, 4>; // x, y, width, height

Frame frameOf(StudioWindow& window)
{
    Frame frame{};
    window.window().get_position(frame[0], frame[1]);
    window.window().get_size(frame[2], frame[3]);
    return frame;
}

std::string text(const Frame& frame)
{
    return std::to_string(frame[0]) + "," + std::to_string(frame[1]) + " " + std::to_string(frame[2]) + "x" +
           std::to_string(frame[3]);
}

Json frameJson(const Frame& frame)
{
    return Json{{"x", frame[0]}, {"y", frame[1]}, {"width", frame[2]}, {"height", frame[3]}};
}

// The primary monitor's work area: the only monitor of the test's display.
Frame workArea()
{
    auto display = Gdk::Display::get_default();
    auto monitor = display->get_primary_monitor() ? display->get_primary_monitor() : display->get_monitor(0);
    Gdk::Rectangle area;
    monitor->get_workarea(area);
    return {area.get_x(), area.get_y(), area.get_width(), area.get_height()};
}

const std::string frameKey = StudioApp::frameSettingsKey(StudioApp::frameAutosaveName);

class WindowFrameTest : public StudioAppFixture {
protected:
    WindowFrameTest() : StudioAppFixture("pellomar-frame") {}
};

// A remembered frame is fitted into the work area of the monitor, whatever wrote it: a window is never opened off
// the screen or larger than it.
TEST_F(WindowFrameTest, ARememberedFrameOpensInsideTheWorkArea)
{
    const Frame area = workArea();
    const int right = area[0] + area[2], bottom = area[1] + area[3];
    struct Case {
        const char* what;
        Frame saved;
        Frame expected;
    };
    const Case cases[] = {
        {"inside", {area[0] + 100, area[1] + 80, 1000, 700}, {area[0] + 100, area[1] + 80, 1000, 700}},
        {"far to the left", {-5000, area[1] + 100, 1000, 700}, {area[0], area[1] + 100, 1000, 700}},
        {"far below", {area[0] + 100, 50000, 1000, 700}, {area[0] + 100, bottom - 700, 1000, 700}},
        {"over the bottom right corner", {right - 400, bottom - 300, 1000, 700},
         {right - 1000, bottom - 700, 1000, 700}},
        {"larger than the screen", {area[0] + 10, area[1] + 10, 30000, 30000}, {area[0], area[1], area[2], area[3]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        application = Gtk::Application::create(testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
        settings.setDictionary(frameKey, frameJson(c.saved));
        StudioApp studio(application, config, environment());
        std::optional<Frame> opened;
        std::vector<std::function<bool()>> run = {
            [&] {
                if (studio.windows().size() != 1 || frameOf(*studio.windows()[0]) != c.expected)
                    return false;
                opened = frameOf(*studio.windows()[0]);
                return true;
            },
            [&] {
                application->quit();
                return true;
            },
        };
        runSteps(application, run, 10s);
        EXPECT_EQ(opened, c.expected)
            << "opened at " << (studio.windows().empty() ? "nothing" : text(frameOf(*studio.windows()[0])));
    }
}

// The first window's frame is written when a move ends and when the window closes, not for every step of a move.
TEST_F(WindowFrameTest, TheFrameIsSavedWhenAMoveSettlesAndWhenTheWindowCloses)
{
    const std::filesystem::path file = folder.path() / "settings.ini";
    SettingsStore disk(file);
    const Frame area = workArea();
    const Frame start{area[0] + 100, area[1] + 80, 1000, 700};
    disk.setDictionary(frameKey, frameJson(start));
    auto environment = this->environment();
    environment.settings = &disk;
    StudioApp studio(application, config, environment);

    // Each write replaces the file: its inode changes. Held open, the old file keeps its inode from being reused.
    std::optional<std::ifstream> held;
    auto inode = [&] {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    int configures = 0, writesDuringMoves = 0, step = 0;
    std::array<int, 2> configuredAt{}; // where the last configure event the window saw put it
    const int moves = 30;
    Frame last = start;
    std::optional<Json> savedAtClose;
    auto window = [&]() -> StudioWindow& { return *studio.windows().at(0); };
    std::vector<std::function<bool()>> run = {
        [&] {
            if (studio.windows().size() != 1 || frameOf(window()) != start)
                return false;
            window().window().signal_configure_event().connect(
                [&](GdkEventConfigure* event) {
                    ++configures;
                    configuredAt = {event->x, event->y};
                    return false;
                },
                false);
            return true;
        },
        // A drag: many small moves, each seen by the window before the next.
        [&] {
            held.emplace(file);
            const ino_t before = inode();
            const int seen = configures;
            last = {start[0] + 4 * (step + 1), start[1] + 2 * (step + 1), start[2], start[3]};
            window().window().move(last[0], last[1]);
            if (!pumpUntil([&] { return configures > seen && frameOf(window()) == last; }, 5s))
                return false;
            if (inode() != before)
                ++writesDuringMoves;
            return ++step == moves;
        },
        [&] {
            auto saved = disk.dictionaryValue(frameKey);
            return saved && *saved == frameJson(last) && SettingsStore(file).dictionaryValue(frameKey) == saved;
        },
        // A move right before the window closes is not lost. The close waits for the window to have seen the move
        // (a user's close comes after it), not only for the server to report the new position, which comes first.
        [&] {
            last = {last[0] + 50, last[1] + 40, last[2], last[3]};
            window().window().move(last[0], last[1]);
            return true;
        },
        [&] {
            if (configuredAt != std::array<int, 2>{last[0], last[1]} || frameOf(window()) != last)
                return false;
            window().close();
            savedAtClose = SettingsStore(file).dictionaryValue(frameKey);
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run, 50s), run.size());
    EXPECT_LE(writesDuringMoves, 3) << "of " << moves << " moves";
    EXPECT_EQ(savedAtClose, frameJson(last));
}

} // namespace
} // namespace pellomar
