/*
 * Kills processes in the middle of writing takes and checks after each kill what they left in the
 * store's folder. A helper program, started once for the test, reads one command line per writer
 * from a pipe and answers each with one line. The test looks at the folder only after that answer,
 * through a store of its own on the same root. At the end, a store whose clock runs ahead prunes
 * the folder, and the same check then accepts no leftovers.
 */
#include "stores/MinutesRecordingStore.h"

#include "support/StoreTestFiles.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellomar {
namespace {

using namespace std::chrono;

// The helper that forks take-store writers and kills each at a random point (tests/minutes/crash/).
class WriterKiller {
public:
    explicit WriterKiller(const fs::path& root)
    {
        int input[2];
        int output[2];
        // Close-on-exec keeps this process's pipe ends out of the helper. If the helper inherited
        // the write end of its own input, closing commands_ here would never give it end of input.
        // The dup2 copies made below lose the flag, so they survive the exec.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string program = PELLOMAR_TAKE_STORE_CRASH_CHILD;
        const std::string rootText = root.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(rootText.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        commands_ = input[1];
        answers_ = output[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + program);
    }
    // The pipe must be closed before the wait: the helper runs until its input ends, so waiting
    // first would block for ever.
    ~WriterKiller()
    {
        ::close(commands_); // end of input: the helper exits
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(answers_);
    }

    // Runs one writer for about `runFor` after it started and kills it; returns the helper's answer.
    std::string runAndKill(std::uint64_t seed, microseconds runFor)
    {
        // Seed 7 and 1,500 microseconds become the line "7 1500".
        const std::string command = std::to_string(seed) + " " + std::to_string(runFor.count()) + "\n";
        if (::write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            return "the helper is gone";
        std::string answer;
        // One byte at a time, so that nothing after the newline is taken. The ten seconds apply to
        // each byte, not to the whole answer; a helper that has exited gives end of file, which
        // also ends here as no answer.
        for (char byte = 0; byte != '\n';) {
            pollfd ready{answers_, POLLIN, 0};
            if (::poll(&ready, 1, 10'000) != 1 || ::read(answers_, &byte, 1) != 1)
                return "no answer from the helper";
            if (byte != '\n')
                answer.push_back(byte);
        }
        return answer;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// What a killed writer may leave: whole takes that read back, whole progress records, and leftovers that only
// prune removes.
void expectConsistent(const MinutesRecordingStore& store, const fs::path& root, bool pruned)
{
    std::size_t takes = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (const std::optional<Uuid> id = Uuid::parseLowercase(name)) {
            ++takes;
            EXPECT_NO_THROW({
                const MinutesSavedTake saved = store.recover(*id, false);
                EXPECT_EQ(saved.take.id, *id);
            }) << name;
            EXPECT_NO_THROW(store.progress(*id)) << name << ": a half-written progress record";
            for (const auto& file : fs::directory_iterator(entry.path())) {
                const std::string fileName = file.path().filename().string();
                if (fileName.starts_with(".progress-"))
                    EXPECT_FALSE(pruned) << "prune left " << name << "/" << fileName;
                else
                    EXPECT_TRUE(fileName == "take.json" || fileName == "upload-progress.json"
                                || fileName.starts_with("segment-"))
                        << name << "/" << fileName;
            }
        } else {
            EXPECT_FALSE(pruned) << "prune left " << name;
            EXPECT_TRUE(name.starts_with(".creating-") || name.starts_with(".confirmed-")) << name;
        }
    }
    // The listing skips a take it cannot read instead of throwing, so equal counts show that it
    // passed over no take folder.
    EXPECT_EQ(store.listExcluding().size(), takes);
}

TEST(TakeStoreCrashTest, AKilledWriterLeavesOnlyWholeTakesAndRecords)
{
    TemporaryFolder temp("take-store-crash");
    const fs::path root = temp / "root";
    fs::create_directory(root);
    // The store refuses a root with wider permissions, and create_directory alone leaves them to
    // the umask.
    fs::permissions(root, fs::perms(0700));
    const MinutesRecordingStore store({.root = root});

    const std::uint64_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> moment(0, 30'000);

    WriterKiller killer(root);
    const auto deadline = steady_clock::now() + seconds(25);
    int iterations = 0;
    // A failed check ends the loop, so the folder stays as the failing kill left it while the
    // message is written.
    while (iterations < 300 && steady_clock::now() < deadline && !::testing::Test::HasFailure()) {
        ASSERT_EQ(killer.runAndKill(random(), microseconds(moment(random))), "killed");
        expectConsistent(store, root, false);
        ++iterations;
    }
    EXPECT_GE(iterations, 50) << "too few kills to mean much";

    // Launch-time pruning, an hour and more later: only takes stay.
    FakeClock later(system_clock::now() + hours(2), seconds(0));
    // The files carry real modification times, so the clock starts from the real time; two hours
    // ahead puts each temporary file past the one-hour age that prune waits for.
    MinutesRecordingStore({.root = root, .clock = &later}).prune();
    expectConsistent(store, root, true);
}

} // namespace
} // namespace pellomar
