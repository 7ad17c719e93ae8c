/*
 * Checks StudioWindow::fitted purely by its return value: each remembered frame goes in with a
 * list of work areas, and the frame that comes back must lie on the area it overlaps most, or on
 * the first one when it overlaps none.
 */
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellomar {
namespace {

using Frame = StudioWindow::Frame;

// Two monitors side by side, the primary one first: its work area leaves room for a panel at the top.
const std::vector<Frame> twoMonitors = {{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};

TEST(WindowFrameFit, ARememberedFrameOpensOnAMonitorThatExistsAndFitsIt)
{
    struct Case {
        const char* what;
        Frame saved;
        Frame expected;
    };
    // A frame from x 1800 to 2800 has 880 of its 1000 pixels on the second monitor, so x moves to
    // 1920; from 1300 to 2300 the primary holds 620, so x becomes 1920 - 1000 = 920.
    const Case cases[] = {
        {"inside the primary monitor", {100, 80, 1000, 700}, {100, 80, 1000, 700}},
        {"inside the second monitor", {2000, 100, 1000, 700}, {2000, 100, 1000, 700}},
        {"mostly on the second monitor", {1800, 100, 1000, 700}, {1920, 100, 1000, 700}},
        {"mostly on the primary monitor", {1300, 100, 1000, 700}, {920, 100, 1000, 700}},
        {"under the primary monitor's panel", {100, 0, 1000, 700}, {100, 32, 1000, 700}},
        {"on a monitor that is gone", {-5000, 100, 1000, 700}, {0, 100, 1000, 700}},
        {"far below every monitor", {100, 50000, 1000, 700}, {100, 380, 1000, 700}},
        {"larger than the second monitor", {2000, 10, 30000, 30000}, {1920, 0, 1280, 1024}},
        {"larger than any monitor, on none", {-40000, -40000, 30000, 30000}, {0, 32, 1920, 1048}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StudioWindow::fitted(c.saved, twoMonitors), c.expected) << c.what;
}

TEST(WindowFrameFit, AWorkAreaBelowTheMinimumSizeKeepsTheMinimumAtItsCorner)
{
    // Lining up the frame's far edges would need a negative position here, so the corner wins and
    // the window overhangs.
    const std::vector<Frame> small = {{0, 0, 800, 500}};
    EXPECT_EQ(StudioWindow::fitted({300, 200, 1000, 700}, small),
              (Frame{0, 0, StudioWindow::minimumWidth, StudioWindow::minimumHeight}));
    EXPECT_EQ(StudioWindow::fitted({300, 200, 1000, 700}, {}), (Frame{300, 200, 1000, 700}))
        << "without work areas nothing is known to fit";
}

} // namespace
} // namespace pellomar
