/*
 * Checks how the tools folder is made, how an application is picked from two Applications folders,
 * and how it is started. The lookup tests pass in a fake starter that records the argument vector,
 * so nothing runs. The launch tests start real programs and poll for the traces they leave on disk
 * or in /proc. A candidate is judged by its first bytes, its permissions and the links on its
 * path, and the helpers write small files that meet or miss those conditions.
 */
#include "studio/StudioToolCommands.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using ToolsBridgePolicy::ApplicationsFolders;
using StudioTools::LaunchOutcome;

// The default mode is executable because the lookup passes over files that are not. Setting the
// mode explicitly also keeps the process's umask out of the result. The stream is a temporary, so
// it is closed before the permissions change.
void writeFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0755))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

// The first bytes of an AppImage: an ELF header carrying "AI" and the format version at offset 8.
std::string appImageBytes(char version = 2)
{
    // The literal is split after \x7f because the E of ELF is a hex digit and would be read as
    // part of the escape. The explicit length of 8 keeps the final zero byte. The version is a raw
    // byte, not a digit character, and the total is 8 + 2 + 1 + 64 = 75 bytes.
    return std::string("\x7f" "ELF\x02\x01\x01\x00", 8) + "AI" + std::string(1, version) + std::string(64, '\0');
}

TEST(StudioToolsFolder, MadeOnFirstOpenAndRefusedWhenALinkMovesIt)
{
    TemporaryFolder temp;
    // This folder does not exist yet, so the first call has to create the whole chain down to
    // Tools.
    const fs::path dataHome = temp.path() / "share";

    const auto first = StudioTools::prepareToolsFolder(dataHome);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dataHome / "Pellomar" / "Tools");
    EXPECT_TRUE(fs::is_directory(*first));
    writeFile(*first / "keep.txt", "x");
    // A repeated call must return the same path and keep what is already inside, which the marker
    // file shows.
    EXPECT_EQ(StudioTools::prepareToolsFolder(dataHome), first);
    EXPECT_TRUE(fs::exists(*first / "keep.txt"));

    // A data folder reached through a link is used by its real path.
    fs::create_directory_symlink(dataHome, temp.path() / "linked-share");
    EXPECT_EQ(StudioTools::prepareToolsFolder(temp.path() / "linked-share"), first);

    // A linked "Pellomar" or "Tools" refuses, and nothing is made at the link's target.
    struct Case {
        const char* name;
        // Relative to the data home.
        fs::path link;
    };
    for (const Case& c : {Case{"Pellomar", "Pellomar"}, Case{"Tools", "Pellomar/Tools"}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder other;
        const fs::path home = other.path() / "share";
        // Only the link's parent is created. For Pellomar/Tools that makes Pellomar a real folder,
        // so the link under test is the only one.
        fs::create_directories((home / c.link).parent_path());
        fs::create_directories(other.path() / "elsewhere");
        fs::create_directory_symlink(other.path() / "elsewhere", home / c.link);
        // A link gives an empty optional, whereas a file in the way throws, so callers have two
        // outcomes to handle.
        EXPECT_EQ(StudioTools::prepareToolsFolder(home), std::nullopt);
        EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
    }

    // A file in the way is the file system's error.
    TemporaryFolder blocked;
    writeFile(blocked.path() / "Pellomar", "");
    EXPECT_THROW(StudioTools::prepareToolsFolder(blocked.path()), fs::filesystem_error);
}

