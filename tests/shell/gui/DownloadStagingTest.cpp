#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "shell/Downloads.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;
namespace fs = std::filesystem;

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class DownloadStagingTest : public StudioAppFixture {
protected:
    DownloadStagingTest() : StudioAppFixture("pellomar-staging") {}

    fs::path downloads() const { return folder.path() / "Downloads"; }
};

// What a crash in the middle of a download leaves in the Downloads folder is removed at the next launch; nothing
// else there is touched, and nothing is followed out of the folder.
TEST_F(DownloadStagingTest, LaunchRemovesStagingFoldersLeftByAnEndedRun)
{
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "keep.txt", "kept");
    fs::create_directories(downloads());
    const std::string prefix = Downloads::stagingPrefix;
    fs::create_directory(downloads() / (prefix + "a1B2c3"));
    writeFile(downloads() / (prefix + "a1B2c3") / "partial", std::string(100'000, 'x'));
    fs::create_directory(downloads() / (prefix + "d4E5f6"));
    // Not ours to remove: another kind of entry under the prefix, a link under it, and other hidden folders.
    writeFile(downloads() / (prefix + "file"), "a file");
    fs::create_directory_symlink(elsewhere, downloads() / (prefix + "link"));
    fs::create_directory(downloads() / ".pellomar-other");
    writeFile(downloads() / "report.txt", "report");

    StudioApp studio(application, config, environment());
    std::set<std::string> afterLaunch;
    std::vector<std::function<bool()>> run = {
        [&] {
            if (studio.windows().empty())
                return false;
            afterLaunch = entries(downloads());
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run), run.size());
    EXPECT_EQ(afterLaunch,
              (std::set<std::string>{prefix + "file", prefix + "link", ".pellomar-other", "report.txt"}));
    EXPECT_EQ(entries(elsewhere), std::set<std::string>{"keep.txt"});
}

// A staging folder that a running download holds, in this process or another, is left alone.
TEST_F(DownloadStagingTest, TheCleanUpLeavesAHeldStagingFolderAlone)
{
    fs::create_directories(downloads());
    const fs::path held = downloads() / (std::string(Downloads::stagingPrefix) + "h7I8j9");
    fs::create_directory(held);
    writeFile(held / "partial", "still arriving");
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Downloads::removeAbandonedStaging(downloads()), 0u);
    EXPECT_TRUE(fs::exists(held / "partial"));
    ::close(lock);
    EXPECT_EQ(Downloads::removeAbandonedStaging(downloads()), 1u);
    EXPECT_FALSE(fs::exists(held));
}

} // namespace
} // namespace pellomar
