// The recorder tool killed with SIGKILL in the middle of a Minutes take: the take store still reads the take back,
// with every part that was closed before the kill playable.

#include "base/UniqueFd.h"
#include "platform/AudioFileRecovery.h"
#include "stores/MinutesRecordingStore.h"

#include "recorder/RecordTool.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

// Starts the recorder tool with `options` after the common ones; its output goes to out.txt in `folder`.
pid_t startTool(const fs::path& folder, std::vector<std::string> options)
{
    std::vector<std::string> args = {"--minutes", "PRJ-7", "--data", folder.string(), "--mic", "tone", "--system",
                                     "tone"};
    args.insert(args.end(), options.begin(), options.end());
    return recordertest::startRecordTool(std::move(args), folder / "out.txt");
}

TEST(RecordTool, KilledInTheMiddleOfATakeLeavesEveryClosedPartReadable)
{
    TemporaryFolder temp{"pellomar-record-kill"};
    const fs::path root = temp / MinutesRecordingStore::folderName;
    // Parts of about four seconds, played twenty times faster than real time.
    const pid_t child = startTool(temp.path(), {"--speed", "20", "--part-bytes", "540000"});
    ASSERT_GT(child, 0);

    // Part 3 is reserved only after part 2 was closed.
    std::optional<fs::path> folder;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root, ignored))
            if (entry.path().filename().string()[0] != '.' && fs::exists(entry.path() / "segment-00000003.m4a"))
                folder = entry.path();
        if (folder)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(folder) << "the tool never reached part 3";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it was still recording";

    const MinutesRecordingStore store({.root = root});
    const std::vector<MinutesTake> manifests = store.manifests();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].projectCode, "PRJ-7");
    EXPECT_EQ(manifests[0].localId(), folder->filename().string());
    const MinutesSavedTake saved = store.recover(manifests[0].id);
    ASSERT_GE(saved.segments.size(), 3u);
    for (std::size_t i = 0; i + 1 < saved.segments.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(saved.segments[i].number, static_cast<std::int64_t>(i + 1));
        EXPECT_GT(saved.segments[i].bytes, 0);
        EXPECT_GT(saved.segments[i].duration, 2.0) << "a closed part plays";
    }
    const std::vector<MinutesSavedTake> listed = store.list(manifests);
    ASSERT_EQ(listed.size(), 1u) << "the list offers it for sending by hand";
    EXPECT_EQ(listed[0].segments.size(), saved.segments.size());
}

// With the default part limit the take's one part is still open when the process is killed: the launch's pruning
// cuts it back to its last whole fragment, and the take holds all but the last two seconds.
TEST(RecordTool, KilledWhileItsOnlyPartIsOpenKeepsAllButTheLastFragment)
{
    TemporaryFolder temp{"pellomar-record-kill-open"};
    const fs::path root = temp / MinutesRecordingStore::folderName;
    const pid_t child = startTool(temp.path(), {"--speed", "20"});
    ASSERT_GT(child, 0);
    // Twenty seconds of call audio at 32 kbit/s are about 80 KB on disk.
    std::optional<fs::path> part;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !part) {
        // The tool renames its staging folders meanwhile: a step that meets a vanished folder ends this look.
        std::error_code walking;
        for (fs::recursive_directory_iterator it(root, walking), end; !walking && it != end; it.increment(walking)) {
            std::error_code sizing;
            if (it->path().filename() == "segment-00000001.m4a" && fs::file_size(it->path(), sizing) >= 82'000 &&
                !sizing)
                part = it->path();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(part) << "the part never reached twenty seconds";

    const MinutesRecordingStore store({.root = root});
    store.prune();
    const std::vector<MinutesSavedTake> listed = store.listExcluding();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].segments.size(), 1u);
    EXPECT_TRUE(listed[0].playable());
    EXPECT_GE(listed[0].duration(), 18.0);
    EXPECT_EQ(AudioFileRecovery::wholeLength(UniqueFd(::open(part->c_str(), O_RDONLY | O_CLOEXEC)).get()),
              static_cast<std::int64_t>(fs::file_size(*part)))
        << "nothing after the last whole fragment";
}

} // namespace
} // namespace pellomar