TEST(ElevationsLookup, FoldersInOrderWithoutLinksOrNonApplications)
{
    TemporaryFolder temp;
    const ApplicationsFolders folders{temp.path() / "Applications", temp.path() / "home" / "Applications"};
    const fs::path systemTool = folders.system / "PL Zidodedudu.AppImage";
    const fs::path userTool = folders.user / "PL Zidodedudu.AppImage";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        LaunchOutcome outcome;
        // The one argument vector expected; empty means that the starter must not be called.
        std::vector<std::string> launched;
    };
    // Format versions 1 and 2 both count as applications. An unsuitable candidate is passed over
    // and does not end the search: in the last case a plain file in the system folder still lets
    // the user's copy start. The linked cases point at a valid copy, so the link alone makes them
    // missing.
    const std::vector<Case> cases{
        {"neither", [] {}, LaunchOutcome::missing, {}},
        {"both: the system folder first",
         [&] {
             writeFile(systemTool, appImageBytes());
             writeFile(userTool, appImageBytes(1));
         },
         LaunchOutcome::launched, {systemTool.string()}},
        {"only the user's", [&] { writeFile(userTool, appImageBytes(1)); }, LaunchOutcome::launched,
         {userTool.string()}},
        {"a link to a copy elsewhere",
         [&] {
             writeFile(temp.path() / "copy" / "PL Zidodedudu.AppImage", appImageBytes());
             fs::create_directories(folders.user);
             fs::create_symlink(temp.path() / "copy" / "PL Zidodedudu.AppImage", userTool);
         },
         LaunchOutcome::missing, {}},
        {"a linked folder above it",
         [&] {
             writeFile(temp.path() / "copy" / "PL Zidodedudu.AppImage", appImageBytes());
             fs::create_directories(folders.user.parent_path());
             fs::create_directory_symlink(temp.path() / "copy", folders.user);
         },
         LaunchOutcome::missing, {}},
        {"a folder of that name", [&] { fs::create_directories(systemTool); }, LaunchOutcome::missing, {}},
        {"not executable", [&] { writeFile(systemTool, appImageBytes(), fs::perms(0644)); }, LaunchOutcome::missing,
         {}},
        {"a script, not an AppImage", [&] { writeFile(systemTool, "#!/bin/sh\nexit 0\n"); }, LaunchOutcome::missing,
         {}},
        {"an ELF that is not an AppImage",
         [&] { writeFile(systemTool, std::string("\x7f" "ELF", 4) + std::string(64, '\0')); },
         LaunchOutcome::missing, {}},
        {"a non-application first, the user's next",
         [&] {
             writeFile(systemTool, "plain");
             writeFile(userTool, appImageBytes());
         },
         LaunchOutcome::launched, {userTool.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder, so each starts by clearing what the previous one
        // made. remove_all accepts a path that is not there and deletes a link without touching
        // its target.
        fs::remove_all(folders.system);
        fs::remove_all(temp.path() / "home");
        fs::remove_all(temp.path() / "copy");
        c.arrange();
        std::vector<std::vector<std::string>> calls;
        // Returning true reports a successful start, which the lookup turns into the launched
        // outcome.
        const LaunchOutcome outcome = StudioTools::launchElevations(folders, [&](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return true;
        });
        EXPECT_EQ(outcome, c.outcome);
        // The whole list of calls is compared, so a second start or an extra argument would fail
        // as well.
        if (c.launched.empty())
            EXPECT_TRUE(calls.empty());
        else
            EXPECT_EQ(calls, std::vector<std::vector<std::string>>{c.launched});
    }

    // A failed start ends the search: the second candidate is not tried.
    writeFile(systemTool, appImageBytes());
    writeFile(userTool, appImageBytes());
    int starts = 0;
    // The comma expression counts the attempt and then reports failure.
    EXPECT_EQ(StudioTools::launchElevations(folders, [&](const std::vector<std::string>&) { return ++starts, false; }),
              LaunchOutcome::cannotLaunch);
    EXPECT_EQ(starts, 1);

    // Only the two folders are looked in.
    EXPECT_EQ(ToolsBridgePolicy::elevationsLaunchSpec(temp.path() / "copy", folders), std::nullopt);
    // Given one folder of the pair, the lookup returns the full path of the tool inside it, not
    // just a yes or no.
    EXPECT_EQ(ToolsBridgePolicy::elevationsLaunchSpec(folders.user, folders), userTool);
    EXPECT_EQ(ApplicationsFolders::forHome("/home/ann").system, "/Applications");
    EXPECT_EQ(ApplicationsFolders::forHome("/home/ann").user, "/home/ann/Applications");
}

TEST(ElevationsLookup, AHomeReachedThroughALinkIsSearchedByItsRealPath)
{
    // As on image-based systems, where /home is a link to /var/home.
    TemporaryFolder temp;
    // The temporary folder may itself lie behind a link, so it is resolved first; otherwise the
    // expected path could differ from the resolved one.
    const fs::path realHome = fs::canonical(temp.path()) / "var" / "home" / "ann";
    writeFile(realHome / "Applications" / "PL Zidodedudu.AppImage", appImageBytes());
    fs::create_directory_symlink(temp.path() / "var" / "home", temp.path() / "home");

    const fs::path home = temp.path() / "home" / "ann";
    std::vector<std::vector<std::string>> calls;
    const auto record = [&](const std::vector<std::string>& argv) { return calls.push_back(argv), true; };

    // The link called home has disappeared from the result, and the path runs through var/home.
    EXPECT_EQ(ApplicationsFolders::forHome(home).user, realHome / "Applications");
    EXPECT_EQ(StudioTools::launchElevations(ApplicationsFolders::forHome(home), record), LaunchOutcome::launched);
    const std::string tool = (realHome / "Applications" / "PL Zidodedudu.AppImage").string();
    EXPECT_EQ(calls, std::vector<std::vector<std::string>>{{tool}});

    // Only the home's own links are resolved: a linked Applications folder below it is still refused.
    fs::rename(realHome / "Applications", realHome / "Elsewhere");
    fs::create_directory_symlink(realHome / "Elsewhere", realHome / "Applications");
    // The earlier successful start is still recorded and would hide whether this lookup calls the
    // starter.
    calls.clear();
    EXPECT_EQ(StudioTools::launchElevations(ApplicationsFolders::forHome(home), record), LaunchOutcome::missing);
    EXPECT_TRUE(calls.empty());
}

TEST(ElevationsLaunch, StartsDetachedWithTheArgumentVectorAsGiven)
{
    TemporaryFolder temp;
    const fs::path marker = temp.path() / "it ran; $(touch pwned)";
    // The marker's name would mean something to a shell; given as an argument it is just a name.
    ASSERT_TRUE(StudioTools::launchDetached({"/usr/bin/touch", marker.string()}));
    // A detached program gives the test nothing to wait on, so the marker is polled for every 10
    // ms, up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(temp.path() / "pwned"));
    // A shell would have run the embedded command in its working directory, which could be the
    // test's own.
    EXPECT_FALSE(fs::exists("pwned"));

    // Being detached does not hide a failed start: a program that does not exist is still reported
    // to the caller, and so is an empty argument vector.
    EXPECT_FALSE(StudioTools::launchDetached({(temp.path() / "missing").string()}));
    EXPECT_FALSE(StudioTools::launchDetached({}));
}

TEST(ElevationsLaunch, AFileWithOnlyTheMagicIsRefusedAndNeverRunByAShell)
{
    TemporaryFolder temp;
    const ApplicationsFolders folders{temp.path() / "Applications", temp.path() / "home" / "Applications"};
    // execvp and similar calls hand a file that the kernel rejects to a shell. If that happened
    // here, the script part would create this marker.
    const fs::path marker = temp.path() / "ran";
    // The magic passes the application test; the kernel cannot execute the rest, but a shell would.
    writeFile(folders.system / "PL Zidodedudu.AppImage", appImageBytes() + "\ntouch '" + marker.string() + "'\n");

    // No starter is passed, so the real one runs. The outcome is cannotLaunch and not missing,
    // which shows that the lookup accepted the file and the start itself failed.
    EXPECT_EQ(StudioTools::launchElevations(folders), LaunchOutcome::cannotLaunch);
    // A shell would run in the background, so it gets a moment to act before the marker's absence
    // means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ElevationsLaunch, AStartedToolThatEndsLeavesNoZombie)
{
    TemporaryFolder temp;
    const fs::path pidFile = temp.path() / "pid";
    // launchDetached returns only success or failure, so the shell writes its own process id, $$,
    // to a file.
    ASSERT_TRUE(StudioTools::launchDetached({"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'"}));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string pid;
    // The redirection creates the file before echo fills it. Reading a missing or empty file
    // leaves pid empty, and the loop tries again.
    while (pid.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream(pidFile) >> pid;
    }
    ASSERT_FALSE(pid.empty());
    // The application's main loop runs while the tool does; pumping it stands in for that.
    const fs::path proc = fs::path("/proc") / pid;
    // An ended child keeps its /proc entry until its parent collects its exit status, so the
    // entry's disappearance shows that this was done. The deadline is the one set above, so both
    // waits share the 20 seconds.
    while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) {
        // Passing false keeps the call from blocking. The inner loop handles whatever is ready,
        // and then the outer one looks at /proc again.
        while (g_main_context_iteration(nullptr, false)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(proc)) << "still in the process table: " << pid;
}

} // namespace
} // namespace pellomar
